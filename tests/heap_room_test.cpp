// reserve_heap_room: the room is made once, takes no memory until it is
// used, and the allocator serves blocks from it as usual.

#include "engine/codec/heap_room.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Resident bytes of this process.
long resident_bytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

TEST(heap_room, is_made_once_without_taking_memory_and_then_used) {
    EXPECT_FALSE(reserve_heap_room(4096));  // too small to be worth it
    const long before = resident_bytes();
    const size_t room = size_t{24} << 20;
    if (!reserve_heap_room(room))
        GTEST_SKIP() << "no room is made with this allocator";
    const long after = resident_bytes();
    ASSERT_GE(before, 0);
    // Handed back, not touched: far less than the room itself.
    EXPECT_LT(after - before, static_cast<long>(room / 4));
    EXPECT_FALSE(reserve_heap_room(room));  // once per process

    // Small blocks are allocated, written and freed as ever.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 20000; ++i) {
        blocks.emplace_back(new char[512]);
        blocks.back()[0] = static_cast<char>(i);
        blocks.back()[511] = static_cast<char>(i);
    }
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(blocks[static_cast<size_t>(i)][511], static_cast<char>(i));
}

}  // namespace
