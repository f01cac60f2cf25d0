/*
 * Builds deltas in two ways. One path holds base and version in memory, splits their match into
 * four streams, compresses these in parallel and writes a header followed by the chosen form of
 * each. The other path reads the version in order, segment by segment, and compresses each segment
 * as a zstd frame with the base as its prefix. There the header goes out before the CRC and body
 * length are known, so the sink must also accept a write at offset 0 once the frames are done.
 * Both report failure by a code and a detail text, and a failure during writing leaves a partial
 * delta in the sink.
 */
#include "engine/delta/delta_encoder.h"

#include <cstring>
#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/suffix_match.h"
#include "engine/delta/zstd_util.h"

namespace fsdelta {

// Copies at most what is left, so _at never passes _size. Once everything is consumed the count is
// 0, which callers take as the end; this source never returns -1.
long long memory_version::read(void* buffer, size_t n) {
    const size_t count = std::min(n, _size - _at);
    std::memcpy(buffer, _data + _at, count);
    _at += count;
    return static_cast<long long>(count);
}

// The sum is the farthest distance a match can span: from the last byte of a full segment back to
// the first byte of the base.
int prefixed_window_log(uint64_t base_size, uint64_t segment_size) {
    return window_log_for(base_size + segment_size);
}

namespace {

// An explicit count is taken as given, without the cap of 8. hardware_concurrency may return 0
// when the count is unknown, which becomes one thread; 16 reported threads become 8.
int thread_count(const encode_options& options) {
    if (options.threads > 0)
        return options.threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min(hw, 8u));
}

}  // namespace

long encode_matched(const uint8_t* base, size_t base_size, const uint8_t* version,
                    size_t version_size, const encode_options& options, byte_sink& out,
                    std::string& detail) {
    const int threads = thread_count(options);
    match_streams streams;
    if (!build_match_streams(base, base_size, version, version_size, threads, streams)) {
        detail = "no memory for the index of the base";
        return DELTA_NO_MEMORY;
    }
    // The sections are compressed side by side, and the differences also
    // interleaved (which compresses better where gaps and values repeat
    // together, as relocated addresses in a binary do).
    const std::string interleaved = interleave(streams);
    // One job per section plus the interleaved form, which sits in the last slot, index 4. Slots 0
    // to 3 match the section numbers in the header, so the order of the inputs is part of the
    // format.
    constexpr int jobs = section_count + 1;
    const std::string* inputs[jobs] = {&streams.control, &streams.gaps, &streams.values,
                                       &streams.extra, &interleaved};
    std::string packed[jobs];
    std::string details[jobs];
    bool ok[jobs] = {};
    // Each job writes only to its own slot of ok, packed and details, so the threads need no lock.
    // The inputs must stay unchanged until all jobs have been joined.
    auto run = [&](int i) {
        ok[i] = compress_section(*inputs[i], options.level, 0, packed[i], details[i]);
    };
    std::future<void> side[jobs];
    for (int i = 1; i < jobs; ++i) {
        if (threads > 1) {
            try {
                side[i] = std::async(std::launch::async, run, i);
                continue;
            } catch (const std::system_error&) {
                // no thread to be had: on this one
            }
        }
        run(i);
    }
    // The control section is compressed on the calling thread while the others run beside it.
    run(0);
    // A job that ran inline left its future invalid, and get on such a future is not allowed.
    // Results may be read only after this loop.
    for (int i = 1; i < jobs; ++i) {
        if (side[i].valid())
            side[i].get();
    }
    for (int i = 0; i < jobs; ++i) {
        if (!ok[i]) {
            detail = details[i];
            return DELTA_COMPRESSION_FAILED;
        }
    }

    header h;
    h.method = delta_method::matched;
    h.base_size = base_size;
    h.result_size = version_size;
    h.base_crc = crc32_update(crc32_initial, base, base_size);
    h.result_crc = crc32_update(crc32_initial, version, version_size);
    // Each section as a frame or as it is, whichever is shorter.
    auto smaller = [](const std::string& raw, const std::string& frame) {
        return std::min(raw.size(), frame.size());
    };
    // Compares what would really be stored. If gaps take 60 bytes and values 40, the interleaved
    // form must take 99 or fewer; at 100 the separate sections stay.
    const bool use_interleaved =
        smaller(interleaved, packed[4]) <
        smaller(streams.gaps, packed[1]) + smaller(streams.values, packed[2]);
    // The interleaved stream takes over the gaps slot, data and frame together, and the values
    // section becomes empty. The reader refuses a delta with this flag whose section 2 is not
    // empty, so the clearing is required.
    if (use_interleaved) {
        inputs[1] = &interleaved;
        packed[1].swap(packed[4]);
        inputs[2] = &streams.values;
        streams.values.clear();
        packed[2].clear();
        h.flags |= flag_interleaved;
    }
    const std::string* chosen[section_count];
    for (int i = 0; i < section_count; ++i) {
        // A tie goes to the raw form, so an empty section is stored raw with length 0. Bit i of
        // the flags records that section i is raw.
        const bool raw = inputs[i]->size() <= packed[i].size() || (use_interleaved && i == 2);
        chosen[i] = raw ? inputs[i] : &packed[i];
        if (raw)
            h.flags |= static_cast<uint8_t>(1u << i);
        h.sections[i] = chosen[i]->size();
    }
    // The header can be built only now, since it holds the final flags and section lengths under
    // its own check value.
    const std::string bytes = write_header(h);
    if (!out.write(bytes.data(), bytes.size())) {
        detail = "the delta cannot be written";
        return DELTA_OUTPUT_FAILED;
    }
    for (const std::string* s : chosen) {
        if (!out.write(s->data(), s->size())) {
            detail = "the delta cannot be written";
            return DELTA_OUTPUT_FAILED;
        }
    }
    return DELTA_OK;
}

