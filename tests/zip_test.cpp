// Archive writer and reader: round trips, the exact bytes of the format, the
// compressor prefix property and the size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zip_entry.h"
#include "engine/archive/zipping_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/cm_package.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/scratch_dir.h"

namespace {

// Reads two bytes with the low byte first. The casts to unsigned char keep bytes above 0x7f from
// being sign-extended into the upper bits. Nothing checks the range, so the caller must make sure
// that at + 1 lies inside the string.
uint32_t le16(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
// Joins two le16 values, low half first. The bytes 50 4b 03 04 give 0x4b50 and 0x0403, hence
// 0x04034b50. Since le16 returns an unsigned 32-bit value, the shift by 16 cannot run into a sign
// bit.
uint32_t le32(const std::string& s, size_t at) {
    return le16(s, at) | (le16(s, at + 2) << 16);
}

// An empty string gives 0, which is why directories and empty files are expected to carry a zero
// CRC in the tests below.
uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Decodes as far as the input goes and returns what came out, without reporting an error. A cut or
// damaged stream therefore shows up as a mismatch in the caller's comparison. This also lets it
// read a stream that was flushed but never finished.
std::string inflate_raw(const std::string& in) {
    z_stream z{};
    // Negative window bits select raw deflate data without the zlib header and trailer, which is
    // how zip entries hold it.
    inflateInit2(&z, -MAX_WBITS);
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        // Z_OK means there may be more to come, so the loop goes round with an empty buffer.
        // Z_STREAM_END ends it at the final block, and Z_BUF_ERROR ends it when the input runs out
        // before a final block.
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    return out;
}

// Recompresses the first `pieces` whole pieces of `data` the way a restart
// copy is made: through a compressing channel that is never finished.
std::string recompress_prefix(const std::string& data, size_t pieces) {
    string_sink sink;
    compressor engine(-1, 0);
    {
        // The inner block destroys the channel before the sink's bytes are returned. close() is
        // not called, because it would finish the stream and add an ending that the writer's data
        // does not have at this point. The caller must supply at least pieces * piece_size bytes.
        compressing_channel channel(&sink, &engine, 512);
        for (size_t i = 0; i < pieces; ++i)
            channel.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())) +
                              i * compressing_channel::piece_size,
                          compressing_channel::piece_size);
    }
    return sink.data;
}

TEST(zip_round_trip, entries_come_back_with_their_names_data_and_checks) {
    // The sizes sit on and off the 4096-byte piece boundary: 4096 and 3 * 4096 end exactly on it,
    // while 70001 leaves 369 bytes after 17 pieces. Empty data appears both stored and deflated,
    // because a deflated entry has a stream even when it has no content.
    const std::vector<test_entry> entries = {
        {"empty-stored", "", 0},
        {"empty-deflated", "", 8},
        {"dir/", "", 0},
        {"dir/small.txt", "hello\n", 0},
        {"dir/text.txt", sample_data(100000, true), 8},
        {"dir/random.bin", sample_data(70001, false), 8},
        {"stored-exact-piece", sample_data(4096, false), 0},
        {"deflated-exact-pieces", sample_data(3 * 4096, true), 8},
        {"\xc3\xa9t\xc3\xa9/na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac.txt", "utf-8 name", 8},
        {"large.bin", sample_data(3 << 20, false, 7), 8},
    };
    const std::string archive = make_archive(entries);
    // Each value is passed to the source as its read limit. With 4095, one less than a piece, the
    // read boundaries drift against the piece boundaries, so headers and descriptors get split
    // across reads.
    for (int max_read : {0, 1, 4095}) {
        if (max_read == 1 && archive.size() > 200000) {
            // One byte per source read is slow on the large entry: check the
            // small entries only.
            std::vector<test_entry> small(entries.begin(), entries.end() - 1);
            // The archive is built again without its last entry, so large.bin has to stay at the
            // end of the list for this shortcut to work.
            read_back r = read_archive(make_archive(small), 1);
            ASSERT_EQ(r.error, 0);
            ASSERT_EQ(r.entries.size(), small.size());
            continue;
        }
        read_back r = read_archive(archive, max_read);
        ASSERT_EQ(r.error, 0) << "max_read " << max_read;
        // The count must be asserted before the loop, which indexes the results by the position of
        // the expected entries.
        ASSERT_EQ(r.entries.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].name);
            EXPECT_EQ(r.entries[i].name, entries[i].name);
            EXPECT_EQ(r.entries[i].data, entries[i].data);
            EXPECT_EQ(r.headers[i].get_method(), entries[i].name == "dir/" ? 0 : entries[i].method);
            // The writer puts zero in the local header's CRC field, so a correct value here shows
            // that the reader filled it in from the descriptor after the data.
            EXPECT_EQ(r.headers[i].get_crc(), crc_of(entries[i].data));
            EXPECT_EQ(r.headers[i].get_size(), static_cast<long long>(entries[i].data.size()));
            EXPECT_EQ(r.headers[i].is_directory(), entries[i].name == "dir/");
        }
    }
}

