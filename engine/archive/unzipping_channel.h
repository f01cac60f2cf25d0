// unzipping_channel: forward-only reader of a package archive stream.
//
// It reads local entry headers and entry data from its source channel and
// never seeks.  Reading through the channel interface delivers the data of
// the current entry (inflated for method 8) and returns -1 at the entry's
// end; the entry's CRC-32 and sizes are checked there against the data
// descriptor or header (a mismatch is CHANNEL_READ_ERROR).  get_error() is
// the reader's own error, or its source's (CHANNEL_NETWORK_ERROR 12,
// CHANNEL_READ_ERROR 14) when the source failed.
//
// Count of bytes read (get_bytes_read): a raw stream offset.  After a header
// and inside stored data it is the offset of the next byte not yet
// delivered; inside deflated data it is the offset where the entry's data
// starts (zip_entry::get_data_offset); after an entry ended it is past the
// data and the data descriptor.  A new reader starts at 0; set_bytes_read
// tells it where its source starts in the raw stream.
//
// Every size in a header is bounded before it is used: hostile input gives
// an error, never a crash, a hang or a huge allocation.  The reader holds one
// fixed buffer (read_block bytes, enough for the largest header the format
// allows) and reads its source in blocks of that size.
//
// Errors (get_error): CHANNEL_FORMAT_ERROR for a malformed structure (bad
// signature, unknown method, encrypted entry, inconsistent central
// directory), CHANNEL_READ_ERROR for data that ended early or does not match
// its CRC-32 or sizes, or the source's own code when the source failed.  A
// header or descriptor is taken whole or not at all: when the source fails
// inside one, the count still names its first byte.  After an error every
// call fails until resync().
//
// Entries: bit 3 entries end with a descriptor (with or without its
// signature; 24 bytes with 64-bit sizes).  A stored bit 3 entry whose header
// carries no sizes ends where a descriptor with the right CRC-32 and sizes
// follows the data.  At the central directory the reader reads on to the end
// record and checks the directory against the entries it has read (all of
// them when it read the archive from its first byte).
#pragma once

#include <memory>

#include "engine/archive/zip_entry.h"
#include "engine/channels/channel.h"
#include "engine/strings/pathname.h"

class output_channel;

class unzipping_channel : public filter_input_channel {
  public:
    // Reads `source`, which it owns unless the source is inhibited.
    explicit unzipping_channel(input_channel* source);
    ~unzipping_channel() override;

    // Skips what is left of the current entry, then reads the next local
    // header.  The entry belongs to the reader and stays valid until the
    // next call.  Null at the central directory (end of entries, error 0)
    // or on error (get_error() non-zero).
    zip_entry* get_next_entry();
    // The same for an entry that must be a directory entry (name ending in
    // "/"); another kind of entry is CHANNEL_FORMAT_ERROR.
    zip_entry* get_next_directory_entry();
    // The current entry, or null.
    zip_entry* get_current_entry();
    // Resume: makes a copy of `entry` the current entry and delivers its
    // data from the start without reading a header.  For a deflated entry
    // the count of bytes read is taken from the entry's data offset.
    void set_current_entry(const zip_entry& entry);
    // The "entry size word": the expected size of the current entry's data
    // (-1: unknown).  A stored entry ends there; any entry that delivers
    // another size fails its check.
    void set_entry_size(long long size);
    // The most bytes the current entry may deliver (-1: no bound): an entry
    // that passes it fails with CHANNEL_READ_ERROR as soon as it does,
    // whatever its headers say.  Each new entry starts without a bound.
    void set_entry_limit(long long max_size);
    // Forgets buffered bytes, the source's failure and the current entry:
    // the source (reconnected by its owner) continues at raw offset
    // `offset` with a local header.
    void resync(long offset);

    // Bytes the reader asks of its source per read.
    static constexpr int read_block = 1 << 18;

    long get_bytes_read() const;
    void set_bytes_read(long count);

    // Copies the current entry's data to `out`; returns the bytes copied
    // or -1 on error.
    long long copy_file(output_channel* out);
    // Copies the current entry's data into a new file at `dest`.  1 or 0.
    int copy_file(const pathname& dest);

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override;
    int get_error() override;

  private:
    struct state;
    std::unique_ptr<state> _s;
};
