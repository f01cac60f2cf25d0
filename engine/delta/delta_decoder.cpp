/*
 * Rebuilds a version from its base and a delta. A caller reads the header with read_delta_header,
 * then passes it to apply_delta, which checks the base and the size limit before any output.
 * Compressed or raw bytes flow from the delta through section_stream into one of two apply
 * functions, and their output goes through result_writer to the sink. Lengths from the delta are
 * compared with what is left of the base and the result before they are used. Success needs the
 * announced size and CRC-32 as well as sections that are used up.
 */
#include "engine/delta/delta_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/delta/delta_encoder.h"
#include "engine/delta/zstd_util.h"

namespace fsdelta {

namespace {

// Allocated once per section_stream, so a matched delta holds one for each of its sections.
constexpr size_t input_buffer_size = 128 * 1024;
constexpr size_t output_buffer_size = 1024 * 1024;

// The result, collected in one buffer and passed to the sink whole pieces
// at a time, with its CRC and count.
class result_writer {
  public:
    explicit result_writer(byte_sink& out) : _out(out) {}
    bool init() {
        try {
            _buffer.resize(output_buffer_size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Points at the free part of the buffer; it moves with each commit, so it must be fetched
    // again afterwards.
    unsigned char* space() { return _buffer.data() + _fill; }
    size_t room() const { return _buffer.size() - _fill; }
    // `n` bytes of space() are filled.
    bool commit(size_t n) {
        _fill += n;
        _written += n;
        // A full buffer is flushed at once, so room() is above 0 after a successful commit. The
        // apply loops size their pieces by room() and would stop advancing if it were 0.
        return _fill < _buffer.size() || flush();
    }
    bool flush() {
        if (_fill == 0)
            return true;
        // The CRC advances only here, while written() also counts bytes still in the buffer. crc()
        // therefore matches written() only after a flush.
        _crc = crc32_update(_crc, _buffer.data(), _fill);
        const bool ok = _out.write(_buffer.data(), _fill);
        _fill = 0;
        return ok;
    }
    uint64_t written() const { return _written; }
    uint32_t crc() const { return _crc; }

  private:
    byte_sink& _out;
    std::vector<unsigned char> _buffer;
    size_t _fill = 0;
    uint64_t _written = 0;
    uint32_t _crc = crc32_initial;
};

// The compressed bytes of one section of the delta, fed to a zstd decoder.
class section_stream {
  public:
    // Each stream keeps its own offset into the shared input, so sections can be read in turns
    // without disturbing each other.
    section_stream(delta_input& in, uint64_t offset, uint64_t length)
        : _in(in), _offset(offset), _remaining(length) {}

    // A section stored as it is: its bytes are the content.
    void set_raw() { _raw = true; }

    // set_raw must come before this call, since a raw section gets no decoder.
    long init(int window_log_max, std::string& detail) {
        if (_raw) {
            try {
                _buffer.resize(input_buffer_size);
            } catch (const std::bad_alloc&) {
                detail = "no memory for a section buffer";
                return DELTA_NO_MEMORY;
            }
            return DELTA_OK;
        }
        _dctx.reset(ZSTD_createDCtx());
        try {
            _buffer.resize(input_buffer_size);
        } catch (const std::bad_alloc&) {
            // Dropping the context lets the check below cover a failed buffer as well as a failed
            // context.
            _dctx.reset();
        }
        if (!_dctx) {
            detail = "no memory for a decoder";
            return DELTA_NO_MEMORY;
        }
        // Makes zstd refuse a frame that asks for a larger window, which bounds the memory a delta
        // can demand.
        const size_t rc = ZSTD_DCtx_setParameter(_dctx.get(), ZSTD_d_windowLogMax, window_log_max);
        if (ZSTD_isError(rc)) {
            detail = ZSTD_getErrorName(rc);
            return DELTA_CORRUPT;
        }
        return DELTA_OK;
    }

    // Starts the next frame with `prefix` as its history (none when null).
    long start_frame(const void* prefix, size_t size, std::string& detail) {
        if (_raw) {
            _frame_done = false;
            return DELTA_OK;
        }
        // Resets the session only, so the window limit set by init stays in force for the next
        // frame.
        ZSTD_DCtx_reset(_dctx.get(), ZSTD_reset_session_only);
        _frame_done = false;
        if (prefix != nullptr && size > 0) {
            // zstd refers to the prefix without copying it and drops it after one frame. The base
            // must therefore stay in memory, and the prefix has to be given again for each frame.
            const size_t rc = ZSTD_DCtx_refPrefix(_dctx.get(), prefix, size);
            if (ZSTD_isError(rc)) {
                detail = ZSTD_getErrorName(rc);
                return DELTA_CORRUPT;
            }
        }
        return DELTA_OK;
    }

    // Decodes up to `n` bytes of the current frame into `out`, stopping at
    // the frame's end (frame_done).  `got` is what was decoded.
    long pull(unsigned char* out, size_t n, size_t& got, std::string& detail) {
        got = 0;
        if (_raw)
            return pull_raw(out, n, got, detail);
        while (got < n && !_frame_done) {
            // Once the section is used up the decoder is still called with empty input, because it
            // may hold output that did not fit before.
            if (_in_buf.pos == _in_buf.size && _remaining > 0) {
                const long rc = refill(detail);
                if (rc != DELTA_OK)
                    return rc;
            }
            ZSTD_outBuffer ob{out + got, n - got, 0};
            const size_t before = _in_buf.pos;
            const size_t rc = ZSTD_decompressStream(_dctx.get(), &ob, &_in_buf);
            if (ZSTD_isError(rc)) {
                detail = ZSTD_getErrorName(rc);
                return DELTA_CORRUPT;
            }
            got += ob.pos;
            // 0 means the frame is decoded and fully handed out. Input behind it stays in _in_buf
            // for the next frame.
            if (rc == 0) {
                _frame_done = true;
            } else if (ob.pos == 0 && _in_buf.pos == before && _in_buf.pos == _in_buf.size &&
                       _remaining == 0) {
                // No output, no input taken and nothing left to refill from: another call could
                // not advance, so the loop would never end.
                detail = "a compressed section ends early";
                return DELTA_TRUNCATED;
            }
        }
        return DELTA_OK;
    }

    // Exactly `n` bytes of the current frame.
    long read_exact(unsigned char* out, size_t n, std::string& detail) {
        size_t got = 0;
        const long rc = pull(out, n, got, detail);
        if (rc != DELTA_OK)
            return rc;
        // A successful pull stops short only at the end of the frame, so a smaller count means the
        // section's content has run out.
        if (got != n) {
            detail = "a section holds fewer bytes than its records use";
            return DELTA_CORRUPT;
        }
        return DELTA_OK;
    }

    // The frame holds nothing more, and the frame is all the section holds.
    long finish(std::string& detail) {
        // Taking exactly the last content byte need not show the end of the frame. The probe for
        // one more byte lets the decoder reach it, and must itself come back empty.
        if (!_frame_done) {
            unsigned char probe = 0;
            size_t got = 0;
            const long rc = pull(&probe, 1, got, detail);
            if (rc != DELTA_OK)
                return rc;
            if (got != 0) {
                detail = "a section holds more bytes than its records use";
                return DELTA_CORRUPT;
            }
        }
        // Catches bytes behind the end of the frame, which pull would leave unread.
        if (!exhausted()) {
            detail = "bytes follow a section's data";
            return DELTA_CORRUPT;
        }
        return DELTA_OK;
    }

    bool frame_done() const { return _frame_done; }
    bool exhausted() const { return _in_buf.pos == _in_buf.size && _remaining == 0; }

  private:
    long pull_raw(unsigned char* out, size_t n, size_t& got, std::string& detail) {
        while (got < n) {
            if (_in_buf.pos == _in_buf.size) {
                // Raw bytes carry no end mark, so the section's length takes the place of the
                // frame's end; the caller sees a short count.
                if (_remaining == 0) {
                    _frame_done = true;
                    break;
                }
                const long rc = refill(detail);
                if (rc != DELTA_OK)
                    return rc;
            }
            const size_t k = std::min(n - got, _in_buf.size - _in_buf.pos);
            std::memcpy(out + got, static_cast<const unsigned char*>(_in_buf.src) + _in_buf.pos, k);
            _in_buf.pos += k;
            got += k;
        }
        return DELTA_OK;
    }

    long refill(std::string& detail) {
        // Capped by _remaining, so a read never runs into the section that follows. The final
        // piece may be shorter than the buffer.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(_buffer.size(), _remaining));
        const long long got = _in.read_at(_offset, _buffer.data(), want);
        if (got < 0) {
            detail = "the delta cannot be read";
            return DELTA_INPUT_UNREADABLE;
        }
        if (static_cast<size_t>(got) != want) {
            detail = "the delta ends early";
            return DELTA_TRUNCATED;
        }
        // The position moves only after a complete read. The old input has to be used up by then,
        // since the read overwrote the buffer it lay in.
        _offset += want;
        _remaining -= want;
        _in_buf = ZSTD_inBuffer{_buffer.data(), want, 0};
        return DELTA_OK;
    }

    delta_input& _in;
    uint64_t _offset;
    uint64_t _remaining;
    dctx_ptr _dctx;
    std::vector<unsigned char> _buffer;
    ZSTD_inBuffer _in_buf{nullptr, 0, 0};
    bool _frame_done = false;
    bool _raw = false;
};

// Varints and bytes of a section, read a piece at a time.
class section_reader {
  public:
    // Reads ahead by up to 4096 bytes, so a section needs a single reader: a second one on the
    // same stream would miss what the first has buffered.
    section_reader(section_stream& s, const char* what) : _s(s), _what(what) {}
    long byte(unsigned char& b, std::string& detail) {
        if (_at == _size) {
            const long rc = _s.pull(_buf, sizeof _buf, _size, detail);
            _at = 0;
            if (rc != DELTA_OK)
                return rc;
            if (_size == 0) {
                detail = std::string("the ") + _what + " section ends early";
                return DELTA_CORRUPT;
            }
        }
        b = _buf[_at++];
        return DELTA_OK;
    }
    long varint(uint64_t& v, std::string& detail) {
        v = 0;
        // Seven bits per byte, lowest group first, with the high bit set while more follow. Bytes
        // 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300.
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b = 0;
            const long rc = byte(b, detail);
            if (rc != DELTA_OK)
                return rc;
            // The tenth byte lands at shift 63, where one bit is left. Anything above 1 would lose
            // bits or continue past 64.
            if (shift == 63 && b > 1) {
                detail = std::string("a number in the ") + _what + " section is too large";
                return DELTA_CORRUPT;
            }
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return DELTA_OK;
        }
        detail = std::string("a number in the ") + _what + " section is too long";
        return DELTA_CORRUPT;
    }
    // Nothing unread remains.
    long finish(std::string& detail) {
        long rc = DELTA_OK;
        // Bytes still buffered here are already surplus, so the stream need not be asked.
        if (_at != _size) {
            rc = DELTA_CORRUPT;
        } else {
            rc = _s.finish(detail);
        }
        // Corruption is reported under the section's name; read failures and truncation keep the
        // text they came with.
        if (rc == DELTA_CORRUPT)
            detail = std::string("the ") + _what + " section holds more than the result uses";
        return rc;
    }

  private:
    section_stream& _s;
    const char* _what;
    unsigned char _buf[4096];
    size_t _at = 0;
    size_t _size = 0;
};

// The differences of the added bytes, from the gaps and values sections.
class differences {
  public:
    // Interleaved, `values` is `gaps`.
    differences(section_reader& gaps, section_reader& values) : _gaps(gaps), _values(values) {}
    // Has to run before the first apply: the section opens with a gap, and each value is followed
    // by another one.
    long start(std::string& detail) { return _gaps.varint(_zeros, detail); }
    // Adds the next `n` differences to `out` (which holds the base bytes).
    long apply(unsigned char* out, size_t n, std::string& detail) {
        // The gap carries over between calls, so records and buffer pieces may cut it anywhere.
        // With gaps 2, 1, 0 and values 5, 7, a call for 4 bytes adds 5 to the third and leaves one
        // gap of 1 used up; the next call for 1 byte adds 7 to it.
        while (n > 0) {
            // A gap equal to n also ends here: the value behind it belongs to the first byte of
            // the next call.
            if (_zeros >= n) {
                _zeros -= n;
                return DELTA_OK;
            }
            out += _zeros;
            n -= static_cast<size_t>(_zeros);
            // The difference is added modulo 256, so a base byte of 250 and a value of 10 give 4.
            unsigned char v = 0;
            long rc = _values.byte(v, detail);
            // An unchanged byte has to be counted in a gap, so a 0 here marks a damaged section.
            if (rc == DELTA_OK && v == 0) {
                detail = "a difference of 0 among the values";
                rc = DELTA_CORRUPT;
            }
            if (rc == DELTA_OK)
                rc = _gaps.varint(_zeros, detail);
            if (rc != DELTA_OK)
                return rc;
            *out = static_cast<unsigned char>(*out + v);
            ++out;
            --n;
        }
        return DELTA_OK;
    }
    // Every difference was used.
    long finish(std::string& detail) {
        // The gap read after the last value must have been covered by added bytes; what remains
        // describes bytes no record asked for.
        if (_zeros != 0) {
            detail = "the gaps section holds more than the result uses";
            return DELTA_CORRUPT;
        }
        long rc = _gaps.finish(detail);
        // When both names refer to one reader, the call above has already finished it.
        if (rc == DELTA_OK && &_values != &_gaps)
            rc = _values.finish(detail);
        return rc;
    }

  private:
    section_reader& _gaps;
    section_reader& _values;
    uint64_t _zeros = 0;  // added bytes left that equal the base's
};

long apply_matched(const header& h, const uint8_t* base, delta_input& in, result_writer& out,
                   std::string& detail) {
    std::vector<std::unique_ptr<section_stream>> streams;
    // The sections lie back to back behind the header, so each offset is the sum of the lengths
    // before it.
    uint64_t offset = h.length;
    for (int i = 0; i < section_count; ++i) {
        streams.push_back(std::make_unique<section_stream>(in, offset, h.sections[i]));
        offset += h.sections[i];
        if (h.raw(i))
            streams.back()->set_raw();
        long rc = streams.back()->init(section_window_log, detail);
        if (rc == DELTA_OK)
            rc = streams.back()->start_frame(nullptr, 0, detail);
        if (rc != DELTA_OK)
            return rc;
    }
    section_reader records(*streams[0], "control");
    section_reader gaps(*streams[1], "gaps");
    section_reader values(*streams[2], "values");
    section_stream& extra = *streams[3];
    // Interleaved deltas keep each value next to its gap in the gaps section. Both must then come
    // from the same reader, or its read-ahead would swallow the values.
    const bool interleaved = (h.flags & flag_interleaved) != 0;
    differences diff(gaps, interleaved ? gaps : values);
    long rc = diff.start(detail);
    if (rc != DELTA_OK)
        return rc;
    const uint64_t n = h.base_size;
    uint64_t pos = 0;
    // Runs by the announced size, as the control section has no record count. A result of 0 bytes
    // skips the loop, and the finish calls then require that the sections hold no content.
    while (out.written() < h.result_size) {
        // A record moves the base position, adds differences to base bytes, then copies from
        // extra. From position 40, a move of -10 and an add of 20 use base bytes 30 to 49 and
        // leave the position at 50; the copy does not change it.
        uint64_t seek = 0, add = 0, copy = 0;
        rc = records.varint(seek, detail);
        if (rc == DELTA_OK)
            rc = records.varint(add, detail);
        if (rc == DELTA_OK)
            rc = records.varint(copy, detail);
        if (rc != DELTA_OK)
            return rc;
        // A negative move is turned into its size as -(move + 1) + 1, since negating the lowest
        // 64-bit value would overflow: -3 gives 2 + 1 = 3. As pos never exceeds n, n - pos cannot
        // wrap.
        const int64_t move = unzigzag(seek);
        // The new base position, without overflow: within [0, n].
        if ((move < 0 && static_cast<uint64_t>(-(move + 1)) + 1 > pos) ||
            (move > 0 && static_cast<uint64_t>(move) > n - pos)) {
            detail = "a record leaves the base";
            return DELTA_CORRUPT;
        }
        pos = move < 0 ? pos - (static_cast<uint64_t>(-(move + 1)) + 1)
                       : pos + static_cast<uint64_t>(move);
        // The limits are compared with what is left instead of with sums, because add + copy could
        // wrap for huge numbers. left - add is evaluated only once add is known to fit.
        const uint64_t left = h.result_size - out.written();
        if (add > n - pos) {
            detail = "a record reads past the end of the base";
            return DELTA_CORRUPT;
        }
        if (add > left || copy > left - add) {
            detail = "a record writes past the end of the result";
            return DELTA_CORRUPT;
        }
        // Guarantees that each accepted record advances the result, which the loop needs to end.
        if (add == 0 && copy == 0) {
            detail = "a record writes nothing";
            return DELTA_CORRUPT;
        }
        // Works in pieces that fit the buffer: an add of 3 MiB starting on an empty buffer takes
        // three rounds of 1 MiB, each flushed by commit. The base bytes are copied first and
        // corrected in place.
        while (add > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(add, out.room()));
            unsigned char* dst = out.space();
            std::memcpy(dst, base + pos, k);
            rc = diff.apply(dst, k, detail);
            if (rc != DELTA_OK)
                return rc;
            pos += k;
            add -= k;
            if (!out.commit(k)) {
                detail = "the result cannot be written";
                return DELTA_OUTPUT_FAILED;
            }
        }
        while (copy > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(copy, out.room()));
            rc = extra.read_exact(out.space(), k, detail);
            if (rc != DELTA_OK)
                return rc;
            copy -= k;
            if (!out.commit(k)) {
                detail = "the result cannot be written";
                return DELTA_OUTPUT_FAILED;
            }
        }
    }
    // The size is reached, but the delta is accepted only if every section ends here too.
    rc = records.finish(detail);
    if (rc == DELTA_OK)
        rc = diff.finish(detail);
    // The values section goes unused in this form, so it must hold no content.
    if (rc == DELTA_OK && interleaved)
        rc = values.finish(detail);
    if (rc == DELTA_OK)
        rc = extra.finish(detail);
    return rc;
}

long apply_prefixed(const header& h, const uint8_t* base, delta_input& in, result_writer& out,
                    std::string& detail) {
    section_stream frames(in, h.length, h.sections[0]);
    // The window limit follows from the base and segment sizes, as a frame may refer back to the
    // base as well as to its own segment.
    long rc = frames.init(prefixed_window_log(h.base_size, h.segment_size), detail);
    if (rc != DELTA_OK)
        return rc;
    // Goes on while either input or result is outstanding, so frames behind a complete result are
    // still decoded and refused.
    while (!frames.exhausted() || out.written() < h.result_size) {
        if (frames.exhausted()) {
            detail = "the delta ends before the result is complete";
            return DELTA_TRUNCATED;
        }
        rc = frames.start_frame(base, static_cast<size_t>(h.base_size), detail);
        if (rc != DELTA_OK)
            return rc;
        uint64_t in_frame = 0;
        while (!frames.frame_done()) {
            // One byte more than the result may hold shows an overlong frame.
            const uint64_t left = h.result_size - out.written();
            // want is at least 1 even when the result is complete, which lets pull reach the end
            // of the last frame. With left at 0, one byte is asked for: none is right, and one is
            // an error caught before it is committed.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(out.room(), left + 1));
            size_t got = 0;
            rc = frames.pull(out.space(), want, got, detail);
            if (rc != DELTA_OK)
                return rc;
            in_frame += got;
            if (got > left) {
                detail = "the frames hold more than the result";
                return DELTA_CORRUPT;
            }
            // Counted over the whole frame, since a segment may pass through the output buffer in
            // several pulls.
            if (in_frame > h.segment_size) {
                detail = "a frame holds more than one segment";
                return DELTA_CORRUPT;
            }
            if (!out.commit(got)) {
                detail = "the result cannot be written";
                return DELTA_OUTPUT_FAILED;
            }
        }
        // Each frame has to contribute to the result; one without content is treated as damage.
        if (in_frame == 0) {
            detail = "an empty frame";
            return DELTA_CORRUPT;
        }
    }
    return DELTA_OK;
}

}  // namespace

long read_delta_header(delta_input& in, header& h, std::string& detail) {
    unsigned char bytes[max_header_size];
    // A delta shorter than the largest header simply yields fewer bytes, and read_header is told
    // how many there are.
    const long long got = in.read_at(0, bytes, sizeof bytes);
    if (got < 0) {
        detail = "the delta cannot be read";
        return DELTA_INPUT_UNREADABLE;
    }
    const long rc = read_header(bytes, static_cast<size_t>(got), h, detail);
    if (rc != DELTA_OK)
        return rc;
    uint64_t total = 0;
    h.total_size(total);
    // The size must match exactly. If the header announces 1000 bytes, 990 are reported as
    // truncated and 1010 as corrupt.
    if (in.size() < total) {
        detail = "the delta is " + std::to_string(in.size()) + " bytes, its header announces " +
                 std::to_string(total);
        return DELTA_TRUNCATED;
    }
    if (in.size() > total) {
        detail = "bytes follow the delta's last section";
        return DELTA_CORRUPT;
    }
    return DELTA_OK;
}

long apply_delta(const header& h, const uint8_t* base, size_t base_size, uint32_t base_crc,
                 delta_input& in, byte_sink& out, uint64_t max_result, std::string& detail) {
    // These checks come before the writer exists, so a wrong base or an oversized result leaves
    // the sink untouched. The caller supplies base_crc; it is compared here, not computed.
    if (base_size != h.base_size) {
        detail = "the base is " + std::to_string(base_size) +
                 " bytes, the delta was made against " + std::to_string(h.base_size);
        return DELTA_BASE_SIZE_MISMATCH;
    }
    if (base_crc != h.base_crc) {
        detail = "the base's CRC-32 differs from the one the delta was made against";
        return DELTA_BASE_CRC_MISMATCH;
    }
    if (h.result_size > max_result) {
        detail = "the result would be " + std::to_string(h.result_size) + " bytes, at most " +
                 std::to_string(max_result) + " are allowed";
        return DELTA_TOO_LARGE;
    }
    result_writer writer(out);
    if (!writer.init()) {
        detail = "no memory for the output buffer";
        return DELTA_NO_MEMORY;
    }
    long rc = h.method == delta_method::matched ? apply_matched(h, base, in, writer, detail)
                                                : apply_prefixed(h, base, in, writer, detail);
    if (rc != DELTA_OK)
        return rc;
    // The last piece rarely fills the buffer, so it is still waiting here. It must go out before
    // the CRC is compared, or the CRC would lack those bytes.
    if (!writer.flush()) {
        detail = "the result cannot be written";
        return DELTA_OUTPUT_FAILED;
    }
    if (writer.written() != h.result_size) {
        detail = "the result is not the size the delta announces";
        return DELTA_CORRUPT;
    }
    // By now the sink has received the whole result, so a caller may use the output only after
    // DELTA_OK.
    if (writer.crc() != h.result_crc) {
        detail = "the rebuilt file's CRC-32 differs from the one the delta records";
        return DELTA_RESULT_CRC_MISMATCH;
    }
    return DELTA_OK;
}

}  // namespace fsdelta