TEST(zip_round_trip, add_takes_files_and_directories_from_disk) {
    scratch_dir dir;
    scratch_dir::make_dir(dir / "tree");
    scratch_dir::write(dir / "tree/a.txt", sample_data(20000, true), 0755);
    scratch_dir::write(dir / "tree/empty", "");
    string_sink sink;
    zipping_channel zip(&sink);
    ASSERT_EQ(zip.add(pathname(dir / "tree"), 1), 1);
    // Without an explicit name, the entry takes the path minus its leading slash, and a directory
    // gains a trailing slash. The scratch path must be absolute for substr(1) to remove just that
    // slash.
    EXPECT_EQ(zip.get_current_entry()->get_name().to_mbcs(), (dir / "tree/").substr(1));
    // The second argument picks the method: 1 deflates and 0 stores, as the get_method() checks on
    // the read-back headers confirm.
    ASSERT_EQ(zip.add(pathname(dir / "tree/a.txt"), 1, ustring("a.txt")), 1);
    EXPECT_EQ(zip.get_current_entry()->get_crc(), crc_of(sample_data(20000, true)));
    EXPECT_EQ(zip.get_current_entry()->get_size(), 20000);
    ASSERT_EQ(zip.add(pathname(dir / "tree/a.txt"), 0, ustring("stored.txt")), 1);
    ASSERT_EQ(zip.add(pathname(dir / "tree/empty"), 1, ustring("empty")), 1);
    // A missing file fails without harming the archive.
    EXPECT_EQ(zip.add(pathname(dir / "missing"), 1, ustring("missing")), 0);
    EXPECT_EQ(zip.get_error(), CHANNEL_OPEN_ERROR);
    // This add must follow the failed one: it shows that the writer still accepts entries, and the
    // zero error after close() shows that the earlier open error does not stick.
    ASSERT_EQ(zip.add(pathname(dir / "tree/empty"), 0, ustring("after")), 1);
    zip.close();
    EXPECT_EQ(zip.get_error(), 0);
    // What was written, in order, without the file that failed.
    const struct {
        std::string name;
        uint32_t crc;
        long long size;
    } written[] = {
        {(dir / "tree/").substr(1), crc_of(""), 0},
        {"a.txt", crc_of(sample_data(20000, true)), 20000},
        {"stored.txt", crc_of(sample_data(20000, true)), 20000},
        {"empty", crc_of(""), 0},
        {"after", crc_of(""), 0},
    };
    // Asserted before the loop so that written_at() is not called with an index past the end.
    ASSERT_EQ(zip.written_count(), std::size(written));
    for (size_t i = 0; i < std::size(written); ++i) {
        const zipping_channel::written_entry e = zip.written_at(i);
        EXPECT_EQ(e.name, written[i].name) << i;
        EXPECT_EQ(e.crc, written[i].crc) << i;
        EXPECT_EQ(e.size, written[i].size) << i;
    }

    read_back r = read_archive(sink.data);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.entries.size(), 5u);
    EXPECT_TRUE(r.headers[0].is_directory());
    EXPECT_EQ(r.entries[1].data, sample_data(20000, true));
    EXPECT_EQ(r.headers[1].get_method(), 8);
    EXPECT_EQ(r.entries[2].data, sample_data(20000, true));
    EXPECT_EQ(r.headers[2].get_method(), 0);
    EXPECT_EQ(r.entries[3].data, "");
    EXPECT_EQ(r.entries[4].name, "after");
    // The file's mode travels in the central directory.
    const size_t cd = le32(sink.data, sink.data.size() - 6);
    // Steps over the first central record, the directory's: 46 fixed bytes, then the name and
    // extra field whose lengths are at 28 and 30. The next record belongs to a.txt.
    const size_t second = cd + 46 + le16(sink.data, cd + 28) + le16(sink.data, cd + 30);
    // The upper half of the external attributes holds the Unix mode. Octal 0100755 is the regular
    // file type 0100000 plus the permissions 0755 given when the file was written.
    EXPECT_EQ(le32(sink.data, second + 38) >> 16, 0100755u);
}

