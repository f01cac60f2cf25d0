#include "cli/fsdeploy/package_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "engine/env.h"

package_source::package_source(const std::string& path) {
    _fd = env::current()->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (_fd < 0)
        _error = CHANNEL_OPEN_ERROR;
}

package_source::~package_source() {
    close();
}

bool package_source::reconnect(long offset) {
    if (_fd < 0 || offset < 0)
        return false;
    if (env::current()->lseek(_fd, offset, SEEK_SET) != offset)
        return false;
    _offset = offset;
    _error = 0;
    ++_reconnects;
    return true;
}

int package_source::read() {
    unsigned char c;
    return read(&c, 1) == 1 ? c : -1;
}

int package_source::read(unsigned char* buffer, int count) {
    if (_fd < 0 || _error != 0 || count <= 0)
        return -1;
    // Stop at the next break point that has not fired yet.
    auto next = _breaks.lower_bound(_offset);
    long limit = count;
    if (next != _breaks.end()) {
        if (*next == _offset) {
            _breaks.erase(next);
            _error = CHANNEL_NETWORK_ERROR;
            return -1;
        }
        limit = std::min<long>(limit, *next - _offset);
    }
    ssize_t n = env::current()->read(_fd, buffer, static_cast<size_t>(limit));
    if (n < 0) {
        _error = CHANNEL_NETWORK_ERROR;
        return -1;
    }
    if (n == 0)
        return -1;
    _offset += n;
    return static_cast<int>(n);
}

long package_source::ignore(long count) {
    unsigned char scratch[4096];
    long done = 0;
    while (done < count) {
        int n = read(scratch, static_cast<int>(std::min<long>(count - done, sizeof scratch)));
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

void package_source::close() {
    if (_fd >= 0)
        env::current()->close(_fd);
    _fd = -1;
}
