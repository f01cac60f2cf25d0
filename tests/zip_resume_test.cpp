// Resuming a broken package stream with the file object's arithmetic: the
// restart copy, the reconnection offset and the resumed reader's count must
// land on the byte where the entry's data continues.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/codec/codec.h"
#include "streams/composite_input_channel.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_stream.h"

namespace {

// The restart copy of a deflated entry: the whole 4096-byte pieces of what
// was delivered, recompressed and left unfinished.
std::string recompress_whole_pieces(const std::string& delivered) {
    // The copy must equal, byte for byte, what the archive holds for the same pieces, because its
    // length decides where the network stream takes over.
    string_sink sink;
    compressor engine(-1, 0);
    compressing_channel channel(&sink, &engine, 512);
    // The division drops a partial last piece: of 10000 bytes delivered, two pieces or 8192 bytes
    // are kept and the other 1808 come again from the archive. Less than one piece gives no pieces
    // at all.
    const size_t pieces = delivered.size() / compressing_channel::piece_size;
    for (size_t i = 0; i < pieces; ++i)
        channel.write(reinterpret_cast<unsigned char*>(const_cast<char*>(delivered.data())) +
                          i * compressing_channel::piece_size,
                      compressing_channel::piece_size);
    // There is no finish() before this, since an ended deflate stream could not be continued by
    // the archive's bytes.
    return sink.data;
}

// A negative result ends the loop at the end of the entry and on an error alike, so callers ask
// get_error() which it was. Bytes delivered before a failure are returned.
std::string drain(unzipping_channel& reader) {
    std::string out;
    std::vector<unsigned char> chunk(4096);
    int n = 0;
    while ((n = reader.read(chunk.data(), static_cast<int>(chunk.size()))) >= 0)
        out.append(reinterpret_cast<char*>(chunk.data()), static_cast<size_t>(n));
    return out;
}

// Plays the front end and the file object around one breaking stream: raw is the package as it
// arrives, and each resume adds a reader on top of it. The caller moves to the entry with
// get_next_entry() before install().
struct package_sim {
    explicit package_sim(const std::string& archive, const std::set<long>& breaks, int max_read)
        : raw(archive) {
        raw.set_break_points(breaks);
        raw.set_max_read(max_read);
        raw.inhibit(1);
        readers.push_back(std::make_unique<unzipping_channel>(&raw));
    }
    // The newest reader is the current one. After install() has resumed, a reference taken earlier
    // still means the reader that broke, so ask again.
    unzipping_channel& reader() { return *readers.back(); }

    // Installs the current entry of the reader the way the file object does,
    // resuming after every network error.  Returns the installed bytes.
    std::string install(int method) {
        std::string destination = drain(reader());
        // Only a network error is resumed. Any other error ends the loop and what was delivered is
        // returned, so the caller has to check get_error() too.
        while (reader().get_error() == CHANNEL_NETWORK_ERROR) {
            // Restart save.
            const std::string restart =
                method == 0 ? destination : recompress_whole_pieces(destination);
            const long length = static_cast<long>(restart.size());
            // For a stored entry the count already includes the delivered bytes: data at 100 and
            // 5000 bytes delivered continue at 5100. For a deflated one it is back at the data
            // start, so the restart length is added: a copy of 3000 bytes continues at 3100.
            long offset = reader().get_bytes_read();
            if (method != 0)
                offset += length;
            // Taken at the first break and used again for later ones.
            if (restart_entry == nullptr)
                restart_entry = reader().get_current_entry();
            // The returned text cannot equal the expected data, so the test fails at its
            // comparison instead of using a null pointer.
            if (restart_entry == nullptr)
                return "<no entry>";
            EXPECT_EQ(raw.reconnect(offset), 1);
            // Resume.
            const long n = reader().get_bytes_read();
            restart_entry->set_name(ustring("restart_entry"));
            // The new reader sees one stream: first the restart copy, then the package from the
            // reconnected offset.
            auto resumed = std::make_unique<unzipping_channel>(
                new composite_input_channel(new string_source(restart), &raw));
            // The composite stream starts with entry data and no local header, so the reader is
            // handed the entry and its size instead of finding them with get_next_entry().
            resumed->set_current_entry(*restart_entry);
            resumed->set_entry_size(restart_entry->get_size());
            // The restart bytes are counted again as they are read, so the count starts that much
            // lower. In the stored example above, 5100 less 5000 is 100, the data start.
            resumed->set_bytes_read(n - length);
            readers.push_back(std::move(resumed));
            ++resumes;
            // Replaces the partial result and does not append to it, because the resumed reader
            // delivers the entry from its first byte.
            destination = drain(reader());
        }
        return destination;
    }