// The exact bytes: local header, data, descriptor, central directory, end.
TEST(zip_format, headers_descriptors_and_directory_are_laid_out_exactly) {
    const std::string text = sample_data(10000, true);
    const std::string archive =
        make_archive({{"a.txt", "hello", 0}, {"b/c.txt", text, 8}, {"b/", "", 0}});

    // Entry 1: stored.
    EXPECT_EQ(le32(archive, 0), 0x04034b50u);
    EXPECT_EQ(le16(archive, 4), 20u);      // version needed
    // Bit 3 (0x0008) announces a descriptor after the data and bit 11 (0x0800) says that the name
    // is UTF-8.
    EXPECT_EQ(le16(archive, 6), 0x0808u);  // descriptor + UTF-8
    EXPECT_EQ(le16(archive, 8), 0u);       // stored
    EXPECT_EQ(le32(archive, 14), 0u);      // CRC in the descriptor
    EXPECT_EQ(le32(archive, 18), 5u);      // real sizes in the header
    EXPECT_EQ(le32(archive, 22), 5u);
    EXPECT_EQ(le16(archive, 26), 5u);
    EXPECT_EQ(le16(archive, 28), 0u);
    EXPECT_EQ(archive.substr(30, 5), "a.txt");
    EXPECT_EQ(archive.substr(35, 5), "hello");
    // 30 header bytes, 5 of name and 5 of data put the descriptor at 40. Its 16 bytes are the
    // signature, the CRC, the compressed size and the plain size.
    const size_t d1 = 40;
    EXPECT_EQ(le32(archive, d1), 0x08074b50u);
    EXPECT_EQ(le32(archive, d1 + 4), crc_of("hello"));
    EXPECT_EQ(le32(archive, d1 + 8), 5u);
    EXPECT_EQ(le32(archive, d1 + 12), 5u);

    // Entry 2: deflated, starting right after the 16-byte descriptor.
    const size_t h2 = d1 + 16;
    EXPECT_EQ(le32(archive, h2), 0x04034b50u);
    EXPECT_EQ(le16(archive, h2 + 8), 8u);
    // The compressed size is not known when the header goes out, so it stays zero here and the
    // true value follows in the descriptor and the central directory.
    EXPECT_EQ(le32(archive, h2 + 18), 0u);
    EXPECT_EQ(le32(archive, h2 + 22), 10000u);  // known size, as a hint
    // The name "b/c.txt" has 7 bytes and there is no extra field, so with h2 at 56 the data begins
    // at 93.
    const size_t data2 = h2 + 30 + 7;
    const size_t cd = le32(archive, archive.size() - 6);
    // Find the descriptor from the central directory's compressed size.
    const size_t csize = le32(archive, cd + 46 + 5 + 20);
    const std::string compressed = archive.substr(data2, csize);
    EXPECT_EQ(inflate_raw(compressed), text);
    const size_t d2 = data2 + csize;
    EXPECT_EQ(le32(archive, d2), 0x08074b50u);
    EXPECT_EQ(le32(archive, d2 + 4), crc_of(text));
    EXPECT_EQ(le32(archive, d2 + 8), csize);
    EXPECT_EQ(le32(archive, d2 + 12), 10000u);

    // Entry 3: a directory, stored, empty, with its descriptor too.
    const size_t h3 = d2 + 16;
    EXPECT_EQ(archive.substr(h3 + 30, 2), "b/");
    // With a 2-byte name and no data, the descriptor directly follows the 32 bytes of header and
    // name. The whole entry takes 48 bytes, and the central directory must start right there.
    EXPECT_EQ(le32(archive, h3 + 32), 0x08074b50u);
    EXPECT_EQ(cd, h3 + 32 + 16);

    // Central directory.
    const size_t offsets[] = {0, h2, h3};
    const uint32_t crcs[] = {crc_of("hello"), crc_of(text), 0};
    const uint32_t sizes[] = {5, 10000, 0};
    size_t at = cd;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(le32(archive, at), 0x02014b50u);
        EXPECT_EQ(le16(archive, at + 4), 0x0314u);  // made by Unix, 2.0
        EXPECT_EQ(le16(archive, at + 8), 0x0808u);
        EXPECT_EQ(le32(archive, at + 16), crcs[i]);
        EXPECT_EQ(le32(archive, at + 24), sizes[i]);
        EXPECT_EQ(le32(archive, at + 42), offsets[i]);
        // The variable part of a record is name, extra field and comment, in that order. After
        // three rounds the position is that of the end record, which the checks below use to
        // confirm the directory's size.
        at += 46 + le16(archive, at + 28) + le16(archive, at + 30) + le16(archive, at + 32);
    }
    EXPECT_EQ(le32(archive, at), 0x06054b50u);
    EXPECT_EQ(le16(archive, at + 8), 3u);
    EXPECT_EQ(le16(archive, at + 10), 3u);
    EXPECT_EQ(le32(archive, at + 12), at - cd);
    EXPECT_EQ(le32(archive, at + 16), cd);
    // The end record is 22 bytes without a comment, so nothing may follow it.
    EXPECT_EQ(at + 22, archive.size());
}

