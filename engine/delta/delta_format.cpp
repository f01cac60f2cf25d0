/*
 * Writes and parses the header in front of a delta's sections. The header is the magic, three
 * single bytes, variable-length numbers, two CRCs, the section lengths and a closing CRC over all
 * bytes before it. Writer and reader must keep the same field order, and both set the header's
 * length, which is where the sections begin. The reader first parses everything within bounds,
 * then compares the closing CRC, and only then judges version, method, flags and the rules that
 * tie fields together. The same code also turns error codes into texts.
 */
#include "engine/delta/delta_format.h"

#include <cstring>

#include "engine/archive/crc.h"

namespace fsdelta {

namespace {

// Stores the lowest byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Inverse of put32: starts at the highest byte, p[3], and shifts it up as the lower ones follow.
uint32_t get32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Returns string literals, so the caller never frees them. A code without a case here gets the
// general text instead of a null pointer.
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

// Adds the header's length and all section lengths. It uses length, so write_header or read_header
// must have set that first. On overflow it returns false and leaves total untouched.
bool header::total_size(uint64_t& total) const {
    uint64_t t = length;
    for (uint64_t s : sections) {
        // Tests before adding, since an unsigned sum would wrap silently. With t at 40, the
        // largest section that still fits is UINT64_MAX - 40.
        if (s > UINT64_MAX - t)
            return false;
        t += s;
    }
    total = t;
    return true;
}

// Besides returning the bytes it sets h.length, which is why h is not const. With padded set, the
// length of section 0 takes ten bytes whatever its value, so a header rewritten with another such
// length keeps its size.
std::string write_header(header& h, bool padded) {
    std::string out(magic, sizeof magic);
    out.push_back(static_cast<char>(h.version));
    out.push_back(static_cast<char>(h.method));
    out.push_back(static_cast<char>(h.flags));
    put_varint(out, h.base_size);
    put_varint(out, h.result_size);
    put_varint(out, h.segment_size);
    unsigned char crc[8];
    put32(crc, h.base_crc);
    put32(crc + 4, h.result_crc);
    out.append(reinterpret_cast<char*>(crc), sizeof crc);
    for (int i = 0; i < section_count; ++i) {
        if (i == 0 && padded) {
            uint64_t v = h.sections[0];
            // Nine bytes carry 63 bits, each marked as continued, and the tenth carries the last
            // bit. The value 5 becomes 85, eight times 80, then 00 in hex, which get_varint reads
            // back as 5.
            for (int k = 0; k < 9; ++k) {
                out.push_back(static_cast<char>((v & 0x7f) | 0x80));
                v >>= 7;
            }
            out.push_back(static_cast<char>(v & 0x01));
        } else {
            put_varint(out, h.sections[i]);
        }
    }
    // Covers everything appended so far, so it must come after the last field. The crc buffer is
    // reused, but only its first four bytes are appended.
    put32(crc, crc32_update(crc32_initial, out.data(), out.size()));
    out.append(reinterpret_cast<char*>(crc), 4);
    h.length = out.size();
    return out;
}

// Reads seven bits per byte, lowest group first, until a byte without the high bit: AC 02 in hex
// gives 44 + 2 * 128 = 300. On failure, at has still moved past the bytes read, and v may hold a
// partial value.
bool get_varint(const unsigned char* in, size_t size, size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (at >= size)
            return false;
        const unsigned char b = in[at++];
        // The tenth byte has room for bit 63 only. A larger value would overflow 64 bits, and a
        // set continuation bit would ask for an eleventh byte; both are refused here.
        if (shift == 63 && b > 1)
            return false;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// The buffer may extend beyond the header; h.length tells where the header ends. Fields are filled
// as they are parsed, so h is meaningful only when DELTA_OK comes back.
long read_header(const unsigned char* in, size_t size, header& h, std::string& detail) {
    if (size < sizeof magic) {
        detail = "shorter than a delta header";
        return DELTA_TRUNCATED;
    }
    if (std::memcmp(in, magic, sizeof magic) != 0) {
        detail = "no delta header";
        return DELTA_NOT_A_DELTA;
    }
    size_t at = sizeof magic;
    // A number that runs past the bytes there are is a cut header; one
    // longer than ten bytes or above 64 bits is a damaged one.
    auto number = [&](uint64_t& v) -> long {
        const size_t from = at;
        if (get_varint(in, size, at, v))
            return DELTA_OK;
        // get_varint has advanced at, so reaching the end with fewer than ten bytes available
        // means the number was cut. With ten or more available, the number itself was bad.
        if (at >= size && size - from < 10) {
            detail = "the header is cut short";
            return DELTA_TRUNCATED;
        }
        detail = "a header number is too long";
        return DELTA_CORRUPT;
    };
    if (size < at + 3) {
        detail = "the header is cut short";
        return DELTA_TRUNCATED;
    }
    h.version = in[at++];
    // Kept as a plain byte until it is known to be one of the two methods; only then is it cast to
    // the enum.
    const uint8_t method = in[at++];
    h.flags = in[at++];
    uint64_t segment = 0;
    long rc = number(h.base_size);
    if (rc == DELTA_OK)
        rc = number(h.result_size);
    if (rc == DELTA_OK)
        rc = number(segment);
    if (rc != DELTA_OK)
        return rc;
    if (size < at + 8) {
        detail = "the header is cut short";
        return DELTA_TRUNCATED;
    }
    h.base_crc = get32(in + at);
    h.result_crc = get32(in + at + 4);
    at += 8;
    for (int i = 0; i < section_count && rc == DELTA_OK; ++i)
        rc = number(h.sections[i]);
    if (rc != DELTA_OK)
        return rc;
    if (size < at + 4) {
        detail = "the header is cut short";
        return DELTA_TRUNCATED;
    }
    // Checked before the version and the other values are judged, so a damaged version byte is
    // reported as damage and not as an unsupported format.
    if (get32(in + at) != crc32_update(crc32_initial, in, at)) {
        detail = "the header's check value is wrong";
        return DELTA_CORRUPT;
    }
    h.length = at + 4;
    if (h.version != format_version) {
        detail = "format version " + std::to_string(h.version);
        return DELTA_UNSUPPORTED;
    }
    if (method != static_cast<uint8_t>(delta_method::matched) &&
        method != static_cast<uint8_t>(delta_method::prefixed)) {
        detail = "method " + std::to_string(method);
        return DELTA_UNSUPPORTED;
    }
    h.method = static_cast<delta_method>(method);
    if ((h.flags & ~known_flags) != 0) {
        detail = "unknown flags " + std::to_string(h.flags);
        return DELTA_UNSUPPORTED;
    }
    // Compared while still 64 bits wide. Narrowing first would turn 2^32 + 1 into 1 and let it
    // pass.
    if (segment > max_segment_size) {
        detail = "segment size " + std::to_string(segment);
        return DELTA_CORRUPT;
    }
    h.segment_size = static_cast<uint32_t>(segment);
    // A prefixed delta has its frames in section 0 and needs a segment size, while a matched one
    // must have segment size 0. Fields the method does not use must be zero, or the header is
    // refused.
    if (h.method == delta_method::prefixed) {
        if (h.segment_size == 0) {
            detail = "segment size 0";
            return DELTA_CORRUPT;
        }
        if (h.flags != 0 || h.sections[1] != 0 || h.sections[2] != 0 || h.sections[3] != 0) {
            detail = "a prefixed delta with more than its frames";
            return DELTA_CORRUPT;
        }
    } else {
        if (h.segment_size != 0) {
            detail = "segment size set for a matched delta";
            return DELTA_CORRUPT;
        }
        if ((h.flags & flag_interleaved) != 0 && h.sections[2] != 0) {
            detail = "interleaved differences with a values section";
            return DELTA_CORRUPT;
        }
    }
    // Only the overflow check matters here; the sum is dropped, and callers can get it again from
    // total_size knowing that it fits.
    uint64_t total = 0;
    if (!h.total_size(total)) {
        detail = "section lengths overflow";
        return DELTA_CORRUPT;
    }
    return DELTA_OK;
}

// Writes the shortest form: 0 takes one byte, 300 becomes AC 02 in hex, and the largest 64-bit
// value takes ten bytes, the most get_varint accepts.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

}  // namespace fsdelta
