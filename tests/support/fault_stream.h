// fault_stream: a package stream over bytes in memory that breaks like a
// network connection, for tests of resumed transfers.
#pragma once

#include <set>
#include <string>

#include "engine/channels/package_stream.h"

// Delivers `data`.  At each break point (a raw offset), the first time the
// stream reaches it, the connection breaks: reads deliver the bytes before
// the offset, then fail with CHANNEL_NETWORK_ERROR until reconnect().  Each
// break point fires once.  reconnect() continues at any offset.  Block reads
// deliver at most `max_read` bytes (0: no limit).
class fault_stream : public package_stream {
  public:
    explicit fault_stream(std::string data) : _data(std::move(data)) {}

    // Breaks once when the stream reaches `offset`.
    void fail_after(long offset) { _breaks.insert(offset); }
    void set_break_points(const std::set<long>& offsets) { _breaks = offsets; }
    void set_max_read(int max_read) { _max_read = max_read; }

    int reconnect(long offset) override;
    long get_offset() const override { return _offset; }
    int get_reconnects() const { return _reconnects; }
    // Bytes delivered over the stream's life (across reconnections).
    long long get_delivered() const { return _delivered; }

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override { ++_closes; }
    int get_error() override { return _error; }
    int get_closes() const { return _closes; }

  private:
    // Bytes deliverable before the end or the next pending break.
    long deliverable();

    std::string _data;
    std::set<long> _breaks;
    long _offset = 0;
    int _error = 0;
    int _max_read = 0;
    int _reconnects = 0;
    int _closes = 0;
    long long _delivered = 0;
};