// Linux names are bytes: a name that is not UTF-8 is stored as its bytes,
// without the UTF-8 flag, and comes back unchanged.
TEST(zip_format, names_that_are_not_utf8_keep_their_bytes) {
    const std::string name = "raw-\xff\xfe.bin";
    const std::string archive = make_archive({{name, "x", 0}, {"plain", "y", 0}});
    // The flag is chosen per entry: this name lacks the UTF-8 bit, while the plain ASCII name in
    // the same archive still has it.
    EXPECT_EQ(le16(archive, 6), 0x0008u);
    EXPECT_EQ(archive.substr(30, name.size()), name);
    read_back r = read_archive(archive);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.entries[0].name, name);
    EXPECT_EQ(r.headers[1].get_flags(), 0x0808);
}

// The reader's count: a raw offset, as the restart arithmetic needs it.
TEST(zip_reader, count_of_bytes_read_follows_the_raw_stream) {
    const std::string stored = sample_data(9000, false);
    const std::string text = sample_data(50000, true);
    const std::string archive = make_archive({{"s", stored, 0}, {"d", text, 8}, {"e", "x", 0}});
    unzipping_channel reader(new string_source(archive, 1000));
    zip_entry* e = reader.get_next_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->get_header_offset(), 0);
    // A 30-byte local header plus the one-byte name "s" puts the data at 31.
    EXPECT_EQ(e->get_data_offset(), 31);
    EXPECT_EQ(reader.get_bytes_read(), 31);
    unsigned char buf[100];
    ASSERT_EQ(reader.read(buf, 100), 100);
    EXPECT_EQ(reader.get_bytes_read(), 131);
    EXPECT_EQ(reader.ignore(8900), 8900);
    // Reading at the end of an entry returns -1 without setting an error. By then the 16-byte
    // descriptor has been consumed as well, so the count stands at 31 + 9000 + 16 = 9047, the
    // start of the next header.
    EXPECT_EQ(reader.read(buf, 100), -1);
    EXPECT_EQ(reader.get_error(), 0);
    const long next = 31 + 9000 + 16;
    EXPECT_EQ(reader.get_bytes_read(), next);

    e = reader.get_next_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->get_header_offset(), next);
    EXPECT_EQ(e->get_size(), 50000);
    const long data = next + 31;
    EXPECT_EQ(reader.get_bytes_read(), data);
    ASSERT_EQ(reader.read(buf, 100), 100);
    // The count stays at the start of the data while a deflated entry is partly read. A position
    // inside the compressed stream does not match a number of plain bytes, so it moves on only
    // once the entry has ended.
    EXPECT_EQ(reader.get_bytes_read(), data);  // inside deflated data
    // ignore() stops at the end of the entry however much is asked for, and returns the 49900
    // bytes that were left after the first 100.
    EXPECT_EQ(reader.ignore(1 << 20), 50000 - 100);
    // This must come after the entry has been read to its end, because the local header gives zero
    // and the real compressed size arrives with the descriptor.
    const long long csize = reader.get_current_entry()->get_compressed_size();
    EXPECT_EQ(reader.get_bytes_read(), data + csize + 16);
    EXPECT_EQ(reader.get_current_entry()->get_crc(), crc_of(text));

    e = reader.get_next_entry();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->get_header_offset(), data + csize + 16);
    EXPECT_EQ(reader.get_next_entry(), nullptr);  // skips "e", reads the directory
    EXPECT_EQ(reader.get_error(), 0);
    // Reaching the end consumes the central directory and the end record too, so the count equals
    // the full archive length.
    EXPECT_EQ(reader.get_bytes_read(), static_cast<long>(archive.size()));
    EXPECT_EQ(reader.get_current_entry(), nullptr);
}