long encode_prefixed(const uint8_t* base, size_t base_size, uint32_t base_crc,
                     version_source& version, uint64_t version_size, const encode_options& options,
                     byte_sink& out, std::string& detail) {
    // Both 0 and a value above the limit become the largest segment, which keeps the header within
    // what read_header accepts.
    const uint32_t segment = options.segment_size == 0 || options.segment_size > max_segment_size
                                 ? max_segment_size
                                 : options.segment_size;
    header h;
    h.method = delta_method::prefixed;
    h.segment_size = segment;
    h.base_size = base_size;
    h.result_size = version_size;
    h.base_crc = base_crc;
    // This first header lacks the result's CRC and the body length. Padding gives it the same size
    // as the final one, so the later overwrite does not touch the first frame.
    std::string bytes = write_header(h, true);
    if (!out.write(bytes.data(), bytes.size())) {
        detail = "the delta cannot be written";
        return DELTA_OUTPUT_FAILED;
    }

    cctx_ptr cctx(ZSTD_createCCtx());
    std::vector<unsigned char> in, frame;
    try {
        // Sized for the largest segment that will occur, so a small version does not cost a full
        // segment, and the frame buffer is large enough for each frame.
        in.resize(static_cast<size_t>(std::min<uint64_t>(segment, version_size)));
        frame.resize(ZSTD_compressBound(in.size()));
    } catch (const std::bad_alloc&) {
        // Dropping the context sends a failed buffer allocation through the same exit as a failed
        // ZSTD_createCCtx.
        cctx.reset();
    }
    if (!cctx) {
        detail = "no memory for the compressor";
        return DELTA_NO_MEMORY;
    }
    ZSTD_CCtx* c = cctx.get();
    uint32_t crc = crc32_initial;
    uint64_t done = 0, body = 0;
    // With a segment of 64 MiB, a version of 150 MiB gives frames for 64, 64 and 22 MiB. An empty
    // version gives no frame at all.
    while (done < version_size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(segment, version_size - done));
        size_t have = 0;
        // A source may return fewer bytes than asked for, so reading goes on until the segment is
        // full. An early end counts as an error just as -1 does.
        while (have < want) {
            const long long got = version.read(in.data() + have, want - have);
            if (got <= 0) {
                detail = "the version file cannot be read to its end";
                return DELTA_VERSION_UNREADABLE;
            }
            have += static_cast<size_t>(got);
        }
        crc = crc32_update(crc, in.data(), have);
        // Parameters and prefix are set anew for each frame, because zstd applies a prefix to a
        // single frame only. This also makes each frame independent of the segments before it.
        ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
        size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.prefixed_level);
        if (!ZSTD_isError(rc))
            rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                                        prefixed_window_log(base_size, segment));
        if (!ZSTD_isError(rc))
            rc = ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        if (!ZSTD_isError(rc))
            rc = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
        // The result is ignored on purpose: a zstd library built without multithreading rejects
        // this parameter, and the frame is then compressed on one thread.
        if (!ZSTD_isError(rc) && thread_count(options) > 1)
            ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, thread_count(options));
        // zstd refers to the base here without copying it, so the base must stay in place until
        // ZSTD_compress2 returns.
        if (!ZSTD_isError(rc) && base_size > 0)
            rc = ZSTD_CCtx_refPrefix(c, base, base_size);
        if (!ZSTD_isError(rc))
            rc = ZSTD_compress2(c, frame.data(), frame.size(), in.data(), have);
        if (ZSTD_isError(rc)) {
            detail = ZSTD_getErrorName(rc);
            return DELTA_COMPRESSION_FAILED;
        }
        if (!out.write(frame.data(), rc)) {
            detail = "the delta cannot be written";
            return DELTA_OUTPUT_FAILED;
        }
        body += rc;
        done += have;
    }
    // One more read must return 0. A source that still has bytes, or fails here, does not match
    // the version_size already recorded in the header.
    unsigned char probe = 0;
    if (version.read(&probe, 1) != 0) {
        detail = "the version file changed while it was read";
        return DELTA_VERSION_UNREADABLE;
    }
    // Only fields of fixed width in the padded header change: the CRC takes four bytes and the
    // length of section 0 takes ten.
    h.result_crc = crc;
    h.sections[0] = body;
    bytes = write_header(h, true);
    if (!out.write_at(0, bytes.data(), bytes.size())) {
        detail = "the delta cannot be written";
        return DELTA_OUTPUT_FAILED;
    }
    return DELTA_OK;
}

}  // namespace fsdelta
