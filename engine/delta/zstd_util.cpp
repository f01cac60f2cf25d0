/*
 * Compresses whole strings into single zstd frames. compress_section fills in the options and
 * hands over to compress_frame, which sets up a fresh context, sizes the output for the worst case
 * and then compresses in one call or as a stream, depending on whether the frame records its
 * content size. Failures return false with a reason in `detail`.
 */
#include "engine/delta/zstd_util.h"

#include <algorithm>
#include <new>

namespace fsdelta {

// Counts up until the window covers `size`: 1024 gives 10, 1025 gives 11. Zero also gives 10, and
// sizes above 2 GiB stay at 31.
int window_log_for(uint64_t size) {
    int log = min_window_log;
    while (log < max_window_log && (uint64_t{1} << log) < size)
        ++log;
    return log;
}

bool compress_frame(const std::string& in, const frame_options& options, std::string& out,
                    std::string& detail) {
    cctx_ptr cctx(ZSTD_createCCtx());
    if (!cctx) {
        detail = "no memory for the compressor";
        return false;
    }
    ZSTD_CCtx* c = cctx.get();
    const int window = options.window_log != 0
                           ? options.window_log
                           : std::min(section_window_log, window_log_for(in.size()));
    size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
    // The result of setting the workers is kept out of rc, so a refusal does not fail the frame.
    if (!ZSTD_isError(rc) && options.workers > 0 && in.size() > (size_t{4} << 20)) {
        // A build without threads refuses: the frame is then made on this
        // thread.
        ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, options.workers);
    }
    if (ZSTD_isError(rc)) {
        detail = ZSTD_getErrorName(rc);
        return false;
    }
    try {
        out.resize(ZSTD_compressBound(in.size()));
    } catch (const std::bad_alloc&) {
        detail = "no memory for a compressed section";
        return false;
    }
    if (options.content_size) {
        rc = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
        if (ZSTD_isError(rc)) {
            detail = ZSTD_getErrorName(rc);
            return false;
        }
        out.resize(rc);
        return true;
    }
    // Fed as a stream, the frame does not know its size and keeps the
    // window it was given.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // The first call must not be ZSTD_e_end: zstd would then take the input size as known and
    // could shrink the window to it.
    rc = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
    // Zero means the frame is complete; a full output with a positive result means bytes are still
    // waiting, which fails below.
    while (!ZSTD_isError(rc)) {
        rc = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
        if (rc == 0 || ob.pos == ob.size)
            break;
    }
    if (ZSTD_isError(rc) || rc != 0) {
        detail = ZSTD_isError(rc) ? ZSTD_getErrorName(rc) : "the frame does not fit";
        return false;
    }
    out.resize(ob.pos);
    return true;
}

bool compress_section(const std::string& in, int level, int workers, std::string& out,
                      std::string& detail) {
    frame_options options;
    options.level = level;
    options.workers = workers;
    return compress_frame(in, options, out, detail);
}

}  // namespace fsdelta
