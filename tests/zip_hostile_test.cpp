// The archive reader on truncated, corrupted and hostile input: every case
// ends in an error code, never in a crash, a hang or a huge allocation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/memory_channels.h"

namespace {

// Writes the low 16 bits of v over two existing bytes, low byte first as ZIP stores its fields.
// The string never grows, so at + 1 must lie inside it; offsets into the archive stay valid after
// a patch.
void put16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
// Patches four bytes in place, low half first: 0x12345678 becomes 78 56 34 12.
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xffff);
    put16(s, at + 2, v >> 16);
}
// The braces build a string of exactly two characters, so zero bytes are kept: le16(8) is 08 00
// with size 2. The header builders rely on these fixed widths.
std::string le16(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
    return le16(v & 0xffff) + le16(v >> 16);
}
// Starts from 0, as the ZIP checksum does, so the CRC of an empty string is 0.
uint32_t crc_of(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A local header with the given fields.
std::string local_header(const std::string& name, int flags, int method, uint32_t crc,
                         uint32_t csize, uint32_t usize, const std::string& extra = "") {
    // The fixed part is 30 bytes, followed by name and extra. The tests patch it by offset: flags
    // at 6, method at 8, compressed size at 18, uncompressed size at 22, name length at 26. Sizes
    // and CRC are taken as given and not checked against any data, which lets a caller declare
    // false ones.
    return le32(0x04034b50) + le16(20) + le16(static_cast<uint32_t>(flags)) +
           le16(static_cast<uint32_t>(method)) + le32(0) + le32(crc) + le32(csize) + le32(usize) +
           le16(static_cast<uint32_t>(name.size())) + le16(static_cast<uint32_t>(extra.size())) +
           name + extra;
}
// Gives 22 bytes with an empty archive comment. The count goes in twice, at offsets 8 and 10, the
// directory size at 12 and its offset at 16.
std::string end_record(uint32_t count, uint32_t cd_size, uint32_t cd_offset) {
    return le32(0x06054b50) + le16(0) + le16(0) + le16(count) + le16(count) + le32(cd_size) +
           le32(cd_offset) + le16(0);
}

const std::vector<test_entry>& sample_entries() {
    // Built once, so the data an archive is made from and the data it is compared with later are
    // the same. The last field is the ZIP method: 0 is stored, 8 is deflate.
    static const std::vector<test_entry> entries = {
        {"a.txt", "hello, archive\n", 0},
        {"d/", "", 0},
        {"d/text", sample_data(9000, true), 8},
        {"d/bin", sample_data(300, false), 8},
    };
    return entries;
}

TEST(zip_hostile, every_truncation_is_an_error) {
    const std::string archive = make_archive(sample_entries());
    // The whole archive must read first; otherwise the errors below would not prove that the cut
    // caused them.
    ASSERT_EQ(read_archive(archive).error, 0);
    for (size_t length = 0; length < archive.size(); ++length) {
        read_back r = read_archive(archive.substr(0, length));
        ASSERT_NE(r.error, 0) << "prefix of " << length << " bytes read as whole";
        ASSERT_EQ(r.error, CHANNEL_READ_ERROR) << length;
    }
}

TEST(zip_hostile, flipped_bytes_give_an_error_or_the_original_data) {
    const std::string archive = make_archive(sample_entries());
    for (size_t at = 0; at < archive.size(); ++at) {
        // Flips the lowest bit, the highest bit and then all eight: 0x68 becomes 0x69, 0xe8 and
        // 0x97. Each try starts from a fresh copy, so just one byte differs from the good archive.
        for (unsigned char mask : {0x01, 0x80, 0xff}) {
            std::string bad = archive;
            bad[at] = static_cast<char>(bad[at] ^ mask);
            read_back r = read_archive(bad);
            if (r.error != 0)
                continue;
            // Nothing the checks cover was hit (a time, a version, a name):
            // the data must be intact.
            ASSERT_EQ(r.entries.size(), sample_entries().size()) << at;
            for (size_t i = 0; i < r.entries.size(); ++i)
                ASSERT_EQ(r.entries[i].data, sample_entries()[i].data) << "byte " << at;
        }
    }
}

// The archive is built by a function, called only when its case runs. The lambdas that capture by
// reference use locals of the test, so they must not outlive it.
struct hostile_case {
    const char* what;
    std::function<std::string()> make;
    int error;
};

TEST(zip_hostile, malformed_archives) {
    const std::string good = make_archive({{"f", "0123456789", 0}});
    const std::string deflated = make_archive({{"f", sample_data(20000, true), 8}});
    // Takes the directory offset from the end record: with no archive comment, its low two bytes
    // are 6 and 5 from the end. Two bytes are enough only while the archive is under 64 KiB.
    const size_t cd = static_cast<unsigned char>(good[good.size() - 6]) |
                      (static_cast<unsigned char>(good[good.size() - 5]) << 8);
    const std::vector<hostile_case> cases = {
        {"empty input", [] { return std::string(); }, CHANNEL_READ_ERROR},
        {"garbage", [] { return std::string(64, 'x'); }, CHANNEL_FORMAT_ERROR},
        {"entries without a central directory", [&] { return good.substr(0, cd); },
         CHANNEL_READ_ERROR},
        {"unknown method",
         [&] {
             std::string s = good;
             put16(s, 8, 12);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
        {"encrypted entry",
         [&] {
             std::string s = good;
             // Bit 0 of the flags marks encryption; bit 3, also set in 0x0809, says a descriptor
             // follows the data.
             put16(s, 6, 0x0809);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
        {"bad CRC in the descriptor",
         [&] {
             std::string s = good;
             // Skips the 30-byte header, the one-byte name, ten data bytes and the descriptor's
             // signature, which puts the CRC at offset 45.
             put32(s, 30 + 1 + 10 + 4, 0x12345678);
             return s;
         },
         CHANNEL_READ_ERROR},
        {"descriptor sizes disagree",
         [&] {
             std::string s = good;
             // Offset 53 is the uncompressed size in the descriptor; 11 contradicts the ten bytes
             // that were stored.
             put32(s, 30 + 1 + 10 + 12, 11);
             return s;
         },
         CHANNEL_READ_ERROR},
        {"stored sizes disagree in the header",
         [&] {
             std::string s = good;
             put32(s, 18, 9);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
        {"huge stored size without descriptor",
         [] {
             // 0xfffffff0 is below 0xffffffff, the mark for a zip64 size, so it counts as a plain
             // size of nearly 4 GiB. The input ends long before that.
             return local_header("f", 0, 0, 0, 0xfffffff0u, 0xfffffff0u) + "short data" +
                    end_record(0, 0, 0);
         },
         CHANNEL_READ_ERROR},
        {"huge name length, input ends",
         [] {
             std::string h = local_header("f", 0, 0, 0, 0, 0);
             put16(h, 26, 0xffff);
             return h + "abc";
         },
         CHANNEL_READ_ERROR},
        {"zip64 extra with a 2^63 size",
         [] {
             // Field id 1, 16 bytes long, then two 64-bit sizes with the low word first. A high
             // word of 0x80000000 sets bit 63, which would turn the size negative in a signed
             // 64-bit integer.
             const std::string z64 =
                 le16(1) + le16(16) + le32(0) + le32(0x80000000u) + le32(0) + le32(0x80000000u);
             return local_header("f", 0, 0, 0, 0xffffffffu, 0xffffffffu, z64) + "data";
         },
         CHANNEL_READ_ERROR},
        {"zip64 sizes without the extra field",
         [] { return local_header("f", 0, 0, 0, 0xffffffffu, 0xffffffffu) + "data"; },
         CHANNEL_FORMAT_ERROR},
        {"deflated data longer than its size",
         [&] {
             std::string s = deflated;
             put32(s, 22, 19999);  // the size hint in the header
             return s;
         },
         CHANNEL_READ_ERROR},
        {"deflated data that is not deflate",
         [] {
             // The first three bits of 0xff announce a final block of the reserved type 3, so
             // inflating fails at the very start.
             return local_header("f", 0, 8, 0, 8, 100) +
                    std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + end_record(0, 0, 0);
         },
         CHANNEL_READ_ERROR},
        {"deflate stream longer than the compressed size",
         [&] {
             // Header says 3 compressed bytes, no descriptor.
             std::string data = deflated.substr(30 + 1, 200);
             return local_header("f", 0, 8, 0, 3, 20000) + data + end_record(0, 0, 0);
         },
         CHANNEL_READ_ERROR},
        {"central directory lists an extra entry",
         [&] {
             std::string s = good;
             const size_t end = s.size() - 22;
             std::string record = s.substr(cd, end - cd);
             // Repeats the single central record and writes an end record that agrees with the
             // doubled directory. The only contradiction left is with the one entry that came
             // before it.
             std::string out = s.substr(0, end) + record + end_record(2, 2 * (end - cd), cd);
             return out;
         },
         CHANNEL_FORMAT_ERROR},
        {"end record counts wrong",
         [&] {
             std::string s = good;
             // Changes the total count at offset 10 only; the count at offset 8 keeps its value.
             put16(s, s.size() - 22 + 10, 5);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
        {"central directory offset wrong",
         [&] {
             std::string s = good;
             put32(s, s.size() - 22 + 16, 1);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
        {"central record CRC differs",
         [&] {
             std::string s = good;
             put32(s, cd + 16, 0);
             return s;
         },
         CHANNEL_FORMAT_ERROR},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        read_back r = read_archive(c.make());
        EXPECT_EQ(r.error, c.error);
        // A case must also not report a regular end, even when its entry data was intact and only
        // the directory is wrong.
        EXPECT_EQ(r.reached_end, 0);
    }
}

// Writers that cannot seek put no sizes in a stored entry's header; the data
// then ends at the descriptor whose CRC and sizes match what came before.
TEST(zip_hostile, stored_entries_of_unknown_size_end_at_the_matching_descriptor) {
    // The data holds a descriptor signature that does not match.
    const std::string data = "abc" + le32(0x08074b50) + le32(0) + "PK" + std::string(20, 'P');
    // The data is 33 bytes. Its inner signature comes after 3 bytes, but the CRC and sizes that
    // follow do not fit "abc". The run of P ends right against the real signature, which also
    // begins with P, so a search must be able to restart its match within that run.
    const std::string body = local_header("f", 8, 0, 0, 0, 0) + data + le32(0x08074b50) +
                             le32(crc_of(data)) + le32(static_cast<uint32_t>(data.size())) +
                             le32(static_cast<uint32_t>(data.size()));
    // Here the descriptor directly follows the header: zero bytes of data have CRC 0 and size 0,
    // so it matches at once.
    const std::string empty =
        local_header("e", 8, 0, 0, 0, 0) + le32(0x08074b50) + le32(0) + le32(0) + le32(0);
    const std::string entries = body + empty;
    const std::string archive = entries + end_record(0, 0, static_cast<uint32_t>(entries.size()));
    for (int max_read : {0, 1, 5}) {
        unzipping_channel reader(new string_source(archive, max_read));
        read_back r = read_all(reader);
        ASSERT_EQ(r.entries.size(), 2u) << max_read;
        EXPECT_EQ(r.entries[0].data, data);
        EXPECT_EQ(r.entries[1].data, "");
        // The end record claims no entries: the directory check says so.
        EXPECT_EQ(r.error, CHANNEL_FORMAT_ERROR);
    }
    // Without a matching descriptor the data runs into the end of input.
    read_back r = read_archive(local_header("f", 8, 0, 0, 0, 0) + data);
    EXPECT_EQ(r.error, CHANNEL_READ_ERROR);
}

TEST(zip_hostile, a_source_that_stops_delivering_does_not_hang_the_reader) {
    const std::string archive = make_archive(sample_entries());
    for (size_t at : {size_t{0}, size_t{10}, size_t{100}, archive.size() - 10}) {
        auto* source = new memory_input_channel(archive);
        // Set before the reader gets the source, so even a read made during construction would
        // meet the stall.
        source->stall_at(at);
        unzipping_channel reader(source);
        read_back r = read_all(reader);
        EXPECT_EQ(r.error, CHANNEL_READ_ERROR) << at;
    }
}

TEST(zip_hostile, source_errors_are_passed_on) {
    const std::string archive = make_archive(sample_entries());
    // Two different codes show that the source's own code comes through; a reader that turned each
    // failure into a read error would fail on the first.
    for (int code : {CHANNEL_NETWORK_ERROR, CHANNEL_READ_ERROR}) {
        for (size_t at : {size_t{0}, size_t{40}, size_t{200}, archive.size() - 1}) {
            auto* source = new memory_input_channel(archive);
            source->fail_after(at, code);
            unzipping_channel reader(source);
            read_back r = read_all(reader);
            EXPECT_EQ(r.error, code) << at;
            // The reader stays failed.
            EXPECT_EQ(reader.get_next_entry(), nullptr);
            // Read after one more call for an entry, so that call may neither clear nor replace
            // the first error.
            EXPECT_EQ(reader.get_error(), code);
        }
    }
}

// A deflate bomb: a few kilobytes that inflate to far more than the header
// says.  The reader stops at the declared size.
TEST(zip_hostile, inflation_stops_at_the_declared_size) {
    std::string zeros(64 << 20, '\0');
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib's header and trailer, the form a
    // ZIP entry holds.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. With that much room a single deflate call with
    // Z_FINISH can complete, which the assertion on Z_STREAM_END depends on.
    std::string packed(deflateBound(&z, zeros.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Drops the unused tail, so that packed.size() is the true compressed size for the header. The
    // only false field that matters here is then the declared 1000 bytes.
    packed.resize(z.total_out);
    deflateEnd(&z);
    const std::string archive =
        local_header("bomb", 0, 8, 0, static_cast<uint32_t>(packed.size()), 1000) + packed;
    unzipping_channel reader(new string_source(archive));
    // The entry itself must open: the header looks normal, and the excess shows only once data is
    // read.
    ASSERT_NE(reader.get_next_entry(), nullptr);
    std::vector<unsigned char> buf(1 << 16);
    long long total = 0;
    int n = 0;
    // Only a negative return ends the loop, so total holds all that was delivered before the
    // error.
    while ((n = reader.read(buf.data(), static_cast<int>(buf.size()))) >= 0)
        total += n;
    EXPECT_EQ(reader.get_error(), CHANNEL_READ_ERROR);
    // The bound is one buffer, 65536 bytes, rather than exactly 1000; full inflation would give
    // 67108864.
    EXPECT_LE(total, 1 << 16);
}

}  // namespace
