// piece_buffer: a buffer of a fixed size kept between files, so that
// copying and checking thousands of small files does not allocate (and
// fault in) a fresh buffer for each one.
//
// A few spare buffers are kept for the whole process; a piece_buffer takes
// a spare of its size if one is free and gives it back when it is
// destroyed, so one caller holds a buffer at a time and callers on other
// threads simply get buffers of their own.  (A thread_local buffer would do
// the same, but this library is loaded with dlopen, and its thread-local
// variables then live in dynamic TLS, which the leak checker of the
// sanitizer build fails to walk.)
#pragma once

#include <cstddef>
#include <memory>

class piece_buffer {
  public:
    explicit piece_buffer(size_t size);
    ~piece_buffer();
    piece_buffer(const piece_buffer&) = delete;
    piece_buffer& operator=(const piece_buffer&) = delete;

    unsigned char* get() const { return _data.get(); }
    size_t size() const { return _size; }

  private:
    size_t _size;
    std::unique_ptr<unsigned char[]> _data;
};