TEST(zip_reader, copy_file_and_directory_entries) {
    scratch_dir dir;
    const std::string text = sample_data(30000, true);
    const std::string archive =
        make_archive({{"d/", "", 0}, {"f", text, 8}, {"g", "data", 0}, {"h", "x", 0}});
    unzipping_channel reader(new string_source(archive));
    ASSERT_NE(reader.get_next_directory_entry(), nullptr);
    ASSERT_NE(reader.get_next_entry(), nullptr);
    // Copying to a path returns 1 for success, while copying to a channel returns the number of
    // bytes, 4 for "data".
    ASSERT_EQ(reader.copy_file(pathname(dir / "out")), 1);
    EXPECT_EQ(scratch_dir::read(dir / "out"), text);
    ASSERT_NE(reader.get_next_entry(), nullptr);
    string_sink sink;
    EXPECT_EQ(reader.copy_file(&sink), 4);
    EXPECT_EQ(sink.data, "data");
    // A file entry where a directory entry must be is a format error.
    EXPECT_EQ(reader.get_next_directory_entry(), nullptr);
    EXPECT_EQ(reader.get_error(), CHANNEL_FORMAT_ERROR);
    EXPECT_EQ(reader.get_next_entry(), nullptr);
}

TEST(zip_reader, reader_owns_its_source_unless_it_is_inhibited) {
    struct counted : string_source {
        counted(std::string d, int* gone) : string_source(std::move(d)), _gone(gone) {}
        ~counted() override { ++*_gone; }
        int* _gone;
    };
    const std::string archive = make_archive({{"a", "x", 0}});
    // Declared before the sources because their destructors write to it, the last one when the
    // test's scope ends.
    int gone = 0;
    { unzipping_channel reader(new counted(archive, &gone)); }
    EXPECT_EQ(gone, 1);
    counted kept(archive, &gone);
    // This object lives on the stack, so the reader must not delete it. The inhibit call leaves
    // ownership with the test, and the counter stays at 1 after the second reader is gone.
    kept.inhibit(1);
    { unzipping_channel reader(&kept); }
    EXPECT_EQ(gone, 1);
}

// Whole pieces recompressed with compressor(-1, 0) give the writer's bytes.
TEST(zip_compressor, recompressed_whole_pieces_are_a_prefix_of_the_entry_data) {
    std::vector<std::string> files;
    for (const char* candidate : {"/usr/include/stdio.h", "/usr/include/unistd.h",
                                  "/usr/include/zlib.h", "/bin/sh", "/usr/bin/env"}) {
        std::string content = file_content(candidate);
        // More than 12288 bytes guarantees at least three whole pieces, so pieces / 2 and pieces -
        // 1 below are both positive.
        if (content.size() > 3 * 4096)
            files.push_back(candidate);
    }
    ASSERT_GE(files.size(), 2u) << "no real files to compress";
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::string content = file_content(path);
        string_sink sink;
        zipping_channel zip(&sink);
        ASSERT_EQ(zip.add(pathname(path), 1, ustring("f")), 1);
        // Copied before close() so that the offsets and sizes remain at hand afterwards, whatever
        // closing does to the writer's current entry.
        const zip_entry entry = *zip.get_current_entry();
        zip.close();
        const std::string compressed =
            sink.data.substr(static_cast<size_t>(entry.get_data_offset()),
                             static_cast<size_t>(entry.get_compressed_size()));
        ASSERT_EQ(inflate_raw(compressed), content);
        // Rounds down, leaving out a partial last piece: the writer ends that one by finishing the
        // stream, so its bytes are not part of the guaranteed prefix.
        const size_t pieces = content.size() / 4096;
        for (size_t n : {size_t{0}, size_t{1}, size_t{2}, pieces / 2, pieces - 1, pieces}) {
            const std::string prefix = recompress_prefix(content, n);
            // Must hold before the substr below, as a longer prefix would otherwise be compared
            // with a shortened string.
            ASSERT_LE(prefix.size(), compressed.size());
            EXPECT_EQ(prefix, compressed.substr(0, prefix.size())) << n << " pieces";
            // The prefix ends on a flush point: prefix + rest is the stream.
            if (n > 0) {
                // A sync flush ends with an empty stored block, whose length fields are 00 00 ff
                // ff. The explicit length 4 is needed because a plain C string would stop at the
                // first zero byte. Zero pieces give no flush point, hence the guard.
                EXPECT_EQ(prefix.substr(prefix.size() - 4), std::string("\0\0\xff\xff", 4));
            }
        }
    }
}

