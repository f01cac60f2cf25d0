// Small RAII holders and helpers around zstd, shared by the delta encoder
// and decoder.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fsdelta {

struct cctx_free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct dctx_free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, cctx_free>;
using dctx_ptr = std::unique_ptr<ZSTD_DCtx, dctx_free>;

// The window of each section of a matched delta is at most this: the
// decoder refuses larger ones, so three decoders never hold more than three
// such windows.
constexpr int section_window_log = 23;

// zstd's window range on 64-bit systems (its own constants are not part of
// the stable interface).
constexpr int min_window_log = 10;
constexpr int max_window_log = 31;

// The smallest log2 that covers `size` bytes, within zstd's window range.
int window_log_for(uint64_t size);

// How compress_frame makes a frame.
struct frame_options {
    int level = 3;
    int workers = 0;  // threads besides the caller's (big inputs only)
    // 0: what the input needs, at most section_window_log.
    int window_log = 0;
    bool content_size = true;  // recorded in the frame header
};

// Compresses `in` as one frame (no checksum: the delta has CRCs of its
// own) into `out`.  False with the reason in `detail`.
bool compress_frame(const std::string& in, const frame_options& options, std::string& out,
                    std::string& detail);

// A section of a matched delta: one frame with its content size.
bool compress_section(const std::string& in, int level, int workers, std::string& out,
                      std::string& detail);

}  // namespace fsdelta
