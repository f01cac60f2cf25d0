#include "engine/archive/block_deflate.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "engine/archive/compressor.h"

namespace {

constexpr size_t window_size = 32768;

}  // namespace

bool deflate_in_blocks(const unsigned char* data, size_t size, int level, size_t block_size,
                       int threads, std::vector<unsigned char>& out) {
    if (block_size == 0)
        block_size = size > 0 ? size : 1;
    const size_t blocks = size == 0 ? 1 : (size + block_size - 1) / block_size;
    std::vector<std::vector<unsigned char>> parts(blocks);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        try {
            compressor engine(level, 0);
            for (size_t b = next++; b < blocks; b = next++) {
                const size_t start = b * block_size;
                const size_t length = std::min(block_size, size - start);
                const size_t history = std::min(start, window_size);
                const bool last = b + 1 == blocks;
                if (!engine.ok() || !engine.reset() ||
                    !engine.set_dictionary(data + start - history, history) ||
                    !engine.compress(data + start, length,
                                     last ? compressor::finish : compressor::sync_flush, parts[b]))
                    failed = true;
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
