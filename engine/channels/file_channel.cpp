#include "engine/channels/file_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/files/env.h"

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

// Opens `path` for writing as a regular file with this one name, emptied:
// anything else found there (a link of either kind, a FIFO, a device) is
// unlinked and a new file created in its place.  O_NONBLOCK keeps a FIFO
// from blocking the open; it means nothing for a regular file.
namespace {

int open_own_file_with(const char* path, int base) {
    env* e = env::current();
    // Usually nothing is there yet: a new file needs no further look.
    int fd = e->open(path, base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    fd = e->open(path, base | O_CREAT, 0666);
    if (fd < 0 && errno != ELOOP && errno != ENXIO)
        return -1;
    if (fd >= 0) {
        struct stat st;
        if (e->fstat(fd, &st) != 0) {
            const int err = errno;
            e->close(fd);
            errno = err;
            return -1;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
            if (st.st_size > 0 && e->ftruncate(fd, 0) != 0) {
                const int err = errno;
                e->close(fd);
                errno = err;
                return -1;
            }
            return fd;
        }
        e->close(fd);
    }
    // Replace the name.  O_EXCL: should something take it again meanwhile,
    // the open fails rather than write through it.
    if (e->unlink(path) != 0 && errno != ENOENT)
        return -1;
    return e->open(path, base | O_CREAT | O_EXCL, 0666);
}

}  // namespace

int open_own_file(const char* path, bool readable) {
    const int base = (readable ? O_RDWR : O_WRONLY) | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    if (!readable)
        return open_own_file_with(path, base);
    // What is read back through a readable descriptor must not change the
    // file's access time, which the installer sets before the read-back.
    // Only the file's owner may ask for that: a file there already that
    // belongs to another user is opened without it.
    const int fd = open_own_file_with(path, base | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return open_own_file_with(path, base);
}

file_output_channel::file_output_channel(const pathname& path, int mode) : _path(path) {
    if ((mode & exclusive) != 0) {
        const bool readable = (mode & ~exclusive) == own_readable;
        const int flags = (readable ? O_RDWR | O_NOATIME : O_WRONLY) | O_NOCTTY | O_NOFOLLOW |
                          O_NONBLOCK | O_CREAT | O_EXCL;
        // A new file is this user's own: reads through it may leave its
        // access time alone.
        _fd = env::current()->open(_path.mbcs_str(), flags, 0666);
        _readable = readable && _fd >= 0;
    } else if (mode == 1) {
        _fd =
            env::current()->open(_path.mbcs_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND, 0666);
    } else if (mode == own_readable) {
        // A file there already that this user may write but not read is
        // written as mode 0 writes it, and is not readable through _fd.
        _fd = open_own_file(_path.mbcs_str(), true);
        _readable = _fd >= 0;
        if (_fd < 0 && errno == EACCES)
            _fd = open_own_file(_path.mbcs_str());
    } else {
        _fd = open_own_file(_path.mbcs_str());
    }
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
    _fd = -1;
    // Some file systems report a failed write only when the file is closed.
    if (env::current()->close(fd) != 0 && _error == 0) {
        _errno = last_error();
        _error = CHANNEL_WRITE_ERROR;
    }
}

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
