// zipping_channel: writes a package archive to an output channel.
//
// Entries are written with a local header, the data (method 0 stored or 8
// deflated) and a 16-byte data descriptor with its signature; close()
// writes the central directory.  Deflated data is produced in pieces of
// 4096 input bytes with a sync flush after each piece, with the settings of
// compressor(-1, 0), so a prefix of whole pieces recompresses to the same
// bytes.  Names are stored as UTF-8 (flag bit 11).
//
// Errors: get_error() is CHANNEL_ARCHIVE_TOO_LARGE (5) when the archive
// would pass 2 GB, else the destination's error or the writer's own.
#pragma once

#include <memory>

#include "engine/pathname.h"
#include "engine/zip_entry.h"
#include "streams/channel.h"

class zipping_channel : public output_channel {
public:
    // Writes to `dest`; the creator keeps ownership of `dest`.
    explicit zipping_channel(output_channel* dest);
    ~zipping_channel() override;

    // Adds the whole file `path` as one entry named `name` (empty: the
    // path's text without leading "/"), deflated when `compress` is
    // non-zero; a directory becomes a directory entry.  1 or 0.
    int add(const pathname& path, int compress, const ustring& name = ustring());
    // The delta form: `flag` 1 marks a delta entry whose recorded CRC-32 is
    // `full_crc` (the CRC of the complete file) instead of the data's own.
    int add(const pathname& path, int compress, const ustring& name, int flag,
            unsigned long full_crc);
    // Starts an entry (name and method taken from `entry`); data follows
    // through write(); close_entry() ends it.  1 or 0.
    int put_next_entry(const zip_entry& entry);
    int close_entry();
    // The entry being written or last written (CRC and sizes final after
    // close_entry), or null.
    zip_entry* get_current_entry();
    // Bytes written to the destination so far.
    long long get_bytes_written() const;

    void write(int byte) override;
    void write(unsigned char* buffer, int count) override;
    void flush() override;
    // Ends an open entry and writes the central directory; a second close
    // does nothing.
    void close() override;
    int get_error() override;

private:
    struct state;
    std::unique_ptr<state> _s;
};
