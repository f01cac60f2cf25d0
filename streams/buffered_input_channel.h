// An input filter that reads its source in large blocks and serves small
// reads from memory.
#pragma once

#include <memory>

#include "engine/channels/channel.h"

// Reads `_channel` one block of `_size` bytes at a time (one source read per
// block) and delivers the bytes from the buffer.
//
// A block read never refills more than once, so it can return fewer bytes
// than asked for even when the source has more: callers loop until -1 and
// then ask get_error(), which is always the source's code.  A failed source
// read counts as the end of data; every later read tries to refill again.
//
// Ownership: the buffer is owned; the source is closed and destroyed with this
// channel unless it was inhibited (see filter_input_channel).  No allocation
// happens after construction.  `size` must be positive.
class buffered_input_channel : public filter_input_channel {
  public:
    buffered_input_channel(input_channel* source, int size);
    ~buffered_input_channel() override;

    // The next byte (0 to 255), or -1 at the end of data or on an error.
    int read() override;
    // Up to `count` bytes from the buffer, refilling it first when it is
    // empty; -1 when nothing can be delivered.  A negative `count` gives 0.
    int read(unsigned char* buffer, int count) override;
    // Skips `count` bytes: from the buffer while it lasts, the rest through the
    // source's own ignore().  Returns the number skipped (0 for count < 0).
    long ignore(long count) override;

    // Replaces the buffer content with one block read from the source.
    void fill();

  private:
    std::unique_ptr<unsigned char[]> _buffer;
    int _size;
    int _count = 0;
    int _position = 0;
};