TEST(zip_compressor, flush_points_and_finish) {
    const std::string data = sample_data(10000, true);
    // Writing in odd slices gives the same bytes as writing whole pieces.
    string_sink whole, sliced;
    // Two engines are needed, since each one carries the state of its own stream.
    compressor a(-1, 0), b(-1, 0);
    {
        compressing_channel c(&whole, &a, 512);
        c.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), 8192);
        compressing_channel d(&sliced, &b, 7);
        // Slices of 1000 bytes straddle the boundary at 4096, and the last one is 192 bytes. Equal
        // output shows that flush points follow the byte count and not the write calls, also with
        // a different third constructor argument.
        for (size_t i = 0; i < 8192; i += 1000)
            d.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())) + i,
                    static_cast<int>(std::min<size_t>(1000, 8192 - i)));
        // A flush right at a piece boundary adds nothing.
        d.flush();
    }
    EXPECT_EQ(whole.data, sliced.data);
    // flush() inside a piece makes what was written readable; close()
    // finishes the stream and closes the destination.
    string_sink out;
    compressor engine(-1, 0);
    compressing_channel c(&out, &engine, 512);
    // 5000 bytes are one whole piece plus 904, so the flush falls inside the second piece and has
    // to push out data that is still pending.
    c.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), 5000);
    c.flush();
    EXPECT_EQ(inflate_raw(out.data), data.substr(0, 5000));
    c.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())) + 5000, 5000);
    c.close();
    EXPECT_EQ(out.closes, 1);
    EXPECT_EQ(inflate_raw(out.data), data);
    // Counts the plain bytes written, not the compressed ones, and the flush in between does not
    // change it.
    EXPECT_EQ(c.get_bytes_in(), 10000);
    c.write(1);
    EXPECT_EQ(c.get_error(), CHANNEL_WRITE_ERROR);
}

TEST(zip_writer, entry_errors) {
    string_sink sink;
    zipping_channel zip(&sink);
    zip.write(1);  // outside an entry
    EXPECT_EQ(zip.get_error(), CHANNEL_FORMAT_ERROR);
    zip_entry bad{ustring("x")};
    bad.set_method(12);
    EXPECT_EQ(zip.put_next_entry(bad), 0);
    EXPECT_EQ(zip.get_error(), CHANNEL_FORMAT_ERROR);
    EXPECT_EQ(zip.put_next_entry(zip_entry(ustring(""))), 0);
    EXPECT_EQ(zip.get_error(), CHANNEL_FORMAT_ERROR);
    // Those refusals leave the archive usable.
    zip_entry ok{ustring("ok")};
    ok.set_size(2);
    ASSERT_EQ(zip.put_next_entry(ok), 1);
    zip.write(reinterpret_cast<unsigned char*>(const_cast<char*>("ab")), 2);
    ASSERT_EQ(zip.close_entry(), 1);
    // A stored entry of unknown size is spooled and still gets its size.
    ASSERT_EQ(zip.put_next_entry(zip_entry(ustring("spooled"))), 1);
    zip.write(reinterpret_cast<unsigned char*>(const_cast<char*>("abcdef")), 6);
    ASSERT_EQ(zip.close_entry(), 1);
    EXPECT_EQ(zip.get_current_entry()->get_size(), 6);
    zip.close();
    read_back r = read_archive(sink.data);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].data, "abcdef");
    // Locates the second local header: 30 bytes of header, 2 of name, 2 of data and 16 of
    // descriptor put it at 50. Its compressed size, 18 bytes further on, is real because the data
    // was spooled before the header was written.
    EXPECT_EQ(le32(sink.data, 30 + 2 + 2 + 16 + 18), 6u);

    // More or less data than a stored entry declared breaks the archive.
    for (int extra : {-1, +1}) {
        string_sink s;
        zipping_channel z(&s);
        zip_entry e{ustring("e")};
        e.set_size(4);
        ASSERT_EQ(z.put_next_entry(e), 1);
        z.write(reinterpret_cast<unsigned char*>(const_cast<char*>("abcde")), 4 + extra);
        EXPECT_EQ(z.close_entry(), 0);
        EXPECT_EQ(z.get_error(), CHANNEL_FORMAT_ERROR);
        EXPECT_EQ(z.put_next_entry(zip_entry(ustring("next"))), 0);
        const size_t before = s.data.size();
        z.close();
        EXPECT_EQ(s.data.size(), before);  // no central directory after a broken entry
    }

    // A destination that fails.
    string_sink failing;
    failing.error = CHANNEL_WRITE_ERROR;
    zipping_channel z(&failing);
    // Succeeds although the destination has failed, because a stored entry of unknown size is held
    // back until its length is known. The error surfaces in close_entry(), when the bytes are sent
    // on.
    EXPECT_EQ(z.put_next_entry(zip_entry(ustring("a"))), 1);  // stored: spooled
    EXPECT_EQ(z.close_entry(), 0);
    EXPECT_EQ(z.get_error(), CHANNEL_WRITE_ERROR);
}

