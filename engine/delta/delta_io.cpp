/*
 * Reads and writes delta bytes either in memory or through a descriptor of env. env_file tracks
 * the wanted offset in _position and seeks only while _positioned is false, so a run of sequential
 * calls costs no lseek. The read_at and write_at forms just change these two fields and hand over
 * to the plain read and write. read_all builds on size, read_at and byte_buffer to load a file and
 * take its CRC in one go. A failed system call leaves its number in _error for the caller to
 * report.
 */
#include "engine/delta/delta_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/archive/crc.h"
#include "engine/files/env.h"

namespace fsdelta {

long long memory_input::read_at(uint64_t offset, void* buffer, size_t n) {
    // This test also keeps the subtraction below from wrapping.
    if (offset >= _size)
        return 0;
    const size_t count = std::min<uint64_t>(n, _size - offset);
    std::memcpy(buffer, _data + offset, count);
    return static_cast<long long>(count);
}

bool memory_sink::write(const void* data, size_t n) {
    // The data never outgrows _limit, so the difference cannot wrap, while a sum of sizes could. A
    // write is taken whole or not at all: with a limit of 10 and 8 bytes held, 3 more are refused
    // and the 8 stay.
    if (n > _limit - _data.size())
        return false;
    _data.append(static_cast<const char*>(data), n);
    return true;
}

bool memory_sink::write_at(uint64_t offset, const void* data, size_t n) {
    // Rewrites only bytes already held and never extends the data: with 10 bytes held, 3 bytes at
    // offset 8 are refused because only 2 remain there.
    if (offset > _data.size() || n > _data.size() - offset)
        return false;
    std::memcpy(_data.data() + offset, data, n);
    return true;
}

env_file::~env_file() {
    close();
}

void env_file::close() {
    if (_fd >= 0) {
        // Keeps errno across the close, so a caller can still report the failure that led here.
        const int saved = errno;
        env::current()->close(_fd);
        errno = saved;
        _fd = -1;
    }
}

bool env_file::open_read(const pathname& path) {
    close();
    _fd = env::current()->open(path.mbcs_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (_fd < 0) {
        _error = last_error();
        return false;
    }
    _position = 0;
    _positioned = true;
    return true;
}

bool env_file::open_write(const pathname& path) {
    close();
    // Without O_CREAT the file must already exist, and O_NOFOLLOW makes a symbolic link as the
    // last path component fail.
    _fd = env::current()->open(path.mbcs_str(),
                               O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (_fd < 0) {
        _error = last_error();
        return false;
    }
    _position = 0;
    _positioned = true;
    return true;
}

bool env_file::size(uint64_t& out) {
    struct stat st {};
    if (_fd < 0 || env::current()->fstat(_fd, &st) != 0) {
        // With no descriptor fstat was not called, so errno would be stale.
        _error = _fd < 0 ? EBADF : last_error();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        _error = EINVAL;
        return false;
    }
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

long long env_file::read(void* buffer, size_t n) {
    if (!_positioned) {
        if (env::current()->lseek(_fd, static_cast<off_t>(_position), SEEK_SET) < 0) {
            _error = last_error();
            return -1;
        }
        _positioned = true;
    }
    for (;;) {
        const ssize_t got = env::current()->read(_fd, buffer, n);
        if (got >= 0) {
            _position += static_cast<uint64_t>(got);
            return got;
        }
        if (errno != EINTR) {
            _error = last_error();
            return -1;
        }
    }
}

long long env_file::read_at(uint64_t offset, void* buffer, size_t n) {
    if (_fd < 0)
        return -1;
    // Reading 100 bytes at 0 and then at 100 needs no seek, since the first read left _position at
    // 100.
    if (offset != _position || !_positioned) {
        _position = offset;
        _positioned = false;
    }
    size_t total = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (total < n) {
        const long long got = read(out + total, n - total);
        if (got < 0)
            return -1;
        // End of file gives a short count rather than an error; callers such as read_all compare
        // it with what they asked for.
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    return static_cast<long long>(total);
}

bool byte_buffer::allocate(size_t size) {
    // Size 0 succeeds with a null data pointer, so null alone does not mean failure.
    _data.reset(size == 0 ? nullptr : new (std::nothrow) uint8_t[size]);
    _size = _data || size == 0 ? size : 0;
    return _data != nullptr || size == 0;
}

bool env_file::read_all(byte_buffer& out, uint64_t limit, uint32_t& crc, bool& too_large) {
    too_large = false;
    uint64_t total = 0;
    if (!size(total))
        return false;
    if (total > limit) {
        too_large = true;
        return false;
    }
    if (!out.allocate(static_cast<size_t>(total))) {
        _error = ENOMEM;
        return false;
    }
    const long long got = read_at(0, out.data(), out.size());
    if (got < 0)
        return false;
    if (static_cast<uint64_t>(got) != total) {
        // The file changed size while it was read.
        _error = EIO;
        return false;
    }
    // Nothing may follow what fstat reported.
    unsigned char probe = 0;
    // read_at left the position at the reported end, so one more byte here means that the file
    // grew. A failing read is reported as EIO too.
    if (read(&probe, 1) != 0) {
        _error = EIO;
        return false;
    }
    crc = crc32_update(crc32_initial, out.data(), out.size());
    return true;
}

bool env_file::write(const void* data, size_t n) {
    if (_fd < 0)
        return false;
    if (!_positioned) {
        if (env::current()->lseek(_fd, static_cast<off_t>(_position), SEEK_SET) < 0) {
            _error = last_error();
            return false;
        }
        _positioned = true;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = env::current()->write(_fd, p, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            _error = last_error();
            return false;
        }
        // A write that makes no progress would otherwise loop forever.
        if (put == 0) {
            _error = EIO;
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
        _position += static_cast<uint64_t>(put);
    }
    return true;
}

bool env_file::write_at(uint64_t offset, const void* data, size_t n) {
    const uint64_t end = _position;
    _position = offset;
    _positioned = false;
    const bool ok = write(data, n);
    // Puts the append position back: after 500 bytes, rewriting the first 60 leaves _position at
    // 60, and this returns it to 500. The next write then seeks there first.
    if (_position < end)
        _position = end;
    _positioned = false;
    return ok;
}

bool env_file::close_checked() {
    if (_fd < 0)
        return false;
    const int fd = _fd;
    // Forgotten before the close, so that the destructor cannot close the same number again, even
    // when this close fails.
    _fd = -1;
    if (env::current()->close(fd) != 0) {
        _error = last_error();
        return false;
    }
    return true;
}

}  // namespace fsdelta
