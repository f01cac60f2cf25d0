// package_source: the raw package stream of the front end, read from a
// package file.  It can be reconnected at any offset (what the front end does
// after a network error) and can simulate a broken connection: at each break
// offset, the first time the stream reaches it, reads fail with the network
// error until the stream is reconnected.
#pragma once

#include <set>
#include <string>

#include "streams/channel.h"

class package_source : public input_channel {
  public:
    explicit package_source(const std::string& path);
    ~package_source() override;
    package_source(const package_source&) = delete;
    package_source& operator=(const package_source&) = delete;

    bool is_open() const { return _fd >= 0; }
    // Offsets at which the connection breaks once each.
    void set_break_points(std::set<long> offsets) { _breaks = std::move(offsets); }
    // Continues the stream at `offset`; clears a pending network error.
    bool reconnect(long offset);
    long get_offset() const { return _offset; }
    int get_reconnects() const { return _reconnects; }

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override;
    int get_error() override { return _error; }

  private:
    int _fd = -1;
    long _offset = 0;
    int _error = 0;
    int _reconnects = 0;
    std::set<long> _breaks;
};