// Error 5: the archive would pass max_archive_size.
TEST(zip_writer, refuses_to_pass_the_size_limit) {
    const long long limit = zipping_channel::max_archive_size;
    // A stored file that cannot fit is refused before anything is written;
    // the archive stays whole.  A sparse file makes the size real.
    scratch_dir dir;
    const std::string big = dir / "big";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // The file's data alone fills the limit, so with its headers it cannot fit.
        ASSERT_EQ(::ftruncate(fd, limit), 0);
        ::close(fd);
    }
    {
        string_sink sink;
        zipping_channel zip(&sink);
        ASSERT_EQ(zip.add(pathname(dir / "big"), 0, ustring("big")), 0);
        EXPECT_EQ(zip.get_error(), CHANNEL_ARCHIVE_TOO_LARGE);
        EXPECT_EQ(sink.data.size(), 0u);
        scratch_dir::write(dir / "small", "small");
        ASSERT_EQ(zip.add(pathname(dir / "small"), 0, ustring("small")), 1);
        zip.close();
        read_back r = read_archive(sink.data);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.entries.size(), 1u);
    }
    // Near the limit (the destination holds a large stub): the entry whose
    // bytes, with its descriptor and the directory, would pass fails; one
    // byte less fits exactly.
    const std::string name = "n";
    // Local header and name, descriptor, central record and name, then the end record: 30 + 1 + 16
    // + 46 + 1 + 22 = 116 bytes around the data.
    const long long overhead = 30 + 1 + 16 + 46 + 1 + 22;
    for (long long room : {0LL, 1LL}) {
        string_sink sink;
        zipping_channel zip(&sink);
        const long long data = 100;
        zip_entry e{ustring(name)};
        e.set_size(data);
        // room 0: ends exactly at the limit; room 1: one byte over.
        zip.set_start_offset(limit - overhead - data + room);
        const int started = zip.put_next_entry(e);
        if (room == 0) {
            ASSERT_EQ(started, 1);
            std::string bytes(static_cast<size_t>(data), 'x');
            zip.write(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(data));
            ASSERT_EQ(zip.close_entry(), 1);
            zip.close();
            EXPECT_EQ(zip.get_error(), 0);
            // The count includes the start offset, so it lands on the limit once the central
            // directory and end record are out.
            EXPECT_EQ(zip.get_bytes_written(), limit);
        } else {
            EXPECT_EQ(started, 0);
            EXPECT_EQ(zip.get_error(), CHANNEL_ARCHIVE_TOO_LARGE);
            EXPECT_EQ(sink.data.size(), 0u);
        }
    }
    // Deflated data cannot be sized up front: the limit strikes while it is
    // written and breaks the archive.
    {
        string_sink sink;
        zipping_channel zip(&sink);
        zip.set_start_offset(limit - 5000);
        zip_entry e{ustring("d")};
        e.set_method(8);
        // Starting succeeds because no size was declared. The 5000 bytes of room then run out
        // while the 20000 bytes of noise are written.
        ASSERT_EQ(zip.put_next_entry(e), 1);
        const std::string noise = sample_data(20000, false);
        zip.write(reinterpret_cast<unsigned char*>(const_cast<char*>(noise.data())), 20000);
        EXPECT_EQ(zip.close_entry(), 0);
        EXPECT_EQ(zip.get_error(), CHANNEL_ARCHIVE_TOO_LARGE);
        // Even after the failure the count has not passed the limit.
        EXPECT_LE(zip.get_bytes_written(), limit);
    }
}

