/*
 * Spreads the indices 0 to count - 1 over the calling thread and a few helpers. The threads draw
 * batches from one shared counter, so a thread whose indices go quickly takes more of them. A
 * caught exception waits in shared state until the helpers are joined, and only then leaves on the
 * calling thread.
 */
#include "cli/fsdeploy/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Indices a thread takes at once.
constexpr size_t batch = 32;

// The processors this process may run on.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

unsigned parallel_threads_for(size_t count, size_t at_least) {
    // With at_least 40, 100 indices are worth 100 / 40 = 2 threads; 39 give 0, raised to 1 below.
    const size_t useful = at_least == 0 ? count : count / at_least;
    return static_cast<unsigned>(
        std::max<size_t>(1, std::min<size_t>({usable_processors(), parallel_for_threads, useful})));
}

unsigned parallel_for(size_t count, size_t at_least,
                      const std::function<void(size_t index, unsigned slot)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto run = [&](unsigned slot) noexcept {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                // Each fetch_add reserves a batch for one thread. With count 40 the batches start
                // at 0 and 32, the second cut short at 40; the next start, 64, ends its thread.
                const size_t first = next.fetch_add(batch);
                if (first >= count)
                    return;
                for (size_t i = first; i < std::min(count, first + batch); ++i)
                    work(i, slot);
            }
        } catch (...) {
            // The flag is read between batches only, so other threads finish the batch they hold.
            stop = true;
            std::lock_guard<std::mutex> lock(failed_mutex);
            if (!failed)
                failed = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    const unsigned wanted = parallel_threads_for(count, at_least);
    for (unsigned t = 1; t < wanted; ++t) {
        try {
            threads.emplace_back(run, t);
        } catch (...) {
            break;  // the threads there are do the work
        }
    }
    run(0);
    for (std::thread& t : threads)
        t.join();
    if (failed)
        std::rethrow_exception(failed);
    return static_cast<unsigned>(threads.size()) + 1;
}
