// package_stream: the raw package stream under the archive reader, which
// can continue at any offset after a broken connection.
#pragma once

#include "engine/channels/channel.h"
#include "engine/strings/pathname.h"

class package_stream : public input_channel {
  public:
    // Continues the stream at raw offset `offset` and clears a failure.
    // 1 or 0.
    virtual int reconnect(long offset) = 0;
    // Raw offset of the next byte the stream delivers.
    virtual long get_offset() const = 0;
};

// A package stream read from a package file (no buffering of its own: the
// archive reader reads in large blocks).  A file that cannot be opened gives
// CHANNEL_OPEN_ERROR at once; a failed read CHANNEL_READ_ERROR.  All system
// calls go through env.
class file_package_stream : public package_stream {
  public:
    explicit file_package_stream(const pathname& path);
    ~file_package_stream() override;
    file_package_stream(const file_package_stream&) = delete;
    file_package_stream& operator=(const file_package_stream&) = delete;

    int reconnect(long offset) override;
    long get_offset() const override { return _offset; }

    int read() override;
    // Up to `count` bytes; -1 at the end of the file or on error.
    int read(unsigned char* buffer, int count) override;
    // Skips up to `count` bytes (never past the end); returns the number
    // skipped.
    long ignore(long count) override;
    // A second close does nothing; reconnect() reopens the file.
    void close() override;
    int get_error() override { return _error; }

  private:
    bool open_at(long offset);

    pathname _path;
    int _fd = -1;
    long _offset = 0;
    int _error = 0;
};