    // Declared before the readers that point to it, so it is destroyed after them.
    fault_stream raw;
    std::vector<std::unique_ptr<unzipping_channel>> readers;
    zip_entry* restart_entry = nullptr;
    int resumes = 0;
};

struct layout {
    std::string archive;
    std::vector<zip_entry> headers;
};

// Reads the fresh archive back once without breaks to learn the true offsets, from which the tests
// compute break points and expected positions. The headers are in the order of the entries given.
layout make_layout(const std::vector<test_entry>& entries) {
    layout l;
    l.archive = make_archive(entries);
    read_back r = read_archive(l.archive);
    EXPECT_EQ(r.error, 0);
    l.headers = r.headers;
    return l;
}

struct resume_case {
    const char* what;
    int method;
    bool compressible;
    // Break points as fractions of the entry's compressed data (1.0 and
    // above fall into the descriptor: 1.0 + k/16 is byte k of it).
    std::vector<double> at;
};

// Breaks the middle one of three entries at the chosen places. The entry before it puts its data
// at an offset other than the archive's start, and the one after it shows whether the resumed
// reader ends at the right byte.
TEST(zip_resume, broken_entries_resume_to_the_original_bytes) {
    const std::vector<resume_case> cases = {
        {"stored, at the first data byte", 0, false, {0.0}},
        {"stored, early", 0, false, {0.01}},
        {"stored, middle", 0, false, {0.5}},
        {"stored, last data byte", 0, false, {0.99999}},
        {"stored, in the descriptor", 0, false, {1.0 + 8.0 / 16}},
        {"stored, two breaks", 0, false, {0.2, 0.7}},
        {"stored, three breaks", 0, false, {0.1, 0.4, 1.0 + 3.0 / 16}},
        {"deflated text, early", 8, true, {0.02}},
        {"deflated text, middle", 8, true, {0.5}},
        {"deflated text, last data byte", 8, true, {0.99999}},
        {"deflated text, in the descriptor", 8, true, {1.0 + 10.0 / 16}},
        {"deflated noise, middle", 8, false, {0.45}},
        {"deflated text, two breaks", 8, true, {0.3, 0.6}},
        {"deflated text, three breaks", 8, true, {0.2, 0.5, 0.9}},
        {"deflated noise, three breaks", 8, false, {0.1, 0.55, 1.0 + 1.0 / 16}},
    };
    for (const resume_case& c : cases) {
        const std::string data = sample_data(61234, c.compressible, 3);
        const std::string tail = sample_data(5000, true, 4);
        const layout l =
            make_layout({{"first", "abc", 0}, {"target", data, c.method}, {"after", tail, 8}});
        const zip_entry& target = l.headers[1];
        std::set<long> breaks;
        // With data at 50 and a size of 1000, 0.5 breaks at 550 and 1.0 + 8/16 at 1058, in the
        // descriptor. For 61234 stored bytes 0.99999 gives 61233, the last one. Sixteenths are
        // exact in a double, so the cast loses nothing. Fractions of one case must fall on
        // different bytes, or the set merges them and the count of resumes is short.
        for (double f : c.at) {
            const long data_start = target.get_data_offset();
            const long size = static_cast<long>(target.get_compressed_size());
            breaks.insert(f < 1.0 ? data_start + static_cast<long>(f * size)
                                  : data_start + size + static_cast<long>((f - 1.0) * 16));
        }
        for (int max_read : {0, 1000}) {
            SCOPED_TRACE(std::string(c.what) + ", max read " + std::to_string(max_read));
            package_sim p(l.archive, breaks, max_read);
            ASSERT_NE(p.reader().get_next_entry(), nullptr);
            EXPECT_EQ(drain(p.reader()), "abc");
            ASSERT_NE(p.reader().get_next_entry(), nullptr);
            EXPECT_EQ(p.install(c.method), data);
            EXPECT_EQ(p.reader().get_error(), 0);
            // One resume for each break point: none was missed and none was hit twice.
            EXPECT_EQ(p.resumes, static_cast<int>(c.at.size()));
            EXPECT_EQ(p.reader().get_current_entry()->get_crc(), target.get_crc());
            // The objects that follow read on from the resumed reader.
            zip_entry* after = p.reader().get_next_entry();
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(after->get_name().to_mbcs(), "after");
            EXPECT_EQ(after->get_header_offset(), l.headers[2].get_header_offset());
            EXPECT_EQ(drain(p.reader()), tail);
            EXPECT_EQ(p.reader().get_next_entry(), nullptr);
            EXPECT_EQ(p.reader().get_error(), 0);
            // At the end the count must cover the whole archive, so an error made in any resume
            // would still show here.
            EXPECT_EQ(p.reader().get_bytes_read(), static_cast<long>(l.archive.size()));
        }
    }
}

// The resumed entry header may travel through the binary form between
// attempts: the data offset it carries makes the count right.
TEST(zip_resume, a_decoded_restart_header_resumes_a_deflated_entry) {
    const std::string data = sample_data(40000, true, 9);
    const layout l = make_layout({{"target", data, 8}, {"after", "x", 0}});
    const long break_at = l.headers[0].get_data_offset() + 300;
    package_sim p(l.archive, {break_at}, 0);
    ASSERT_NE(p.reader().get_next_entry(), nullptr);
    const std::string delivered = drain(p.reader());
    ASSERT_EQ(p.reader().get_error(), CHANNEL_NETWORK_ERROR);
    // After a break in deflated data the count stands at the data start, however much was
    // delivered; the restart length is added to it below.
    EXPECT_EQ(p.reader().get_bytes_read(), l.headers[0].get_data_offset());
    std::unique_ptr<codable> decoded =
        decoder::decode(encoder::encode(*p.reader().get_current_entry()));
    ASSERT_NE(decoded, nullptr);
    // The cast to a reference throws if the decoder made another type. The entry is copied, so
    // changes to it leave the decoded object alone.
    zip_entry copy = dynamic_cast<zip_entry&>(*decoded);
    std::string restart = recompress_whole_pieces(delivered);
    const long length = static_cast<long>(restart.size());
    ASSERT_EQ(p.raw.reconnect(p.reader().get_bytes_read() + length), 1);
    // A fresh reader, as after a restart of the engine, with a count of 0.
    unzipping_channel resumed(new composite_input_channel(new string_source(restart), &p.raw));
    resumed.set_current_entry(copy);
    resumed.set_entry_size(copy.get_size());
    // The count starts below zero and reaches 0 when the restart copy is used up. The last check
    // of this test shows that it is right again at the next header.
    resumed.set_bytes_read(0 - length);
    EXPECT_EQ(drain(resumed), data);
    EXPECT_EQ(resumed.get_error(), 0);
    ASSERT_NE(resumed.get_next_entry(), nullptr);
    EXPECT_EQ(resumed.get_current_entry()->get_header_offset(), l.headers[1].get_header_offset());
}

// A break inside a header leaves the count at the header's first byte, where
// the front end reconnects; a stored entry passed over by skip_data
// continues at data start + size + 16.
TEST(zip_resume, header_breaks_and_skipped_entries_continue_at_the_right_offset) {
    const std::string data = sample_data(10000, false, 5);
    const layout l = make_layout({{"one", "1", 0}, {"stored", data, 0}, {"after", "tail", 8}});
    const long header = l.headers[1].get_header_offset();
    {
        // The break falls 12 bytes into a local header of 30. The bytes already taken must not be
        // counted, or the reconnection would start in the middle of the header.
        package_sim p(l.archive, {header + 12}, 0);
        ASSERT_NE(p.reader().get_next_entry(), nullptr);
        EXPECT_EQ(p.reader().get_next_entry(), nullptr);
        EXPECT_EQ(p.reader().get_error(), CHANNEL_NETWORK_ERROR);
        EXPECT_EQ(p.reader().get_bytes_read(), header);
        ASSERT_EQ(p.raw.reconnect(header), 1);
        // The same reader goes on here: resync() gets the offset the stream was reconnected at,
        // and the header is read again from its first byte.
        p.reader().resync(header);
        zip_entry* e = p.reader().get_next_entry();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(drain(p.reader()), data);
    }
    {
        package_sim p(l.archive, {l.headers[1].get_data_offset() + 4000}, 0);
        ASSERT_NE(p.reader().get_next_entry(), nullptr);
        zip_entry* e = p.reader().get_next_entry();
        ASSERT_NE(e, nullptr);
        // Taken after the header and before any data, so this is the data start. After the drain
        // the count would have moved on.
        const long k = p.reader().get_bytes_read();
        const long long s = e->get_size();
        drain(p.reader());
        ASSERT_EQ(p.reader().get_error(), CHANNEL_NETWORK_ERROR);
        const long n = k + static_cast<long>(s) + 16;
        EXPECT_EQ(n, l.headers[2].get_header_offset());
        ASSERT_EQ(p.raw.reconnect(n), 1);
        // This reader begins at a header, so it needs the count but no current entry or restart
        // copy.
        unzipping_channel next(&p.raw);
        next.set_bytes_read(n);
        ASSERT_NE(next.get_next_entry(), nullptr);
        EXPECT_EQ(drain(next), "tail");
        EXPECT_EQ(next.get_next_entry(), nullptr);
        EXPECT_EQ(next.get_error(), 0);
    }
}

// A restart copy that does not join (another zlib, a damaged file) fails the
// entry's check instead of installing wrong data.
TEST(zip_resume, a_bad_join_fails_loudly) {
    const std::string data = sample_data(30000, true, 11);
    const layout l = make_layout({{"target", data, 8}});
    package_sim p(l.archive, {l.headers[0].get_data_offset() + 2000}, 0);
    ASSERT_NE(p.reader().get_next_entry(), nullptr);
    std::string delivered = drain(p.reader());
    ASSERT_EQ(p.reader().get_error(), CHANNEL_NETWORK_ERROR);
    // At least one whole piece must have arrived; otherwise the restart copy would be empty and
    // the byte changed below would not be in it.
    ASSERT_GE(delivered.size(), 4096u);
    delivered[100] ^= 1;  // the restart copy differs from what was sent
    const std::string restart = recompress_whole_pieces(delivered);
    const long length = static_cast<long>(restart.size());
    ASSERT_EQ(p.raw.reconnect(p.reader().get_bytes_read() + length), 1);
    unzipping_channel resumed(new composite_input_channel(new string_source(restart), &p.raw));
    resumed.set_current_entry(*p.reader().get_current_entry());
    resumed.set_bytes_read(p.reader().get_bytes_read() - length);
    drain(resumed);
    // The failure is a read error and not a network error, so a loop like the one in install()
    // stops here instead of reconnecting again.
    EXPECT_EQ(resumed.get_error(), CHANNEL_READ_ERROR);
}

}  // namespace
