// fd_guard: closes a descriptor of the system-call seam when the scope ends
// (errno is kept, so a failure reported before the close stays readable).
#pragma once

#include <cerrno>

#include "engine/files/env.h"

class fd_guard {
  public:
    explicit fd_guard(int fd) : _fd(fd) {}
    ~fd_guard() {
        if (_fd >= 0) {
            int saved = errno;
            env::current()->close(_fd);
            errno = saved;
        }
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return _fd; }
    // Closes now and reports close(2)'s result.
    int close() {
        int fd = _fd;
        _fd = -1;
        return fd >= 0 ? env::current()->close(fd) : 0;
    }

  private:
    int _fd;
};
