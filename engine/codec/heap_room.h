// heap_room: room on the heap for the objects of a large decode.
//
// Decoding a package of thousands of files allocates tens of megabytes of
// small blocks at once, and the run then takes large buffers (the package
// entry, the undo package) that the allocator would otherwise map and
// unmap on their own, each time on fresh pages.  reserve_heap_room(bytes)
// grows the heap once by `bytes` and hands the room back to the allocator,
// with its mapping and trim thresholds raised above it, so that it keeps
// the room at the top of the heap for the blocks to come and serves the
// large buffers from the heap too, reusing pages that freed buffers
// touched.  Nothing is touched here, so memory that is not used is not
// taken.
//
// The room is not advised into huge pages: on a virtual machine that hands
// free memory back to its host, a huge page is often fresh host memory, and
// the first touch of the room then took 0.3 to 0.5 s where 4 KiB pages took
// 20 ms (the same 28 MB, one run in two or more).
//
// Process-wide and done once (later calls do nothing); only where the
// allocator is glibc's and not under a sanitizer (whose allocator is its
// own); elsewhere it does nothing.  Safe to call from several threads.
#pragma once

#include <cstddef>

// Returns whether the room was made by this call.
bool reserve_heap_room(size_t bytes);
