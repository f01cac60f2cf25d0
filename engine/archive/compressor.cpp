/*
 * Drives one raw zlib deflate stream whose settings are fixed at construction. compress() appends
 * to the caller's vector and can be called repeatedly until finish ends the stream; reset() then
 * starts another, and set_dictionary(), when used, goes before its first input. Once setup or a
 * deflate call fails, the ready flag stays false and these three return 0.
 */
#include "engine/archive/compressor.h"

#include <zlib.h>

#include <cstring>

struct compressor::state {
    z_stream z;
    bool ready = false;
};

compressor::compressor(int level, int strategy)
    : _s(std::make_unique<state>()), _level(level), _strategy(strategy) {
    // The zeroed allocator fields make zlib use its default memory functions.
    std::memset(&_s->z, 0, sizeof _s->z);
    const int zlib_level = level < 0 ? package_level : level;
    _s->ready = deflateInit2(&_s->z, zlib_level, Z_DEFLATED, -MAX_WBITS, 8, strategy) == Z_OK;
}

compressor::~compressor() {
    if (_s->ready)
        deflateEnd(&_s->z);
}

bool compressor::ok() const {
    return _s->ready;
}

int compressor::compress(const unsigned char* data, size_t size, mode m,
                         std::vector<unsigned char>& out) {
    if (!_s->ready || _finished)
        return 0;
    z_stream& z = _s->z;
    // zlib counts in uInt; feed very large inputs in slices.
    const size_t slice = 1u << 30;
    do {
        const size_t n = size < slice ? size : slice;
        const bool last = n == size;
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(n);
        // Only the last slice carries the caller's mode: 2.5 GiB goes in as 1, 1 and 0.5 GiB, the
        // first two with Z_NO_FLUSH. Empty input still makes one pass, so finish works without
        // data.
        const int flush = last ? static_cast<int>(m) : Z_NO_FLUSH;
        for (;;) {
            const size_t before = out.size();
            const size_t room = deflateBound(&z, z.avail_in) + 64;
            out.resize(before + room);
            z.next_out = out.data() + before;
            z.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&z, flush);
            out.resize(before + (room - z.avail_out));
            if (rc == Z_STREAM_END) {
                _finished = true;
                break;
            }
            // Z_BUF_ERROR only means that no progress was possible, as when a flush repeats with
            // nothing new.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                _s->ready = false;
                return 0;
            }
            // Done when the input is used and zlib left room in the output
            // (it has then emitted everything this flush mode asks for).
            if (z.avail_in == 0 && z.avail_out != 0)
                break;
        }
        data += n;
        size -= n;
    } while (size > 0);
    return 1;
}

int compressor::reset() {
    if (!_s->ready)
        return 0;
    _finished = false;
    return deflateReset(&_s->z) == Z_OK ? 1 : 0;
}

int compressor::set_dictionary(const unsigned char* data, size_t size) {
    if (!_s->ready || _finished)
        return 0;
    const size_t window = size_t{1} << MAX_WBITS;
    // Matches reach back at most 32768 bytes, so of 40000 bytes the first 7232 are skipped.
    if (size > window) {
        data += size - window;
        size = window;
    }
    if (size == 0)
        return 1;
    return deflateSetDictionary(&_s->z, data, static_cast<uInt>(size)) == Z_OK ? 1 : 0;
}

uint64_t compressor::total_in() const {
    return _s->z.total_in;
}
uint64_t compressor::total_out() const {
    return _s->z.total_out;
}
