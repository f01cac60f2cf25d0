// The delta file format: what a delta made by HPCPDeltaAlgo holds and how
// Reconstruct reads it back.
//
// A delta is a header followed by its sections.  Numbers are varints
// (unsigned LEB128; a prefixed delta writes its frames' length padded to ten
// bytes, so that it can be rewritten in place) or little-endian CRC-32s.
//
//   magic "FSDD" (4 bytes), format version (1 byte, 1), method (1 byte,
//   delta_method), flags (1 byte: bit i for i < 4, section i is stored as
//   it is rather than as a zstd frame; bit 4, the differences of a matched
//   delta are interleaved; other bits 0), base size, result size, segment
//   size (prefixed: the most result bytes one frame holds; matched: 0),
//   CRC-32 of the base, CRC-32 of the result, four section lengths
//   (matched: control, gaps, values, extra; prefixed: the frames, 0, 0, 0),
//   CRC-32 of every header byte before it.
//
// The file is exactly the header followed by the sections, nothing more.
//
// Method matched: built from suffix-array matches against the base.  Each
// section is one zstd frame, or its bytes as they are.  The control section is a sequence of
// records, three varints each: a signed base seek S (zigzag), an add length A and a copy length C.
// A record moves the base position by S, writes A "added" bytes: the A base bytes from there, each
// plus (mod 256) its difference, advancing the base position by A; then it writes the next C bytes
// of the extra section.  The differences of all added bytes, in order, are kept sparse: the gaps
// section holds varints g0, g1, ... gk and the values section the non-zero bytes v1 ... vk, for the
// differences g0 zeros, v1, g1 zeros, v2, ... vk, gk zeros.  Interleaved, the gaps section holds
// g0, v1, g1, v2, ... vk, gk and the values section is empty.  The base position starts at 0 and
// must stay within the base; every record writes at least one byte; the result ends exactly when
// the four sections do.
//
// Method prefixed: for files too large to index.  The frames section is a
// sequence of zstd frames, each compressed with the whole base as its prefix
// (long-distance matching), each holding at most the segment size of result
// bytes, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fsdelta {

constexpr char magic[4] = {'F', 'S', 'D', 'D'};
constexpr uint8_t format_version = 1;
constexpr int section_count = 4;
// The longest header: every number at its widest.
constexpr size_t max_header_size = 4 + 3 + 3 * 10 + 8 + section_count * 10 + 4;
// Flags.
constexpr uint8_t flag_interleaved = 0x10;
constexpr uint8_t known_flags = 0x1f;

enum class delta_method : uint16_t {
    matched = 1,
    prefixed = 2,
};

// The largest segment a prefixed delta may declare: a frame's window is the
// base plus one segment, so this bounds what a decoder allocates beyond the
// base.
constexpr uint32_t max_segment_size = 256u << 20;

// Error codes of the delta services (get_error of HPCPDeltaAlgo and
// Reconstruct).  0 is no error.
enum delta_error : long {
    DELTA_OK = 0,
    DELTA_BASE_UNREADABLE = 1,       // the base file cannot be read
    DELTA_VERSION_UNREADABLE = 2,    // the version file cannot be read
    DELTA_INPUT_UNREADABLE = 3,      // the delta file cannot be read
    DELTA_OUTPUT_FAILED = 4,         // the delta or the result cannot be written
    DELTA_NOT_A_DELTA = 5,           // no delta header (wrong magic)
    DELTA_UNSUPPORTED = 6,           // a format version or method this build does not know
    DELTA_TRUNCATED = 7,             // the delta ends early
    DELTA_CORRUPT = 8,               // the delta's content is inconsistent
    DELTA_BASE_SIZE_MISMATCH = 9,    // the base is not the size the delta was made against
    DELTA_BASE_CRC_MISMATCH = 10,    // the base is not the file the delta was made against
    DELTA_RESULT_CRC_MISMATCH = 11,  // the rebuilt file is not the one the delta describes
    DELTA_TOO_LARGE = 12,            // the result is larger than allowed
    DELTA_NO_MEMORY = 13,            // memory for the base or the index cannot be had
    DELTA_COMPRESSION_FAILED = 14,   // the compressor reported an error
    DELTA_UNEXPECTED_SIZE = 15,      // the result is not the size the caller expects
};

// What an error code means, in words.
const char* error_text(long code);

struct header {
    uint8_t version = format_version;
    delta_method method = delta_method::matched;
    uint8_t flags = 0;
    uint32_t segment_size = 0;
    uint64_t base_size = 0;
    uint64_t result_size = 0;
    uint32_t base_crc = 0;
    uint32_t result_crc = 0;
    uint64_t sections[section_count] = {0, 0, 0, 0};
    // The header's own length (set by write_header and read_header).
    size_t length = 0;

    bool raw(int section) const { return (flags & (1u << section)) != 0; }
    // Header plus sections: what the file's size must be.  False when the
    // sum overflows.
    bool total_size(uint64_t& total) const;
};

// The header's bytes (sets h.length).  With `padded`, the first section's
// length takes ten bytes whatever its value, so that a header written
// before that length is known can be rewritten in place.
std::string write_header(header& h, bool padded = false);
// Parses and checks a header at the start of `in`: the magic, the version,
// the method, the flags, the header's own CRC and the segment size.
// DELTA_OK or the error; `detail` says what is wrong.
long read_header(const unsigned char* in, size_t size, header& h, std::string& detail);

// Unsigned LEB128 varints and zigzag for the control records.
void put_varint(std::string& out, uint64_t v);
// Reads a varint of at most ten bytes at in[at], moving `at`.  False when
// the bytes end first or the value does not fit 64 bits.
bool get_varint(const unsigned char* in, size_t size, size_t& at, uint64_t& v);
inline uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace fsdelta
