// Little-endian field access and the record layouts of the package archive
// (shared by the archive reader and writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zip_format {

constexpr uint32_t local_signature = 0x04034b50;
constexpr uint32_t central_signature = 0x02014b50;
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t zip64_end_signature = 0x06064b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint32_t descriptor_signature = 0x08074b50;
constexpr uint32_t digital_signature = 0x05054b50;

constexpr size_t local_header_size = 30;
constexpr size_t central_header_size = 46;
constexpr size_t end_record_size = 22;
constexpr size_t zip64_end_record_size = 56;
constexpr size_t zip64_locator_size = 20;
constexpr size_t descriptor_size = 16;

constexpr int flag_encrypted = 0x0001;
constexpr int flag_descriptor = 0x0008;
constexpr int flag_utf8 = 0x0800;

// Extra field of a delta entry: 4 bytes, the CRC-32 of the complete file
// that the delta rebuilds (the entry's own data has its own CRC-32).
constexpr uint16_t delta_crc_extra_id = 0x6664;
// Extra field with 64-bit sizes.
constexpr uint16_t zip64_extra_id = 0x0001;

inline uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const unsigned char* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

inline void put16(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
inline void put32(std::vector<unsigned char>& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
inline void put64(std::vector<unsigned char>& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}
inline void put_bytes(std::vector<unsigned char>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Finds the extra field `id` in `extra`; on success `data` and `size` point
// at its payload.  Malformed extra data (a field running past the end) is
// ignored from that point on.
inline bool find_extra(const std::string& extra, uint16_t id, const unsigned char*& data,
                       size_t& size) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        const uint16_t field = get16(p + at);
        const size_t len = get16(p + at + 2);
        if (at + 4 + len > extra.size())
            return false;
        if (field == id) {
            data = p + at + 4;
            size = len;
            return true;
        }
        at += 4 + len;
    }
    return false;
}

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
inline bool is_utf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace zip_format
