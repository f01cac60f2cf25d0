// The archive reader inflates small deflated entries ahead on a thread of
// its own: what it delivers, where it stands and what it refuses must be
// what it delivers inflating each entry itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive/inflate_ahead.h"
#include "engine/archive/unzipping_channel.h"
#include "tests/support/archive_helpers.h"

namespace {

// Many small entries of every kind the package writer makes, one entry too
// large to be inflated ahead among them, and small ones after it.
std::vector<test_entry> mixed_entries() {
    std::vector<test_entry> entries;
    entries.push_back({"dir/", "", 0});
    for (unsigned i = 0; i < 240; ++i) {
        const size_t size = (i * 7919u) % 30000u;
        const bool text = i % 5 != 0;
        entries.push_back(
            {"f" + std::to_string(i), sample_data(size, text, i + 1), i % 7 == 3 ? 0 : 8});
        if (i == 120)
            entries.push_back(
                {"big", sample_data(inflate_ahead::max_entry_size + 4096, true, 99), 8});
    }
    entries.push_back({"empty", "", 8});
    return entries;
}

// Reads every entry; `bytes_read` gets the reader's count after each one.
read_back read_counting(const std::string& archive, int max_read, std::vector<long>& bytes_read) {
    string_source source(archive, max_read);
    source.inhibit(1);
    unzipping_channel reader(&source);
    read_back out;
    std::vector<unsigned char> buffer(4096);
    while (zip_entry* e = reader.get_next_entry()) {
        test_entry t{e->get_name().to_mbcs(), "", e->get_method()};
        int n;
        while ((n = reader.read(buffer.data(), static_cast<int>(buffer.size()))) >= 0)
            t.data.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        if (reader.get_error() != 0)
            break;
        out.entries.push_back(std::move(t));
        out.headers.push_back(*reader.get_current_entry());
        bytes_read.push_back(reader.get_bytes_read());
    }
    out.error = reader.get_error();
    out.reached_end = reader.get_error() == 0 ? 1 : 0;
    return out;
}

TEST(inflate_ahead, entries_come_back_whole_in_order_from_any_piece_size) {
    const std::vector<test_entry> entries = mixed_entries();
    const std::string archive = make_archive(entries);
    for (int max_read : {0, 977, 70001}) {
        SCOPED_TRACE(max_read);
        std::vector<long> counts;
        const read_back got = read_counting(archive, max_read, counts);
        ASSERT_EQ(got.error, 0);
        ASSERT_EQ(got.entries.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(got.entries[i].name, entries[i].name);
            EXPECT_TRUE(got.entries[i].data == entries[i].data) << entries[i].name;
            // After an entry the count is the next entry's header.
            if (i + 1 < entries.size()) {
                EXPECT_EQ(counts[i], got.headers[i + 1].get_header_offset()) << entries[i].name;
            }
        }
    }
}

// Flips one byte of the archive.
std::string damaged(std::string archive, long long at) {
    archive[static_cast<size_t>(at)] = static_cast<char>(archive[static_cast<size_t>(at)] ^ 0x20);
    return archive;
}

TEST(inflate_ahead, a_damaged_entry_fails_where_it_stands) {
    const std::vector<test_entry> entries = mixed_entries();
    const std::string archive = make_archive(entries);
    std::vector<long> counts;
    const read_back clean = read_counting(archive, 0, counts);
    ASSERT_EQ(clean.error, 0);
    // Entries far enough on to be inflated ahead: deflated data, and the
    // CRC-32 in the descriptor after it.
    const size_t k = 150;
    ASSERT_EQ(clean.headers[k].get_method(), 8);
    const long long data = clean.headers[k].get_data_offset();
    const long long compressed = clean.headers[k].get_compressed_size();
    for (long long at : {data + compressed / 2, data + compressed + 4}) {
        SCOPED_TRACE(at);
        const read_back got = read_counting(damaged(archive, at), 0, counts);
        EXPECT_EQ(got.error, CHANNEL_READ_ERROR);
        ASSERT_EQ(got.entries.size(), k);
        for (size_t i = 0; i < k; ++i)
            EXPECT_TRUE(got.entries[i].data == entries[i].data) << entries[i].name;
    }
}

TEST(inflate_ahead, a_bound_on_an_entry_holds_for_one_inflated_ahead) {
    const std::vector<test_entry> entries = mixed_entries();
    string_source source(make_archive(entries));
    source.inhibit(1);
    unzipping_channel reader(&source);
    std::vector<unsigned char> buffer(4096);
    for (size_t i = 0; i < 60; ++i)
        ASSERT_NE(reader.get_next_entry(), nullptr);
    zip_entry* e = reader.get_next_entry();
    ASSERT_NE(e, nullptr);
    ASSERT_GT(e->get_size(), 1000);
    reader.set_entry_limit(1000);
    size_t delivered = 0;
    int n;
    while ((n = reader.read(buffer.data(), static_cast<int>(buffer.size()))) >= 0)
        delivered += static_cast<size_t>(n);
    EXPECT_EQ(reader.get_error(), CHANNEL_READ_ERROR);
    EXPECT_LE(delivered, 1001u);
}

// The helper on its own: it prepares exactly the small deflated entries
// whose bytes it was given, and nothing it was not given.
TEST(inflate_ahead, prepares_the_small_deflated_entries_it_has_the_bytes_of) {
    const std::vector<test_entry> entries = mixed_entries();
    const std::string archive = make_archive(entries);
    std::vector<long> counts;
    const read_back clean = read_counting(archive, 0, counts);
    ASSERT_EQ(clean.error, 0);
    inflate_ahead ahead;
    ASSERT_TRUE(ahead.usable());
    // Only the bytes up to entry 30's descriptor.
    const size_t last = 30;
    const long long cut = counts[last];
    ahead.at_header(0, reinterpret_cast<const unsigned char*>(archive.data()),
                    static_cast<size_t>(cut));
    for (size_t i = 0; i <= last + 1; ++i) {
        SCOPED_TRACE(entries[i].name);
        inflate_ahead::prepared p;
        const bool small_deflated = entries[i].method == 8;
        const bool taken = ahead.take(clean.headers[i].get_header_offset(), p);
        EXPECT_EQ(taken, small_deflated && i <= last);
        if (taken) {
            EXPECT_EQ(p.data_offset, clean.headers[i].get_data_offset());
            EXPECT_EQ(static_cast<long long>(p.compressed), clean.headers[i].get_compressed_size());
            EXPECT_TRUE(std::string(p.data.begin(), p.data.end()) == entries[i].data);
        }
    }
}

}  // namespace
