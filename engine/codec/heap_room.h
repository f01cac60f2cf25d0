// heap_room: room on the heap, in huge pages, for the objects of a large
// decode.
//
// Decoding a package of thousands of files allocates tens of megabytes of
// small blocks at once; the heap then grows page by page, and a fault for
// every 4 KiB page takes a good share of the decode (7,400 faults for the
// 8,000 files of a tree).  reserve_heap_room(bytes) grows the heap once by
// `bytes`, asks the kernel for huge pages there (madvise MADV_HUGEPAGE, which
// only advises: where transparent huge pages are off or none is free, the
// pages are the usual ones), and hands the room back to the allocator, which
// keeps it at the top of the heap for the blocks to come instead of giving
// it back to the system.  Nothing is touched, so memory that is not used is
// not taken.
//
// Process-wide and done once (later calls do nothing); only where the
// allocator is glibc's and not under a sanitizer (whose allocator is its
// own); elsewhere it does nothing.  Safe to call from several threads.
#pragma once

#include <cstddef>

// Returns whether the room was made by this call.
bool reserve_heap_room(size_t bytes);
