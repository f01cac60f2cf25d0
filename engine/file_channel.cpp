/*
 * Reads and writes files through the current env, as unbuffered byte channels. Opening happens in
 * the constructors, which report failure through _error and _errno instead of throwing, and an
 * error sticks: later reads and writes then do nothing. Closing is safe to repeat and also happens
 * on destruction, but only an explicit close or sync lets the caller see a late write error.
 */
#include "engine/file_channel.h"

#include <unistd.h>

#include <cerrno>

#include "engine/env.h"

// ---------------------------------------------------------------- input

file_input_channel::file_input_channel(const pathname& path) : _path(path) {
    _fd = env::current()->open(_path.mbcs_str(), O_RDONLY | O_NOCTTY, 0);
    if (_fd < 0) {
        _errno = last_error();
        _error = CHANNEL_OPEN_ERROR;
    }
}

file_input_channel::~file_input_channel() {
    file_input_channel::close();
}

int file_input_channel::read() {
    unsigned char byte = 0;
    return read(&byte, 1) == 1 ? byte : -1;
}

// End of file and failure both return -1; only a failure sets _error, so that is what tells them
// apart. A short read is returned as it is.
int file_input_channel::read(unsigned char* buffer, int count) {
    if (_fd < 0 || _error != 0)
        return -1;
    if (count <= 0)
        return 0;
    ssize_t n = env::current()->read(_fd, buffer, static_cast<size_t>(count));
    if (n < 0) {
        _errno = last_error();
        _error = CHANNEL_READ_ERROR;
        return -1;
    }
    return n == 0 ? -1 : static_cast<int>(n);
}

// Skips by reading into a scratch buffer, so it needs no seeking. The result is below `count` when
// the file ends or a read fails first.
long file_input_channel::ignore(long count) {
    long skipped = 0;
    unsigned char scratch[8192];
    while (skipped < count) {
        long want = count - skipped;
        int chunk = want < static_cast<long>(sizeof scratch) ? static_cast<int>(want)
                                                             : static_cast<int>(sizeof scratch);
        int n = read(scratch, chunk);
        if (n <= 0)
            break;
        skipped += n;
    }
    return skipped;
}

void file_input_channel::close() {
    if (_fd >= 0) {
        env::current()->close(_fd);
        _fd = -1;
    }
}

// ---------------------------------------------------------------- output

file_output_channel::file_output_channel(const pathname& path, int mode) : _path(path) {
    // Mode 1 appends; every other mode empties an existing file.
    int flags = O_WRONLY | O_CREAT | O_NOCTTY | (mode == 1 ? O_APPEND : O_TRUNC);
    _fd = env::current()->open(_path.mbcs_str(), flags, 0666);
    if (_fd < 0) {
        _errno = last_error();
        _error = CHANNEL_OPEN_ERROR;
    }
}

file_output_channel::~file_output_channel() {
    file_output_channel::close();
}

void file_output_channel::write(int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    write(&b, 1);
}

void file_output_channel::write(unsigned char* buffer, int count) {
    if (_closed) {
        // A buffered writer destroyed after close flushes an empty block:
        // that loses nothing.  Data written after close is an error.
        if (count > 0 && _error == 0)
            _error = CHANNEL_WRITE_ERROR;
        return;
    }
    if (_fd < 0 || _error != 0 || count <= 0)
        return;
    int done = 0;
    while (done < count) {
        ssize_t n = env::current()->write(_fd, buffer + done, static_cast<size_t>(count - done));
        if (n <= 0) {
            // A write that returns 0 sets no errno, and going on could loop forever, so it counts
            // as EIO.
            _errno = n < 0 ? last_error() : EIO;
            _error = CHANNEL_WRITE_ERROR;
            return;
        }
        done += static_cast<int>(n);
    }
}

void file_output_channel::close() {
    if (_closed)
        return;
    _closed = true;
    if (_fd < 0)
        return;
    int fd = _fd;
    // Cleared before the close, so that the descriptor is never closed twice, even when closing
    // fails.
    _fd = -1;
    // Some file systems report a failed write only when the file is closed.
    if (env::current()->close(fd) != 0 && _error == 0) {
        _errno = last_error();
        _error = CHANNEL_WRITE_ERROR;
    }
}

// Returns 1 on success and 0 on failure. It must come before close: afterwards there is no
// descriptor left and the call counts as a write error.
int file_output_channel::sync() {
    if (_fd < 0) {
        if (_error == 0)
            _error = CHANNEL_WRITE_ERROR;
        return 0;
    }
    if (env::current()->fsync(_fd) != 0) {
        _errno = last_error();
        _error = CHANNEL_WRITE_ERROR;
        return 0;
    }
    return 1;
}
