// package_source: the front end's raw package stream, a package file that
// can be reconnected at any offset (what the front end does after a network
// error) and that can simulate a broken connection: at each break offset,
// the first time the stream reaches it, reads fail with the network error
// until the stream is reconnected.
#pragma once

#include <set>

#include "engine/channels/package_stream.h"

class package_source : public package_stream {
  public:
    explicit package_source(const pathname& path) : _file(path) {}

    bool is_open() { return _file.get_error() == 0; }
    // Offsets at which the connection breaks once each.
    void set_break_points(std::set<long> offsets) { _breaks = std::move(offsets); }

    int reconnect(long offset) override;
    long get_offset() const override { return _file.get_offset(); }
    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override { _file.close(); }
    int get_error() override { return _broken ? CHANNEL_NETWORK_ERROR : _file.get_error(); }

  private:
    file_package_stream _file;
    std::set<long> _breaks;
    bool _broken = false;
};
