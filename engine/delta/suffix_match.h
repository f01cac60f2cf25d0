// The matching step of a matched delta: a suffix array of the base
// (libdivsufsort) and a scan of the version for long approximate matches,
// in the manner of bsdiff.  Each match becomes one control record, the
// byte-wise differences of its bytes from the base (kept sparse: the runs
// of equal bytes and the differing bytes) and the version bytes between
// matches (delta_format.h describes the records).
//
// The version is scanned in segments of scan_segment bytes, each on its own
// thread when there are several: the output depends on the input only, not
// on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fsdelta {

constexpr size_t scan_segment = size_t{1} << 20;

// One record before it is written: `add` bytes of the version made from the
// base at `base_pos`, then `copy` bytes taken as they are.
struct match_record {
    int64_t base_pos = 0;
    int64_t add = 0;
    int64_t copy = 0;
};

struct match_streams {
    std::string control;  // records: zigzag seek, add length, copy length
    std::string gaps;     // varints: runs of added bytes equal to the base's
    std::string values;   // the differing added bytes: version - base, never 0
    std::string extra;    // version bytes copied as they are
};

// The gaps and values of `streams` interleaved: g0, v1, g1, ... vk, gk.
std::string interleave(const match_streams& streams);

// Fills `out` for turning `base` (n bytes) into `version` (m bytes), using
// up to `threads` threads.  The base must be below 2 GiB (the suffix array
// holds 32-bit positions).  False when memory for the index cannot be had.
// Every record writes at least one byte.
bool build_match_streams(const uint8_t* base, size_t n, const uint8_t* version, size_t m,
                         int threads, match_streams& out);

}  // namespace fsdelta
