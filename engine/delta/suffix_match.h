// The matching step of a matched delta: a suffix array of the base
// (libdivsufsort) and a scan of the version for long approximate matches,
// in the manner of bsdiff.  Each match becomes one control record, its
// byte-wise differences from the base and the version bytes between
// matches (delta_format.h describes the records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fsdelta {

struct match_streams {
    std::string control;     // records: zigzag seek, add length, copy length
    std::string difference;  // version - base for every added byte
    std::string extra;       // version bytes copied as they are
};

// Fills `out` for turning `base` (n bytes) into `version` (m bytes).  The
// base must be below 2 GiB (the suffix array holds 32-bit positions).
// False when memory for the index cannot be had.  Every record writes at
// least one byte.
bool build_match_streams(const uint8_t* base, size_t n, const uint8_t* version, size_t m,
                         match_streams& out);

}  // namespace fsdelta
