/*
 * Both channels keep their bytes in a string, so a test can script how the input ends and
 * afterwards check which calls were made. On the input side remaining() decides how much can still
 * go out, and it is also where an error set by fail_after() becomes visible to get_error().
 */
#include "tests/support/memory_channels.h"

#include <algorithm>
#include <cstring>
#include <utility>

memory_input_channel::memory_input_channel(std::string data, int* destroyed)
    : _data(std::move(data)), _limit(_data.size()), _destroyed(destroyed) {}

memory_input_channel::~memory_input_channel() {
    if (_destroyed != nullptr)
        ++*_destroyed;
}

void memory_input_channel::fail_after(size_t limit, int error) {
    // A limit past the data is cut to its size, so reads stay inside _data: limit 10 on 4 bytes
    // gives 4.
    _limit = std::min(limit, _data.size());
    _error = error;
}

size_t memory_input_channel::remaining() {
    if (_position >= _limit) {
        // The error shows when a caller runs into the limit, not when the last byte before it is
        // delivered.
        if (_error != 0)
            _failed = true;
        return 0;
    }
    return _limit - _position;
}

int memory_input_channel::read() {
    ++byte_reads;
    if (remaining() == 0)
        return -1;
    return static_cast<unsigned char>(_data[_position++]);
}

int memory_input_channel::read(unsigned char* buffer, int count) {
    ++block_reads;
    block_requests.push_back(count);
    size_t n = remaining();
    if (n == 0)
        return -1;
    // The end was tested first, so a channel stalled at its limit gives -1, not 0.
    if (count <= 0 || _position >= _stall_at)
        return 0;
    n = std::min(n, static_cast<size_t>(count));
    if (_max_read > 0)
        n = std::min(n, static_cast<size_t>(_max_read));
    // A read that starts before the stall point stops at it: position 3, stall at 5 and count 10
    // deliver at most 2 bytes.
    if (_stall_at > _position)
        n = std::min(n, _stall_at - _position);
    std::memcpy(buffer, _data.data() + _position, n);
    _position += n;
    return static_cast<int>(n);
}

long memory_input_channel::ignore(long count) {
    ignores.push_back(count);
    if (count <= 0)
        return 0;
    size_t n = std::min(remaining(), static_cast<size_t>(count));
    _position += n;
    return static_cast<long>(n);
}

memory_output_channel::~memory_output_channel() {
    if (_destroyed != nullptr)
        ++*_destroyed;
}

void memory_output_channel::write(int byte) {
    events.push_back({'b', 0});
    data.push_back(static_cast<char>(byte & 0xff));
}

void memory_output_channel::write(unsigned char* buffer, int count) {
    events.push_back({'w', count});
    if (count > 0)
        data.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
}

std::vector<int> memory_output_channel::block_writes() const {
    std::vector<int> sizes;
    for (const event& e : events) {
        if (e.kind == 'w')
            sizes.push_back(e.size);
    }
    return sizes;
}
