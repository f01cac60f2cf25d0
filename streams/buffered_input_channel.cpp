/*
 * Both reads and the skip share one window, the bytes from _position up to _count in _buffer; the
 * reads refill an empty window through fill(), while ignore() drains it and leaves the rest to the
 * source.
 */
#include "streams/buffered_input_channel.h"

#include <cstring>

buffered_input_channel::buffered_input_channel(input_channel* source, int size)
    : filter_input_channel(source),
      _buffer(std::make_unique_for_overwrite<unsigned char[]>(size)),
      _size(size) {}

// The buffer goes first (member destruction), then the base class closes and
// destroys the source unless it is inhibited.
buffered_input_channel::~buffered_input_channel() = default;

void buffered_input_channel::fill() {
    _position = 0;
    int n = _channel->read(_buffer.get(), _size);
    // A failed read becomes an empty window, so the callers' test after fill() needs no separate
    // error path.
    _count = n < 0 ? 0 : n;
}

int buffered_input_channel::read() {
    if (_position >= _count) {
        fill();
        if (_position >= _count)
            return -1;
    }
    return _buffer[_position++];
}

int buffered_input_channel::read(unsigned char* buffer, int count) {
    if (count < 0)
        return 0;
    int available = _count - _position;
    if (available <= 0) {
        fill();
        available = _count - _position;
        if (available <= 0)
            return -1;
    }
    int n = count < available ? count : available;
    if (n > 0)
        std::memcpy(buffer, _buffer.get() + _position, static_cast<size_t>(n));
    _position += n;
    return n;
}

long buffered_input_channel::ignore(long count) {
    if (count < 0)
        return 0;
    long available = _count - _position;
    if (available >= count) {
        _position += static_cast<int>(count);
        return count;
    }
    _position = _count;
    // With 10 bytes left and a count of 25, the source is asked for 15 and its answer is added to
    // the 10.
    return available + _channel->ignore(count - available);
}
