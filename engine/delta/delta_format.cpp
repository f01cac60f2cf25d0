#include "engine/delta/delta_format.h"

#include <cstring>

#include "engine/archive/crc.h"

namespace fsdelta {

namespace {

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

constexpr size_t crc_offset = header_size - 4;

}  // namespace

const char* error_text(long code) {
    switch (code) {
        case DELTA_OK:
            return "no error";
        case DELTA_BASE_UNREADABLE:
            return "the base file cannot be read";
        case DELTA_VERSION_UNREADABLE:
            return "the version file cannot be read";
        case DELTA_INPUT_UNREADABLE:
            return "the delta file cannot be read";
        case DELTA_OUTPUT_FAILED:
            return "the output file cannot be written";
        case DELTA_NOT_A_DELTA:
            return "the file is not a delta";
        case DELTA_UNSUPPORTED:
            return "the delta's format is not supported";
        case DELTA_TRUNCATED:
            return "the delta is truncated";
        case DELTA_CORRUPT:
            return "the delta is damaged";
        case DELTA_BASE_SIZE_MISMATCH:
            return "the base file is not the size the delta was made against";
        case DELTA_BASE_CRC_MISMATCH:
            return "the base file is not the one the delta was made against";
        case DELTA_RESULT_CRC_MISMATCH:
            return "the rebuilt file does not have the CRC the delta records";
        case DELTA_TOO_LARGE:
            return "the file is larger than allowed";
        case DELTA_NO_MEMORY:
            return "not enough memory";
        case DELTA_COMPRESSION_FAILED:
            return "compression failed";
        case DELTA_UNEXPECTED_SIZE:
            return "the rebuilt file would not have the expected size";
        default:
            return "delta error";
    }
}

bool header::total_size(uint64_t& total) const {
    uint64_t t = header_size;
    for (uint64_t s : sections) {
        if (s > UINT64_MAX - t)
            return false;
        t += s;
    }
    total = t;
    return true;
}

void write_header(const header& h, unsigned char out[header_size]) {
    std::memset(out, 0, header_size);
    std::memcpy(out, magic, sizeof magic);
    put16(out + 8, h.version);
    put16(out + 10, static_cast<uint16_t>(h.method));
    put32(out + 12, h.segment_size);
    put64(out + 16, h.base_size);
    put64(out + 24, h.result_size);
    put32(out + 32, h.base_crc);
    put32(out + 36, h.result_crc);
    for (int i = 0; i < 3; ++i)
        put64(out + 40 + 8 * i, h.sections[i]);
    put32(out + crc_offset, crc32_update(crc32_initial, out, crc_offset));
}

long read_header(const unsigned char* in, size_t size, header& h, std::string& detail) {
    if (size < sizeof magic) {
        detail = "shorter than a delta header";
        return DELTA_TRUNCATED;
    }
    if (std::memcmp(in, magic, sizeof magic) != 0) {
        detail = "no delta header";
        return DELTA_NOT_A_DELTA;
    }
    if (size < header_size) {
        detail = "the header is cut short";
        return DELTA_TRUNCATED;
    }
    if (get32(in + crc_offset) != crc32_update(crc32_initial, in, crc_offset)) {
        detail = "the header's check value is wrong";
        return DELTA_CORRUPT;
    }
    h.version = get16(in + 8);
    if (h.version != format_version) {
        detail = "format version " + std::to_string(h.version);
        return DELTA_UNSUPPORTED;
    }
    const uint16_t method = get16(in + 10);
    if (method != static_cast<uint16_t>(delta_method::matched) &&
        method != static_cast<uint16_t>(delta_method::prefixed)) {
        detail = "method " + std::to_string(method);
        return DELTA_UNSUPPORTED;
    }
    h.method = static_cast<delta_method>(method);
    h.segment_size = get32(in + 12);
    h.base_size = get64(in + 16);
    h.result_size = get64(in + 24);
    h.base_crc = get32(in + 32);
    h.result_crc = get32(in + 36);
    for (int i = 0; i < 3; ++i)
        h.sections[i] = get64(in + 40 + 8 * i);
    if (get32(in + 64) != 0) {
        detail = "reserved field is set";
        return DELTA_UNSUPPORTED;
    }
    if (h.method == delta_method::prefixed) {
        if (h.segment_size == 0 || h.segment_size > max_segment_size) {
            detail = "segment size " + std::to_string(h.segment_size);
            return DELTA_CORRUPT;
        }
        if (h.sections[1] != 0 || h.sections[2] != 0) {
            detail = "unused sections are not empty";
            return DELTA_CORRUPT;
        }
    } else if (h.segment_size != 0) {
        detail = "segment size set for a matched delta";
        return DELTA_CORRUPT;
    }
    uint64_t total = 0;
    if (!h.total_size(total)) {
        detail = "section lengths overflow";
        return DELTA_CORRUPT;
    }
    return DELTA_OK;
}

void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

}  // namespace fsdelta
