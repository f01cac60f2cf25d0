// The deflate decoder: the same bytes as zlib for any split of input and
// room, exact input accounting at the end of a stream (the bytes after it
// stay the caller's), corrupt input; and the archive reader over it, fed one
// byte at a time, so that bytes read ahead are given back across refills.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/archive/inflater.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "tests/support/memory_channels.h"

namespace {

// Text-like data that compresses into several blocks.
std::string sample(size_t size) {
    std::string s;
    unsigned v = 12345;
    while (s.size() < size) {
        v = v * 1103515245u + 12345u;
        s += "line " + std::to_string(v % 1000) + (v % 7 == 0 ? " with more words\n" : "\n");
    }
    s.resize(size);
    return s;
}

std::string deflate_raw(const std::string& in, int flush_every = 0) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(in.size() + in.size() / 8 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    const size_t piece = flush_every > 0 ? static_cast<size_t>(flush_every) : in.size();
    while (at < in.size()) {
        const size_t n = std::min(piece, in.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
        z.avail_in = static_cast<uInt>(n);
        at += n;
        deflate(&z, at == in.size() ? Z_FINISH : Z_SYNC_FLUSH);
    }
    if (in.empty())
        deflate(&z, Z_FINISH);
    const size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return std::string(reinterpret_cast<char*>(out.data()), size);
}

struct decoded {
    std::string out;
    long taken = 0;  // input bytes the stream took in all
    bool ended = false;
    bool corrupt = false;
};

// Decodes `in` offering at most `in_piece` bytes and `out_piece` of room per
// call, as a caller that keeps its unread input would.
decoded decode(const std::string& in, size_t in_piece, size_t out_piece) {
    inflater d;
    EXPECT_TRUE(d.reset());
    decoded r;
    std::vector<unsigned char> room(out_piece);
    for (int calls = 0; calls < 10000000; ++calls) {
        const size_t at = static_cast<size_t>(r.taken);
        const size_t n = std::min(in_piece, in.size() - at);
        long used = 0;
        size_t produced = 0;
        const inflater::result rc = d.run(reinterpret_cast<const unsigned char*>(in.data()) + at, n,
                                          room.data(), room.size(), used, produced);
        r.taken += used;
        r.out.append(reinterpret_cast<char*>(room.data()), produced);
        if (rc == inflater::ended) {
            r.ended = true;
            break;
        }
        if (rc == inflater::corrupt || (used == 0 && produced == 0)) {
            r.corrupt = rc == inflater::corrupt || n > 0;
            break;
        }
    }
    return r;
}

TEST(inflater, any_split_of_input_and_room_gives_the_data_and_takes_exactly_the_stream) {
    const std::string data = sample(300000);
    for (int flush : {0, 4096}) {
        const std::string stream = deflate_raw(data, flush);
        // Bytes after the stream (a descriptor, the next header) stay unread.
        const std::string followed = stream + std::string("PK\x07\x08trailing bytes", 18);
        const size_t splits[][2] = {{1, 4096},        {7, 1},      {4096, 4096},
                                    {1 << 20, 65536}, {3, 100000}, {stream.size() + 18, 1 << 20}};
        for (const auto& split : splits) {
            SCOPED_TRACE(std::string(inflater::implementation()) + " in " +
                         std::to_string(split[0]) + " out " + std::to_string(split[1]) + " flush " +
                         std::to_string(flush));
            const decoded r = decode(followed, split[0], split[1]);
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(r.out, data);
            EXPECT_EQ(r.taken, static_cast<long>(stream.size()));
        }
    }
    const decoded empty = decode(deflate_raw(std::string()) + "PK", 1, 16);
    EXPECT_TRUE(empty.ended);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.taken, static_cast<long>(deflate_raw(std::string()).size()));
}

TEST(inflater, corrupt_and_cut_streams_are_told_apart) {
    std::string stream = deflate_raw(sample(50000));
    // A block type that does not exist (BTYPE 11).
    const decoded bad = decode(std::string("\x07\x00\x00\x00", 4), 4, 4096);
    EXPECT_TRUE(bad.corrupt);
    EXPECT_FALSE(bad.ended);
    // A cut stream only asks for more.
    const decoded cut = decode(stream.substr(0, stream.size() / 2), 1000, 4096);
    EXPECT_FALSE(cut.ended);
    EXPECT_FALSE(cut.corrupt);
}

// The reader over a source that gives one byte per read: every refill
// compacts its buffer, and the decoder's read-ahead must come back from the
// few bytes kept before the read position.
TEST(inflater, archive_reader_fed_byte_by_byte_checks_every_entry) {
    memory_output_channel sink;
    std::vector<std::string> contents = {sample(70000), "", "x", sample(5000)};
    {
        zipping_channel zip(&sink);
        for (size_t i = 0; i < contents.size(); ++i) {
            zip_entry entry(ustring("e" + std::to_string(i)));
            entry.set_method(8);
            ASSERT_NE(zip.put_next_entry(entry), 0);
            zip.write(reinterpret_cast<unsigned char*>(contents[i].data()),
                      static_cast<int>(contents[i].size()));
            zip.close_entry();
        }
        zip.close();
    }
    for (int max_read : {1, 3, 4096}) {
        SCOPED_TRACE("max read " + std::to_string(max_read));
        auto* source = new memory_input_channel(sink.data);
        source->set_max_read(max_read);
        unzipping_channel reader(source);
        for (const std::string& expected : contents) {
            zip_entry* e = reader.get_next_entry();
            ASSERT_NE(e, nullptr) << reader.get_error();
            std::string got;
            unsigned char buf[4096];
            for (int n; (n = reader.read(buf, static_cast<int>(sizeof buf))) >= 0;)
                got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            ASSERT_EQ(reader.get_error(), 0);
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(reader.get_next_entry(), nullptr);
        EXPECT_EQ(reader.get_error(), 0);
        EXPECT_EQ(reader.get_bytes_read(), static_cast<long>(sink.data.size()));
    }
}

}  // namespace
