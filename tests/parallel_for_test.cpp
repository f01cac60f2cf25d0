// parallel_for: every index once, on a few threads told apart by their
// slots, and an exception of the work thrown again to the caller.
#include "cli/fsdeploy/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

TEST(parallel_for, runs_every_index_once_and_tells_the_threads_apart) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{5000}}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::atomic<int>> by_slot(parallel_for_threads);
        const unsigned threads = parallel_for(count, 100, [&](size_t i, unsigned slot) {
            runs[i].fetch_add(1);
            ASSERT_LT(slot, parallel_for_threads);
            by_slot[slot].fetch_add(1);
        });
        EXPECT_EQ(threads, parallel_threads_for(count, 100));
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(runs[i].load(), 1) << i;
        int total = 0;
        for (unsigned s = 0; s < parallel_for_threads; ++s) {
            total += by_slot[s].load();
            if (s >= threads) {
                EXPECT_EQ(by_slot[s].load(), 0) << s;
            }
        }
        EXPECT_EQ(total, static_cast<int>(count));
    }
    // Too little work for a thread of its own.
    EXPECT_EQ(parallel_threads_for(99, 100), 1u);
}

TEST(parallel_for, an_exception_stops_the_work_and_reaches_the_caller) {
    std::atomic<size_t> done{0};
    EXPECT_THROW(parallel_for(100000, 1,
                              [&](size_t i, unsigned) {
                                  if (i == 40)
                                      throw std::runtime_error("index 40");
                                  done.fetch_add(1);
                              }),
                 std::runtime_error);
    EXPECT_LT(done.load(), size_t{100000 - 1});
}

}  // namespace
