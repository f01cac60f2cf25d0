/*
 * Delivers a file's bytes from a tracked raw offset, so that reading can go on from a chosen
 * position after a failure. Opening and seeking both go through open_at(), which the constructor,
 * reconnect() and ignore() share. A failed read leaves an error that stops further reads and skips
 * until reconnect() succeeds.
 */
#include "engine/channels/package_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/files/env.h"

file_package_stream::file_package_stream(const pathname& path) : _path(path) {
    if (!open_at(0))
        _error = CHANNEL_OPEN_ERROR;
}

file_package_stream::~file_package_stream() {
    close();
}

bool file_package_stream::open_at(long offset) {
    env* e = env::current();
    if (_fd < 0) {
        _fd = e->open(_path.to_mbcs().c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (_fd < 0)
            return false;
    }
    // An open descriptor is reused and only moved. _offset changes after the seek has succeeded,
    // so a failed seek leaves the old value.
    if (e->lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    _offset = offset;
    return true;
}

int file_package_stream::reconnect(long offset) {
    if (offset < 0)
        return 0;
    if (!open_at(offset)) {
        // A descriptor still missing means the open failed; otherwise it was the seek.
        _error = _fd < 0 ? CHANNEL_OPEN_ERROR : CHANNEL_READ_ERROR;
        return 0;
    }
    _error = 0;
    return 1;
}

int file_package_stream::read() {
    unsigned char b = 0;
    return read(&b, 1) == 1 ? b : -1;
}

int file_package_stream::read(unsigned char* buffer, int count) {
    if (_fd < 0 || _error != 0)
        return -1;
    if (count <= 0)
        return 0;
    for (;;) {
        const ssize_t got = env::current()->read(_fd, buffer, static_cast<size_t>(count));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            _error = CHANNEL_READ_ERROR;
            return -1;
        }
        // The end of the file sets no error, which is how callers tell it from a failure.
        if (got == 0)
            return -1;
        _offset += static_cast<long>(got);
        return static_cast<int>(got);
    }
}

long file_package_stream::ignore(long count) {
    if (_fd < 0 || _error != 0 || count <= 0)
        return 0;
    env* e = env::current();
    struct stat st {};
    if (e->fstat(_fd, &st) != 0) {
        _error = CHANNEL_READ_ERROR;
        return 0;
    }
    long skip = count;
    // Seeking past the end would succeed, so the skip is cut to what remains: at offset 90 of 100
    // bytes, ignore(50) skips 10.
    if (static_cast<long long>(_offset) + skip > static_cast<long long>(st.st_size))
        skip = st.st_size > _offset ? static_cast<long>(st.st_size - _offset) : 0;
    if (skip > 0 && !open_at(_offset + skip)) {
        _error = CHANNEL_READ_ERROR;
        return 0;
    }
    return skip;
}

void file_package_stream::close() {
    if (_fd >= 0)
        env::current()->close(_fd);
    _fd = -1;
}
