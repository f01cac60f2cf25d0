// The engine's CRC-32 helper: known check values, continuation across pieces,
// and buffers longer than zlib's 32-bit length.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/archive/crc.h"

namespace {

uint32_t crc_of(const std::string& s) {
    return crc32_update(crc32_initial, s.data(), s.size());
}

TEST(Crc32Update, KnownValues) {
    struct known {
        const char* text;
        uint32_t crc;
    };
    const known cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const known& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crc_of(c.text), c.crc);
    }
    // High bytes are taken as unsigned.
    EXPECT_EQ(crc_of(std::string(1, '\xff')), 0xFF000000u);
    EXPECT_EQ(crc_of(std::string(4, '\0')), 0x2144DF1Cu);
}

TEST(Crc32Update, NoBytesLeaveTheValueAlone) {
    EXPECT_EQ(crc32_update(crc32_initial, nullptr, 0), crc32_initial);
    EXPECT_EQ(crc32_update(0xCBF43926u, nullptr, 0), 0xCBF43926u);
    const char byte = 'x';
    EXPECT_EQ(crc32_update(0x12345678u, &byte, 0), 0x12345678u);
}

TEST(Crc32Update, PiecesGiveTheValueOfTheWhole) {
    // Every split of the check string.
    const std::string digits = "123456789";
    for (size_t cut = 0; cut <= digits.size(); ++cut) {
        SCOPED_TRACE(cut);
        uint32_t crc = crc32_update(crc32_initial, digits.data(), cut);
        crc = crc32_update(crc, digits.data() + cut, digits.size() - cut);
        EXPECT_EQ(crc, 0xCBF43926u);
    }

    // Random pieces of a larger buffer, one byte at a time included, against
    // zlib over the whole.
    std::vector<unsigned char> data(200000);
    std::mt19937 gen(11);
    for (unsigned char& b : data)
        b = static_cast<unsigned char>(gen());
    const auto whole =
        static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(crc32_update(crc32_initial, data.data(), data.size()), whole);
    uint32_t crc = crc32_initial;
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(gen() % 7000, data.size() - at);
        crc = crc32_update(crc, data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(crc, whole);
}

// Zero bytes are all a mapping of anonymous pages holds, so a buffer past
// 4 GiB costs address space only.  Its CRC is built from zlib's combination
// of the CRCs of halves.
TEST(Crc32Update, BuffersBeyondThirtyTwoBitLengths) {
    const size_t size = (size_t{1} << 32) + 3;
    void* map =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "cannot map " << size << " bytes: " << std::strerror(errno);

    const unsigned char zeros[3] = {};
    uLong expected = ::crc32(0L, zeros, 1);  // the CRC of 1 zero byte
    for (int doubled = 0; doubled < 32; ++doubled)
        expected = ::crc32_combine(expected, expected, static_cast<z_off_t>(size_t{1} << doubled));
    expected = ::crc32_combine(expected, ::crc32(0L, zeros, 3), 3);

    const uint32_t got = crc32_update(crc32_initial, map, size);
    ::munmap(map, size);
    EXPECT_EQ(got, static_cast<uint32_t>(expected));
}

}  // namespace
