/*
 * Serves reads from a string in memory and turns a pending break into an error that sticks until
 * reconnect() clears it. The single-byte read and ignore() go through the block read, so breaks,
 * the read limit and the delivered count apply to them alike.
 */
#include "tests/support/fault_stream.h"

#include <cstring>

int fault_stream::reconnect(long offset) {
    if (offset < 0 || offset > static_cast<long>(_data.size()))
        return 0;
    _offset = offset;
    _error = 0;
    ++_reconnects;
    return 1;
}

long fault_stream::deliverable() {
    long limit = static_cast<long>(_data.size());
    auto next = _breaks.lower_bound(_offset);
    if (next != _breaks.end() && *next < limit)
        limit = *next;
    return limit - _offset;
}

int fault_stream::read() {
    unsigned char b = 0;
    return read(&b, 1) == 1 ? b : -1;
}

int fault_stream::read(unsigned char* buffer, int count) {
    if (_error != 0)
        return -1;
    if (count <= 0)
        return 0;
    long n = deliverable();
    // Zero means a pending break or the end of the data. A break is erased as it fires, so
    // reconnecting to the same offset reads on; at the plain end -1 comes back with the error
    // still 0.
    if (n == 0) {
        auto at = _breaks.find(_offset);
        if (at != _breaks.end()) {
            _breaks.erase(at);
            _error = CHANNEL_NETWORK_ERROR;
        }
        return -1;
    }
    if (n > count)
        n = count;
    if (_max_read > 0 && n > _max_read)
        n = _max_read;
    std::memcpy(buffer, _data.data() + _offset, static_cast<size_t>(n));
    _offset += n;
    _delivered += n;
    return static_cast<int>(n);
}

long fault_stream::ignore(long count) {
    long done = 0;
    unsigned char scratch[4096];
    while (done < count) {
        const long want = count - done < 4096 ? count - done : 4096;
        const int got = read(scratch, static_cast<int>(want));
        if (got < 0)
            break;
        done += got;
    }
    return done;
}
