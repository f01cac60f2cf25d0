#include "cli/fsdeploy/package_source.h"

#include <algorithm>

int package_source::reconnect(long offset) {
    if (!_file.reconnect(offset))
        return 0;
    _broken = false;
    return 1;
}

int package_source::read() {
    unsigned char c;
    return read(&c, 1) == 1 ? c : -1;
}

int package_source::read(unsigned char* buffer, int count) {
    if (_broken || count <= 0)
        return -1;
    // Deliver up to the next break point that has not fired yet.
    const long offset = _file.get_offset();
    auto next = _breaks.lower_bound(offset);
    if (next != _breaks.end()) {
        if (*next == offset) {
            _breaks.erase(next);
            _broken = true;
            return -1;
        }
        count = static_cast<int>(std::min<long>(count, *next - offset));
    }
    return _file.read(buffer, count);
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
