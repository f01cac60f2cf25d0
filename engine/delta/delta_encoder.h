// Building a delta in memory or into a sink (the format: delta_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/delta/delta_io.h"

namespace fsdelta {

struct encode_options {
    // zstd level of the sections of a matched delta.
    int level = 19;
    // zstd level of the frames of a prefixed delta (large files: speed
    // matters more there).
    int prefixed_level = 12;
    // Result bytes per frame of a prefixed delta.
    uint32_t segment_size = 64u << 20;
    // Threads a delta build may use: 0 as many as the machine has, up to 8.
    int threads = 0;
};

// Produces the version bytes of a prefixed delta in order.
class version_source {
  public:
    virtual ~version_source() = default;
    // Up to `n` bytes: the count (0 at the end) or -1 on error.
    virtual long long read(void* buffer, size_t n) = 0;
};

class memory_version : public version_source {
  public:
    memory_version(const void* data, size_t size)
        : _data(static_cast<const unsigned char*>(data)), _size(size) {}
    long long read(void* buffer, size_t n) override;

  private:
    const unsigned char* _data;
    size_t _size;
    size_t _at = 0;
};

// A matched delta of `version` against `base` (both in memory; the base
// below 2 GiB).  DELTA_OK, or the error with `detail`.
long encode_matched(const uint8_t* base, size_t base_size, const uint8_t* version,
                    size_t version_size, const encode_options& options, byte_sink& out,
                    std::string& detail);

// A prefixed delta: the base in memory, the version read from `version`
// (exactly `version_size` bytes), one frame per segment.  The header is
// written first with its sizes and rewritten at the end (write_at).
long encode_prefixed(const uint8_t* base, size_t base_size, uint32_t base_crc,
                     version_source& version, uint64_t version_size, const encode_options& options,
                     byte_sink& out, std::string& detail);

// The window log a prefixed frame needs to reach the start of the base from
// the end of a segment (at least the zstd minimum, at most its maximum).
int prefixed_window_log(uint64_t base_size, uint64_t segment_size);

}  // namespace fsdelta
