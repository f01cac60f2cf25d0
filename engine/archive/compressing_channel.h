// compressing_channel: an output filter that deflates what is written to it
// into a destination channel.
//
// Input is compressed in pieces of piece_size (4096) bytes counted from the
// start of the stream, with a sync flush after every whole piece: the output
// of the first n whole pieces is final, ends on a byte boundary and does not
// depend on what follows.  With compressor(-1, 0) it is byte for byte what
// zipping_channel writes for the same data.  flush() also sync-flushes input
// written since the last flush point (nothing when there is none);
// finish() ends the deflate stream; close() finishes and closes the
// destination.  The destructor does neither: a stream that was never
// finished stays unfinished, and the output of the whole pieces written so
// far is already in the destination (a trailing part piece is dropped).
//
// Ownership: the creator keeps `dest` and `engine`; both must outlive the
// channel.  Errors: CHANNEL_WRITE_ERROR when the compressor fails, else the
// destination's code.
#pragma once

#include <vector>

#include "engine/archive/compressor.h"
#include "engine/channels/channel.h"

class compressing_channel : public filter_output_channel {
  public:
    static constexpr int piece_size = 4096;

    // `buffer_size` bounds each write to the destination (at least 1).
    // With `pieces` false the input is one deflate stream without flush
    // points (smaller, but no prefix of it is final before finish()).
    compressing_channel(output_channel* dest, compressor* engine, int buffer_size,
                        bool pieces = true);
    ~compressing_channel() override = default;

    void write(int byte) override;
    void write(unsigned char* buffer, int count) override;
    void flush() override;
    // Ends the deflate stream and flushes the destination (which stays
    // open).  Later writes are errors.  A second finish does nothing.
    void finish();
    void close() override;
    int get_error() override;

    // Input bytes taken so far.
    long long get_bytes_in() const { return _total_in; }

  private:
    void emit();

    compressor* _engine;
    int _buffer_size;
    bool _pieces;
    std::vector<unsigned char> _out;
    long long _total_in = 0;
    int _in_piece = 0;
    long long _unflushed = 0;
    int _error = 0;
    bool _finished = false;
    bool _closed = false;
};
