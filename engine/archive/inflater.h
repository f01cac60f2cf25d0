// inflater: a decoder of raw deflate data (no zlib or gzip wrapper), the
// entry data of a package archive.
//
// It decodes with ISA-L's igzip where the build has it (about twice as fast
// as zlib on x86-64) and with zlib otherwise; both give the same bytes for
// any valid stream.  It decodes only: checking the CRC-32 and the sizes of
// what it produced is the caller's (the archive reader does).
//
// Input accounting is exact: `used` is what the stream took of the bytes
// offered, so that the bytes after a stream's end (the data descriptor, the
// next header) are left to the caller.  A decoder that reads ahead (ISA-L
// holds up to 8 bytes in its bit buffer) gives the bytes it did not need
// back when the stream ends: `used` may then be negative, up to
// -max_give_back, and the caller must still have those bytes before its
// current position.
#pragma once

#include <cstddef>
#include <memory>

class inflater {
  public:
    inflater();
    ~inflater();
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;

    // The most bytes a call may give back at the end of a stream.
    static constexpr size_t max_give_back = 8;

    // Starts a new stream.  False when the decoder cannot be set up.
    bool reset();

    enum result {
        more,     // the stream goes on: give more input or more room
        ended,    // the stream's last block has been decoded and delivered
        corrupt,  // the input is not a valid deflate stream
    };
    // Decodes from `in` (`in_size` bytes) into `out` (room for `out_size`).
    // `used`: the input bytes taken (negative: given back, see above);
    // `produced`: the bytes written to `out`.  A call that returns `more`
    // without taking or producing anything needs input it was not offered;
    // with input and room to spare that means the stream is corrupt.
    result run(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size,
               long& used, size_t& produced);

    // "isa-l" or "zlib": what decodes in this build.
    static const char* implementation();

  private:
    struct state;
    std::unique_ptr<state> _s;
};
