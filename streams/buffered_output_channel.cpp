#include "streams/buffered_output_channel.h"

#include <cstring>

buffered_output_channel::buffered_output_channel(output_channel* destination, int size)
    : filter_output_channel(destination),
      _buffer(std::make_unique_for_overwrite<unsigned char[]>(size)),
      _size(size) {}

// The buffer is released after the body (member destruction); the destination
// is left to its creator.
buffered_output_channel::~buffered_output_channel() {
    flush();
    _channel->close();
}

void buffered_output_channel::write(int byte) {
    if (_count == _size)
        flush();
    _buffer[_count++] = static_cast<unsigned char>(byte);
}

void buffered_output_channel::write(unsigned char* buffer, int count) {
    if (count <= 0)
        return;  // nothing to store; the buffer stays as it is
    if (count <= _size - _count) {
        std::memcpy(_buffer.get() + _count, buffer, static_cast<size_t>(count));
        _count += count;
        return;
    }
    flush();
    _channel->write(buffer, count);
}

void buffered_output_channel::flush() {
    _channel->write(_buffer.get(), _count);
    _channel->flush();
    _count = 0;
}
