/*
 * Reads go to _current, which moves from _first to _second at most once under _switch_pending; the
 * byte read and the block read each decide on that move, and ignore() advances through the byte
 * read.
 */
#include "streams/composite_input_channel.h"

composite_input_channel::composite_input_channel(input_channel* first, input_channel* second)
    : filter_input_channel(first), _first(first), _second(second), _current(first) {}

// Both channels are closed here; the base class then closes `_first` once
// more and destroys it unless it is inhibited.
composite_input_channel::~composite_input_channel() {
    if (_first != nullptr)
        _first->close();
    if (_second != nullptr)
        _second->close();
}

void composite_input_channel::switch_to_second() {
    _switch_pending = 0;
    _current = _second;
}

int composite_input_channel::read() {
    int byte = _current->read();
    if (byte == -1) {
        // Asked before the switch, since afterwards get_error() answers for _second.
        if (_current->get_error() != 0)
            return -1;
        if (_switch_pending == 1) {
            switch_to_second();
            return _current->read();
        }
    }
    return byte;
}

int composite_input_channel::read(unsigned char* buffer, int count) {
    if (count <= 0)
        return 0;
    int total = 0;
    int last = 0;
    while (total < count) {
        last = _current->read(buffer + total, count - total);
        if (last < 0) {
            if (_switch_pending == 0)
                break;
            // The same call goes on with _second: after 4 of 10 bytes, the next request is for 6
            // at buffer + 4.
            switch_to_second();
            continue;
        }
        if (last == 0)
            break;
        total += last;
    }
    // An end met after some bytes were stored is held back, so the caller gets those bytes first.
    if (last < 0 && total == 0)
        return -1;
    return total;
}

long composite_input_channel::ignore(long count) {
    for (long i = 0; i < count; ++i)
        read();
    return count;
}

void composite_input_channel::close() {
    if (_first != nullptr)
        _first->close();
    if (_second != nullptr)
        _second->close();
}

int composite_input_channel::get_error() {
    return _current->get_error();
}
