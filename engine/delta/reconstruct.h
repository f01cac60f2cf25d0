// Reconstruct: rebuilds a file from its base and a delta made by
// HPCPDeltaAlgo.
//
// Before anything is written it checks the delta's header and size, the
// base's size and CRC-32, and the result's size against the limits.  The
// result is written to a new temporary file beside the target ("nf"
// prefix) and renamed onto the target only when its size and CRC-32 are
// right: a failed reconstruction leaves no partly written target and no
// temporary file.  The base is read into memory whole (a matched delta is
// made only of bases up to the match limit; a prefixed one needs the base
// as its prefix); the result is streamed through a 1 MiB buffer.
//
// Every file is read and written through env.
#pragma once

#include <cstdint>
#include <string>

#include "engine/strings/pathname.h"

class Reconstruct {
  public:
    static constexpr uint64_t default_max_result = uint64_t{16} << 30;

    Reconstruct();
    ~Reconstruct();
    Reconstruct(const Reconstruct&) = delete;
    Reconstruct& operator=(const Reconstruct&) = delete;

    // Rebuilds `target` from `base` and `delta`.  The size of the rebuilt
    // file (INT_MAX when larger), or -1 on failure (get_error).
    int delta_reconstruction(const pathname& base, const pathname& target, const pathname& delta);
    // The last error's code (0: none) and, in `text`, what happened (at most
    // 128 characters).
    long get_error(std::string& text) const;
    void deinit();

    // The size the result must have (the caller knows it from the object
    // being installed); negative: any size up to the maximum.
    void set_expected_size(long long size) { _expected = size; }
    // The largest result accepted at all.
    void set_max_result(uint64_t bytes) { _max_result = bytes; }

  private:
    int fail(long code, const std::string& text);

    long long _expected = -1;
    uint64_t _max_result = default_max_result;
    long _error = 0;
    std::string _text;
};
