#include "engine/codec/heap_room.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstdlib>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FSD_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define FSD_OWN_ALLOCATOR 1
#endif
#endif

namespace {

std::atomic<bool> reserved{false};

}  // namespace

bool reserve_heap_room(size_t bytes) {
#if defined(__GLIBC__) && !defined(FSD_OWN_ALLOCATOR)
    constexpr size_t least = size_t{4} << 20;
    constexpr size_t most = size_t{1} << 30;
    if (bytes < least || bytes > most || reserved.exchange(true))
        return false;
    // The block comes from the heap itself (not from a mapping of its own)
    // only below the mapping threshold, and stays at the heap's top when
    // freed only below the trim threshold; both are set for good, as
    // glibc's own tuning of them would be undone anyway.
    const size_t threshold = bytes + (size_t{2} << 20);
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)) == 0 ||
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * threshold)) == 0)
        return false;
    void* block = std::malloc(bytes);
    if (block == nullptr)
        return false;
    std::free(block);
    return true;
#else
    (void)bytes;
    return false;
#endif
}
