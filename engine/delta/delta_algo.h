// HPCPDeltaAlgo: makes the delta of a version file against a base file
// (engine/delta/delta_format.h describes what it writes).
//
// Files up to the match limit (both the base and the version) are matched
// through a suffix array of the base, in memory: that takes about
// 5 * base + 3 * version bytes while it runs, so the limit (256 MiB each by
// default) bounds the memory of a delta build to about 2 GiB.  A larger
// file is compressed with zstd's long-distance matching and the whole base
// as its prefix, one frame per segment of the version: memory about the
// base plus twice a segment plus the compressor's tables.
//
// Every file is read and written through env.
#pragma once

#include <cstdint>
#include <string>

#include "engine/delta/delta_encoder.h"
#include "engine/strings/pathname.h"

class HPCPDeltaAlgo {
  public:
    static constexpr uint64_t default_match_limit = uint64_t{256} << 20;
    // A base above this is refused: it would have to be held in memory.
    static constexpr uint64_t max_base_size = uint64_t{4} << 30;

    HPCPDeltaAlgo();
    ~HPCPDeltaAlgo();
    HPCPDeltaAlgo(const HPCPDeltaAlgo&) = delete;
    HPCPDeltaAlgo& operator=(const HPCPDeltaAlgo&) = delete;

    // Writes the delta that turns `base` into `version` to `delta` (created
    // or emptied).  0 on success, otherwise the error code (get_error).
    // Both files may be empty.
    int delta_compression(const pathname& base, const pathname& version, const pathname& delta);
    // The last error's code (0: none) and, in `text`, what happened (at most
    // 128 characters).
    long get_error(std::string& text) const;
    // Forgets the last error.
    void deinit();

    // Above this size (of the base or of the version) the long-distance
    // method is used.  The default is default_match_limit, or what
    // set_default_match_limit set for the process.
    void set_match_limit(uint64_t bytes) { _match_limit = bytes; }
    uint64_t get_match_limit() const { return _match_limit; }
    static void set_default_match_limit(uint64_t bytes);
    static uint64_t get_default_match_limit();
    // Compression levels, segment size and threads.
    void set_options(const fsdelta::encode_options& options) { _options = options; }
    const fsdelta::encode_options& get_options() const { return _options; }
    // The method of the last delta made: 1 matched, 2 prefixed, 0 none.
    int get_method() const { return _method; }

  private:
    int fail(long code, const std::string& text);

    uint64_t _match_limit;
    fsdelta::encode_options _options;
    long _error = 0;
    std::string _text;
    int _method = 0;
};
