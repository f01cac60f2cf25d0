#include "engine/archive/block_deflate.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "engine/archive/compressor.h"

#if FSD_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <memory>
#endif

namespace {

constexpr size_t window_size = 32768;

#if FSD_HAVE_ISAL
// One block as ISA-L's level 1 deflates it, primed with the `history`
// bytes before it, ending with a sync flush or, for the last, the stream.
class fast_block_compressor {
  public:
    fast_block_compressor()
        : _level_buffer(std::make_unique_for_overwrite<unsigned char[]>(ISAL_DEF_LVL1_DEFAULT)) {}

    bool compress(const unsigned char* history, size_t history_size, const unsigned char* data,
                  size_t size, bool last, std::vector<unsigned char>& out) {
        isal_deflate_init(&_z);
        _z.level = 1;
        _z.level_buf = _level_buffer.get();
        _z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
        _z.gzip_flag = IGZIP_DEFLATE;
        if (history_size > 0 &&
            isal_deflate_set_dict(&_z, const_cast<unsigned char*>(history),
                                  static_cast<uint32_t>(history_size)) != COMP_OK)
            return false;
        _z.flush = SYNC_FLUSH;
        _z.end_of_stream = last ? 1 : 0;
        _z.next_in = const_cast<unsigned char*>(data);
        _z.avail_in = static_cast<uint32_t>(size);
        // The output goes to room that is not zeroed first, so that only the
        // pages the compressed bytes reach are touched; `out` gets those.
        size_t written = 0;
        grow(size + size / 8 + 1024, 0);
        for (;;) {
            _z.next_out = _room.get() + written;
            _z.avail_out = static_cast<uint32_t>(_room_size - written);
            if (isal_deflate(&_z) != COMP_OK)
                return false;
            written = _room_size - _z.avail_out;
            const bool done = last ? _z.internal_state.state == ZSTATE_END
                                   : _z.avail_in == 0 && _z.avail_out != 0;
            if (done)
                break;
            grow(_room_size * 2, written);
        }
        out.assign(_room.get(), _room.get() + written);
        return true;
    }

  private:
    // Room for at least `size` bytes, keeping the first `keep`.
    void grow(size_t size, size_t keep) {
        if (size <= _room_size)
            return;
        auto room = std::make_unique_for_overwrite<unsigned char[]>(size);
        std::copy(_room.get(), _room.get() + keep, room.get());
        _room = std::move(room);
        _room_size = size;
    }

    std::unique_ptr<unsigned char[]> _level_buffer;
    std::unique_ptr<unsigned char[]> _room;
    size_t _room_size = 0;
    isal_zstream _z{};
};
#endif

}  // namespace

bool deflate_in_blocks(const unsigned char* data, size_t size, int level, size_t block_size,
                       int threads, std::vector<unsigned char>& out) {
    if (block_size == 0)
        block_size = size > 0 ? size : 1;
    const size_t blocks = size == 0 ? 1 : (size + block_size - 1) / block_size;
    std::vector<std::vector<unsigned char>> parts(blocks);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
#if FSD_HAVE_ISAL
    const bool fast = level == fastest_deflate_level;
#else
    const bool fast = false;
#endif
    if (level == fastest_deflate_level && !fast)
        level = 1;
    auto work = [&] {
        try {
            // Each block is compressed into room for its worst case, which
            // is reused for the next one; the block keeps only what it took
            // (a tenth of that room, as a rule), so fresh memory is touched
            // once per thread rather than once per block.
            std::vector<unsigned char> scratch;
#if FSD_HAVE_ISAL
            if (fast) {
                fast_block_compressor engine;
                for (size_t b = next++; b < blocks; b = next++) {
                    const size_t start = b * block_size;
                    const size_t history = std::min(start, window_size);
                    if (!engine.compress(data + start - history, history, data + start,
                                         std::min(block_size, size - start), b + 1 == blocks,
                                         parts[b]))
                        failed = true;
                }
                return;
            }
#endif
            compressor engine(level, 0);
            for (size_t b = next++; b < blocks; b = next++) {
                const size_t start = b * block_size;
                const size_t length = std::min(block_size, size - start);
                const size_t history = std::min(start, window_size);
                const bool last = b + 1 == blocks;
                scratch.clear();
                if (!engine.ok() || !engine.reset() ||
                    !engine.set_dictionary(data + start - history, history) ||
                    !engine.compress(data + start, length,
                                     last ? compressor::finish : compressor::sync_flush, scratch))
                    failed = true;
                parts[b].assign(scratch.begin(), scratch.end());
            }
        } catch (const std::exception&) {
            failed = true;  // out of memory
        }
    };
    const int helpers =
        static_cast<int>(std::min<size_t>(blocks, static_cast<size_t>(std::max(threads, 1)))) - 1;
    std::vector<std::thread> pool;
    try {
        for (int t = 0; t < helpers; ++t)
            pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer helpers: this thread takes the blocks they would have.
    }
    work();
    for (std::thread& t : pool)
        t.join();
    if (failed)
        return false;
    for (const std::vector<unsigned char>& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return true;
}
