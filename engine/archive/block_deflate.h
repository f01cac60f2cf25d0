// deflate_in_blocks: one raw deflate stream of a buffer, compressed in
// blocks on several threads.
//
// The data is cut into blocks of `block_size` bytes; each block after the
// first is primed with the 32 KB before it (compressor::set_dictionary),
// each but the last ends with a sync flush and the last ends the stream.
// The result is one valid deflate stream whose bytes depend on the data,
// the level and the block size only, never on the number of threads.  Data
// of one block gives exactly the stream compressor(level, 0) writes for it
// without flush points.
#pragma once

#include <cstddef>
#include <vector>

// Appends the stream to `out`, using up to `threads` threads (at least
// one).  False when zlib failed.
bool deflate_in_blocks(const unsigned char* data, size_t size, int level, size_t block_size,
                       int threads, std::vector<unsigned char>& out);
