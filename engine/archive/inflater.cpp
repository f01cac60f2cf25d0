/*
 * Decodes raw deflate data step by step, with ISA-L or zlib chosen at build time behind the same
 * members. reset() has to succeed before the first run(). Each run() reports the input used and
 * output produced, by which the caller advances before calling again, until it returns ended or
 * corrupt.
 */
#include "engine/archive/inflater.h"

#include <zlib.h>

#include <climits>

#if FSD_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#if FSD_HAVE_ISAL

struct inflater::state {
    inflate_state s;
    bool started = false;
};

inflater::inflater() : _s(std::make_unique<state>()) {}
inflater::~inflater() = default;

bool inflater::reset() {
    isal_inflate_init(&_s->s);
    _s->s.crc_flag = ISAL_DEFLATE;
    _s->started = true;
    return true;
}

inflater::result inflater::run(const unsigned char* in, size_t in_size, unsigned char* out,
                               size_t out_size, long& used, size_t& produced) {
    inflate_state& s = _s->s;
    used = 0;
    produced = 0;
    if (!_s->started)
        return corrupt;
    // The interface counts in 32 bits: larger pieces are offered in part.
    const uint32_t offered_in = in_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(in_size);
    const uint32_t room = out_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out_size);
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = offered_in;
    s.next_out = out;
    s.avail_out = room;
    const int rc = isal_inflate(&s);
    used = static_cast<long>(offered_in - s.avail_in);
    produced = room - s.avail_out;
    // Only negative codes are errors; running out of input or output room gives a positive one and
    // ends up as more.
    if (rc < 0)
        return corrupt;
    // The last block being decoded is not enough: output may still wait in the internal buffer,
    // and then the caller gets more and calls again. With 19 bits left over, 19 / 8 = 2 bytes go
    // back; if this call took only 1 byte, used becomes -1, because the other came from an earlier
    // call.
    if (s.block_state == ISAL_BLOCK_FINISH && s.tmp_out_valid == s.tmp_out_processed) {
        // Whole bytes still in the bit buffer follow the stream: they are
        // the caller's again.
        used -= s.read_in_length / 8;
        s.read_in_length = 0;
        s.read_in = 0;
        // From here run() returns corrupt until the next reset().
        _s->started = false;
        return ended;
    }
    return more;
}

const char* inflater::implementation() {
    return "isa-l";
}

#else

struct inflater::state {
    z_stream z{};
    bool ready = false;
    ~state() {
        if (ready)
            inflateEnd(&z);
    }
};

inflater::inflater() : _s(std::make_unique<state>()) {}
inflater::~inflater() = default;

bool inflater::reset() {
    state& s = *_s;
    // Resetting keeps the memory zlib already allocated; a full setup is needed only the first
    // time or when this fails.
    if (s.ready && inflateReset(&s.z) == Z_OK)
        return true;
    if (s.ready)
        inflateEnd(&s.z);
    s.z = z_stream{};
    s.ready = inflateInit2(&s.z, -MAX_WBITS) == Z_OK;
    return s.ready;
}

inflater::result inflater::run(const unsigned char* in, size_t in_size, unsigned char* out,
                               size_t out_size, long& used, size_t& produced) {
    z_stream& z = _s->z;
    used = 0;
    produced = 0;
    if (!_s->ready)
        return corrupt;
    // A larger buffer is only partly offered; used and produced then count just that part.
    const uInt offered_in = in_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_size);
    const uInt room = out_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(out_size);
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = offered_in;
    z.next_out = out;
    z.avail_out = room;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    used = static_cast<long>(offered_in - z.avail_in);
    produced = room - z.avail_out;
    if (rc == Z_STREAM_END)
        return ended;
    // Z_BUF_ERROR: no progress was possible with what was offered.
    return rc == Z_OK || rc == Z_BUF_ERROR ? more : corrupt;
}

const char* inflater::implementation() {
    return "zlib";
}

#endif
