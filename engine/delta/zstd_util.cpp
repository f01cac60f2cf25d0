#include "engine/delta/zstd_util.h"

#include <algorithm>
#include <new>

namespace fsdelta {

int window_log_for(uint64_t size) {
    int log = min_window_log;
    while (log < max_window_log && (uint64_t{1} << log) < size)
        ++log;
    return log;
}

bool compress_section(const std::string& in, int level, int workers, std::string& out,
                      std::string& detail) {
    cctx_ptr cctx(ZSTD_createCCtx());
    if (!cctx) {
        detail = "no memory for the compressor";
        return false;
    }
    ZSTD_CCtx* c = cctx.get();
    const int window = std::min(section_window_log, window_log_for(in.size()));
    size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    if (!ZSTD_isError(rc) && workers > 0 && in.size() > (size_t{4} << 20)) {
        // A build without threads refuses: the section is then made on
        // this thread.
        ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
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
    rc = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(rc)) {
        detail = ZSTD_getErrorName(rc);
        return false;
    }
    out.resize(rc);
    return true;
}

}  // namespace fsdelta