TEST(zip_writer, delta_entries_record_the_full_crc_beside_their_own) {
    scratch_dir dir;
    scratch_dir::write(dir / "delta", "delta bytes");
    const std::string archive_path = dir / "p.zip";
    {
        string_sink sink;
        zipping_channel zip(&sink);
        ASSERT_EQ(zip.add(pathname(dir / "delta"), 1, ustring("/src/f"), 1, 0xdeadbeefUL), 1);
        // The current entry reports the CRC passed to add(), not that of the bytes just stored.
        EXPECT_EQ(zip.get_current_entry()->get_crc(), 0xdeadbeefu);
        ASSERT_EQ(zip.add(pathname(dir / "delta"), 0, ustring("plain")), 1);
        EXPECT_EQ(zip.get_current_entry()->get_crc(), crc_of("delta bytes"));
        zip.close();
        scratch_dir::write(archive_path, sink.data);
    }
    // The reader checks the data against its own CRC and reports the full one.
    read_back r = read_archive(file_content(archive_path));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].data, "delta bytes");
    EXPECT_EQ(r.headers[0].get_crc(), 0xdeadbeefu);
    EXPECT_EQ(r.headers[1].get_crc(), crc_of("delta bytes"));

    cm_package package;
    package.set_archive_path(pathname(archive_path));
    // Starts at -1, a value distinct from both answers, so the checks show that the call really
    // sets it.
    int found = -1;
    EXPECT_EQ(package.get_crc_from_CEN(ustring("/src/f"), &found), 0xdeadbeefUL);
    EXPECT_EQ(found, 1);
    // The lookup treats the name with and without its leading slash as the same entry.
    EXPECT_EQ(package.get_crc_from_CEN(ustring("src/f"), &found), 0xdeadbeefUL);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(package.get_crc_from_CEN(ustring("plain"), &found), crc_of("delta bytes"));
    // A CRC of 0 is also what an empty file has, so the found flag is what tells a missing entry
    // apart. An archive that does not exist gives the same answer.
    EXPECT_EQ(package.get_crc_from_CEN(ustring("absent"), &found), 0UL);
    EXPECT_EQ(found, 0);
    package.set_archive_path(pathname(dir / "nothing.zip"));
    EXPECT_EQ(package.get_crc_from_CEN(ustring("plain"), &found), 0UL);
    EXPECT_EQ(found, 0);
}

TEST(zip_entry_codec, every_field_survives_and_names_are_not_substituted) {
    // The "$(var)" text must come back literally, and the two-byte character checks that the name
    // keeps its UTF-8 form.
    zip_entry e{ustring("dir/$(var)/\xc3\xa9.txt")};
    e.set_crc(0xfedcba98u);
    // Larger than 2^32, so a codec that used 32 bits for the size would lose the upper part. The
    // -1 for the compressed size checks that negative values survive as well.
    e.set_size(5000000000LL);
    e.set_compressed_size(-1);
    e.set_method(8);
    e.set_dos_time(0x5a2b3c4du);
    // The length is given explicitly because the bytes contain zeros, which must not cut the field
    // short.
    e.set_extra(std::string("\x01\x00\x00\xff", 4));
    e.set_header_offset(2147483000L);
    e.set_data_offset(2147483040L);
    e.set_flags(0x0808);
    e.set_second_method(8);
    std::string error;
    std::unique_ptr<codable> back = decoder::decode(encoder::encode(e), &error);
    ASSERT_NE(back, nullptr) << error;
    // Decoding returns the base type, so the cast also proves that the right class was created.
    // The pointer still belongs to back and must not be deleted.
    auto* d = dynamic_cast<zip_entry*>(back.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->get_name(), e.get_name());
    EXPECT_EQ(d->get_crc(), e.get_crc());
    EXPECT_EQ(d->get_size(), e.get_size());
    EXPECT_EQ(d->get_compressed_size(), -1);
    EXPECT_EQ(d->get_method(), 8);
    EXPECT_EQ(d->get_dos_time(), e.get_dos_time());
    EXPECT_EQ(d->get_extra(), e.get_extra());
    EXPECT_EQ(d->get_header_offset(), e.get_header_offset());
    EXPECT_EQ(d->get_data_offset(), e.get_data_offset());
    EXPECT_EQ(d->get_flags(), 0x0808);
    EXPECT_EQ(d->get_second_method(), 8);
    EXPECT_NE(factory_registry::instance().find(zip_entry::cod_name), nullptr);
}

}  // namespace

// The writer's quick normal form of a path is the path's normal form,
// also for the leading "./" forms it takes apart itself.
TEST(zip_writer, normal_path_is_the_normal_form_of_the_path) {
    // "./.a" and "./..a/b" have names that merely begin with dots, so stripping must compare whole
    // path segments. Others leave nothing after the leading "./", or have a doubled slash or
    // \"..\" right behind it.
    for (const char* p : {"./a/b", "././a", "./", ".", "./.", ".//a", "./../x", "./a/./b/",
                          "./a//b", "a/./b", "/x/./y", "./a/..", "..", "./.a", "./..a/b"}) {
        // The general normalization serves as the reference, so both results must agree for each
        // path without the expected text being spelled out here.
        EXPECT_EQ(zipping_channel::normal_path(pathname(p)).to_mbcs(),
                  pathname(p).normalized().to_mbcs())
            << p;
    }
}
