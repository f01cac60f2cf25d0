// Where the delta services read and write: a delta read at any offset, and
// a sink for the delta being built or the file being rebuilt.  The file
// forms go through env (every system call the runtime makes does); the
// memory forms serve tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/strings/pathname.h"

namespace fsdelta {

// A delta of known size, read at any offset.
class delta_input {
  public:
    virtual ~delta_input() = default;
    virtual uint64_t size() const = 0;
    // Reads up to `n` bytes at `offset`: the count read (short only at the
    // end), or -1 on a read error.
    virtual long long read_at(uint64_t offset, void* buffer, size_t n) = 0;
};

class memory_input : public delta_input {
  public:
    memory_input(const void* data, size_t size)
        : _data(static_cast<const unsigned char*>(data)), _size(size) {}
    uint64_t size() const override { return _size; }
    long long read_at(uint64_t offset, void* buffer, size_t n) override;

  private:
    const unsigned char* _data;
    size_t _size;
};

// Receives bytes in order; write_at rewrites bytes already written (the
// header of a delta whose sizes are known only at the end).
class byte_sink {
  public:
    virtual ~byte_sink() = default;
    virtual bool write(const void* data, size_t n) = 0;
    virtual bool write_at(uint64_t offset, const void* data, size_t n) = 0;
};

class memory_sink : public byte_sink {
  public:
    // At most `limit` bytes are taken; a write past it fails.
    explicit memory_sink(size_t limit = SIZE_MAX) : _limit(limit) {}
    bool write(const void* data, size_t n) override;
    bool write_at(uint64_t offset, const void* data, size_t n) override;
    const std::string& data() const { return _data; }

  private:
    std::string _data;
    size_t _limit;
};

// Bytes of a known size, not initialised before they are filled.
class byte_buffer {
  public:
    // False when the memory cannot be had.
    bool allocate(size_t size);
    uint8_t* data() { return _data.get(); }
    const uint8_t* data() const { return _data.get(); }
    size_t size() const { return _size; }

  private:
    std::unique_ptr<uint8_t[]> _data;
    size_t _size = 0;
};

// An open file of env.  The descriptor is closed with the object.
class env_file {
  public:
    env_file() = default;
    ~env_file();
    env_file(const env_file&) = delete;
    env_file& operator=(const env_file&) = delete;

    // Opens for reading.  False with errno's number in error().
    bool open_read(const pathname& path);
    // Opens an existing file (a new temporary name) for writing, emptied.
    bool open_write(const pathname& path);
    bool is_open() const { return _fd >= 0; }
    int error() const { return _error; }
    // The size by fstat; false on error.
    bool size(uint64_t& out);
    // The whole file into `out`, at most `limit` bytes (a larger file is
    // refused before anything is allocated: `too_large` is set), with its
    // CRC-32.  False on error.
    bool read_all(byte_buffer& out, uint64_t limit, uint32_t& crc, bool& too_large);
    // Reads up to `n` bytes from the current position: count (0 at the
    // end) or -1.
    long long read(void* buffer, size_t n);
    long long read_at(uint64_t offset, void* buffer, size_t n);
    bool write(const void* data, size_t n);
    bool write_at(uint64_t offset, const void* data, size_t n);
    // Closes and reports close(2)'s result; false also when not open.
    bool close_checked();
    void close();

  private:
    int _fd = -1;
    int _error = 0;
    uint64_t _position = 0;
    bool _positioned = true;  // the descriptor's offset is _position
};

class file_input : public delta_input {
  public:
    explicit file_input(env_file& f, uint64_t size) : _file(f), _size(size) {}
    uint64_t size() const override { return _size; }
    long long read_at(uint64_t offset, void* buffer, size_t n) override {
        return _file.read_at(offset, buffer, n);
    }

  private:
    env_file& _file;
    uint64_t _size;
};

class file_sink : public byte_sink {
  public:
    explicit file_sink(env_file& f) : _file(f) {}
    bool write(const void* data, size_t n) override { return _file.write(data, n); }
    bool write_at(uint64_t offset, const void* data, size_t n) override {
        return _file.write_at(offset, data, n);
    }

  private:
    env_file& _file;
};

}  // namespace fsdelta
