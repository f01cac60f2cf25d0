// Channels on files.  All system calls go through env.
#pragma once

#include "engine/channels/channel.h"
#include "engine/strings/pathname.h"

// Reads a file.  If it cannot be opened, get_error() is CHANNEL_OPEN_ERROR at
// once and every read returns -1; a failed read gives CHANNEL_READ_ERROR.
// get_errno() tells the system's reason.  Reads are unbuffered: wrap the
// channel in a buffered_input_channel for small reads.
class file_input_channel : public input_channel {
  public:
    explicit file_input_channel(const pathname& path);
    ~file_input_channel() override;
    file_input_channel(const file_input_channel&) = delete;
    file_input_channel& operator=(const file_input_channel&) = delete;

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override;  // a second close does nothing
    int get_error() override { return _error; }
    int get_errno() const { return _errno; }
    const pathname& get_path() const { return _path; }

  private:
    pathname _path;
    int _fd = -1;
    int _error = 0;
    int _errno = 0;
};

// Writes a file.  Mode 0 creates or truncates it (mode 0666 & ~umask), mode 1
// appends (creating it when missing).  Mode 0 writes a file of its own name:
// a symbolic link, a hard link (a file with more than one name), a FIFO or
// a device at the path is replaced by a new regular file, never written
// through, so a name planted in a tree cannot redirect the data elsewhere.  If it cannot be opened,
// get_error() is CHANNEL_OPEN_ERROR at once and writes are dropped; a failed or short write gives
// CHANNEL_WRITE_ERROR (later writes are dropped).  Writes go straight to the file: wrap the channel
// in a buffered_output_channel for small writes. close() after close and write after close are
// tolerated: bytes written after close are dropped and set CHANNEL_WRITE_ERROR; an empty write
// after close (a buffered writer destroyed after it was closed) is no error.
// Opens `path` for writing (a descriptor of env, or -1 with errno set) as a
// regular file of its own, emptied: whatever else is at the name (a link of
// either kind, a FIFO, a device) is replaced by a new file (mode 0666 &
// ~umask), never written through.  `readable`: opened for reading too
// (O_RDWR), which fails with EACCES for a file there already that may be
// written but not read; reads through it leave the access time alone
// (O_NOATIME) wherever this user owns the file.
int open_own_file(const char* path, bool readable = false);

class file_output_channel : public output_channel {
  public:
    // Mode own_readable writes as mode 0 does and opens the file for
    // reading too where it can (readable() tells), so that what was written
    // can be read back through get_fd() before the channel is closed.
    static constexpr int own_readable = 2;
    // Added to mode 0 or own_readable: the file must be new.  Whatever is
    // at the name stays as it is, and the open fails (get_errno() EEXIST).
    static constexpr int exclusive = 4;
    file_output_channel(const pathname& path, int mode);
    ~file_output_channel() override;
    file_output_channel(const file_output_channel&) = delete;
    file_output_channel& operator=(const file_output_channel&) = delete;

    void write(int byte) override;
    void write(unsigned char* buffer, int count) override;
    void flush() override {}
    void close() override;
    int get_error() override { return _error; }
    int get_errno() const { return _errno; }
    // fsync of the data written so far; 1 or 0 (sets the error).
    int sync();
    const pathname& get_path() const { return _path; }
    // The open descriptor (-1 once closed or when the open failed), for
    // calls on the open file (attributes); it stays this channel's.
    int get_fd() const { return _fd; }
    // Whether get_fd() may be read (mode own_readable only).
    bool readable() const { return _readable && _fd >= 0; }

  private:
    pathname _path;
    int _fd = -1;
    int _error = 0;
    int _errno = 0;
    bool _closed = false;
    bool _readable = false;
};
