// An output filter that collects small writes and passes them on in large
// blocks.
#pragma once

#include <memory>

#include "engine/channels/channel.h"

// Holds up to `_size` bytes and writes them to `_channel` in one block write
// when the buffer is full, on flush() and on close().  A block that does not
// fit into the free space goes straight to the destination after the held
// bytes, bypassing the buffer.
//
// Write failures are not detected here: the creator asks get_error() (the
// destination's code) after the copy.
//
// Ownership: the buffer is owned; the destination never is.  The destructor
// flushes and closes the destination, and the creator destroys the
// destination afterwards.  A channel closed before it is destroyed therefore
// writes an empty block to its destination and closes it a second time;
// destinations must accept both.  No allocation happens after construction.
// `size` must be positive.
class buffered_output_channel : public filter_output_channel {
  public:
    buffered_output_channel(output_channel* destination, int size);
    ~buffered_output_channel() override;

    // Stores the low 8 bits of `byte`, flushing first when the buffer is full.
    void write(int byte) override;
    // Copies the block into the buffer when it fits; otherwise flushes and
    // writes the whole block to the destination.  A negative `count` writes
    // nothing.
    void write(unsigned char* buffer, int count) override;
    // Writes the held bytes (also none) to the destination in one block write,
    // then flushes the destination.
    void flush() override;

  private:
    std::unique_ptr<unsigned char[]> _buffer;
    int _size;
    int _count = 0;
};
