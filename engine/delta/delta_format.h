// The delta file format: what a delta made by HPCPDeltaAlgo holds and how
// Reconstruct reads it back.
//
// A delta is a fixed header of header_size bytes followed by its sections.
// All numbers are little-endian.
//
//   offset  size  field
//        0     8  magic "FSDDELTA"
//        8     2  format version (1)
//       10     2  method (delta_method)
//       12     4  segment size (prefixed: the most result bytes one frame
//                 holds; matched: 0)
//       16     8  base size
//       24     8  result size
//       32     4  CRC-32 of the base
//       36     4  CRC-32 of the result
//       40    24  three section lengths (matched: control, difference and
//                 extra sections; prefixed: the frames, 0, 0)
//       64     4  reserved, 0
//       68     4  CRC-32 of bytes 0 to 67
//
// The file is exactly the header followed by the sections, nothing more.
//
// Method matched: built from suffix-array matches against the base.  Each
// section is one zstd frame.  The control section is a sequence of records,
// three varints each: a signed base seek S (zigzag), an add length A and a
// copy length C.  A record moves the base position by S, writes A bytes that
// are the sum (mod 256) of the A base bytes from there and the next A bytes
// of the difference section, advancing the base position by A, then writes
// the next C bytes of the extra section.  The base position starts at 0 and
// must stay within the base; every record writes at least one byte; the
// result ends exactly when the three sections do.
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

constexpr char magic[8] = {'F', 'S', 'D', 'D', 'E', 'L', 'T', 'A'};
constexpr uint16_t format_version = 1;
constexpr size_t header_size = 72;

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
    uint16_t version = format_version;
    delta_method method = delta_method::matched;
    uint32_t segment_size = 0;
    uint64_t base_size = 0;
    uint64_t result_size = 0;
    uint32_t base_crc = 0;
    uint32_t result_crc = 0;
    uint64_t sections[3] = {0, 0, 0};

    // Header plus sections: what the file's size must be.  False when the
    // sum overflows.
    bool total_size(uint64_t& total) const;
};

void write_header(const header& h, unsigned char out[header_size]);
// Parses and checks a header: the magic, the version, the method, the
// header's own CRC and the segment size.  DELTA_OK or the error; `detail`
// says what is wrong.
long read_header(const unsigned char* in, size_t size, header& h, std::string& detail);

// Unsigned LEB128 varints and zigzag for the control records.
void put_varint(std::string& out, uint64_t v);
inline uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace fsdelta
