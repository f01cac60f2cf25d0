// In-memory channels for tests: a source that can end with an error and
// counts how it is used, and a destination that records every call.
#pragma once

#include <string>
#include <vector>

#include "engine/channels/channel.h"

// Delivers `data`; when an error code is set, the data ends after `limit`
// bytes with that code (every later read gives -1).  Block reads deliver at
// most `max_read` bytes each (0: no limit).  Counts reads, ignores and
// closes, and adds 1 to `*destroyed` (when given) on destruction.
class memory_input_channel : public input_channel {
  public:
    explicit memory_input_channel(std::string data, int* destroyed = nullptr);
    ~memory_input_channel() override;

    // From now on the channel ends with `error` after `limit` bytes.
    void fail_after(size_t limit, int error);
    void set_max_read(int max_read) { _max_read = max_read; }
    // From `position` on, block reads deliver 0 bytes (no progress, no end).
    void stall_at(size_t position) { _stall_at = position; }

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override { ++closes; }
    int get_error() override { return _failed ? _error : 0; }

    size_t position() const { return _position; }

    int byte_reads = 0;               // calls of read()
    int block_reads = 0;              // calls of read(buffer, count)
    std::vector<int> block_requests;  // `count` of each block read
    std::vector<long> ignores;        // `count` of each ignore()
    int closes = 0;

  private:
    // Bytes that can still be delivered before the end or the error.
    size_t remaining();

    std::string _data;
    size_t _position = 0;
    size_t _limit;
    int _error = 0;
    bool _failed = false;
    int _max_read = 0;
    size_t _stall_at = static_cast<size_t>(-1);
    int* _destroyed;
};

// Records every call: the bytes written, one event per call in order, and the
// closes (a second close and writes after close are accepted and recorded).
class memory_output_channel : public output_channel {
  public:
    struct event {
        char kind;  // 'b' single byte, 'w' block write, 'f' flush, 'c' close
        int size;   // bytes of a block write, else 0
        bool operator==(const event&) const = default;
    };

    explicit memory_output_channel(int* destroyed = nullptr) : _destroyed(destroyed) {}
    ~memory_output_channel() override;

    void write(int byte) override;
    void write(unsigned char* buffer, int count) override;
    void flush() override { events.push_back({'f', 0}); }
    void close() override {
        events.push_back({'c', 0});
        ++closes;
    }
    int get_error() override { return error; }

    // Only the block writes, as their sizes.
    std::vector<int> block_writes() const;

    std::string data;
    std::vector<event> events;
    int closes = 0;
    int error = 0;

  private:
    int* _destroyed;
};
