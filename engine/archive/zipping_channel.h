// zipping_channel: writes a package archive to an output channel.
//
// Entries are written with a local header, the data (method 0 stored or 8
// deflated) and a 16-byte data descriptor with its signature; close()
// writes the central directory.  Deflated data is produced in pieces of
// 4096 input bytes with a sync flush after each piece, with the settings of
// compressor(-1, 0), so a prefix of whole pieces recompresses to the same
// bytes.  Names are stored as UTF-8 (flag bit 11).
//
// Local headers carry flag bit 3 (sizes follow in the descriptor) with a
// CRC of 0; a stored entry's header still carries its real sizes, so the
// next header starts at data start + size + 16.  A deflated entry's header
// carries its uncompressed size when it is known.
//
// Errors: get_error() is CHANNEL_ARCHIVE_TOO_LARGE (5) when the archive
// would pass max_archive_size, else the destination's error or the writer's
// own (CHANNEL_OPEN_ERROR: a file to add cannot be opened; CHANNEL_READ_ERROR:
// it could not be read or changed size while it was read; CHANNEL_FORMAT_ERROR:
// a bad entry: empty or overlong name, unknown method, data outside an entry
// or more or less data than a stored entry declared).  A failure found
// before an entry's first byte (a file that cannot be opened, an entry that
// would not fit) writes nothing: the archive stays whole and later entries
// may still be added.  A failure after that leaves a partial entry: every
// later call fails and close() writes no central directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/archive/read_ahead.h"
#include "engine/archive/zip_entry.h"
#include "engine/channels/channel.h"
#include "engine/strings/pathname.h"

class env;

class zipping_channel : public output_channel {
  public:
    // Writes to `dest`; the creator keeps ownership of `dest`.
    explicit zipping_channel(output_channel* dest);
    ~zipping_channel() override;

    // The largest archive the writer produces: every offset and size then
    // fits a signed 32-bit number.
    static constexpr long long max_archive_size = 0x7fffffffLL;

    // Adds the whole file `path` as one entry named `name` (empty: the
    // path's text without leading "/"), deflated when `compress` is
    // non-zero; a directory becomes a directory entry.  1 or 0.
    int add(const pathname& path, int compress, const ustring& name = ustring());
    // add() of the directory `path` whose status (links followed) the
    // caller read just now, without reading it again.  1 or 0 (0 also
    // when `status` is not a directory's).
    int add_directory(const pathname& path, const struct stat& status);
    // The delta form: `flag` 1 marks a delta entry whose CRC-32, as the
    // package sees it (get_current_entry, the reader's entry, get_crc_from_CEN),
    // is `full_crc`, the CRC of the complete file the delta rebuilds.  The
    // archive records the data's own CRC-32 where the format wants it (so
    // standard tools still test the archive) and `full_crc` in an extra field
    // of the local header and the central directory.  `flag` 0 is add().
    int add(const pathname& path, int compress, const ustring& name, int flag,
            unsigned long full_crc);
    // Reads, checks and compresses the files of `plan` on `threads` worker
    // threads ahead of the add() calls that name them (read_ahead.h; a plan
    // path is compared with add()'s path, both normalized).  add() of a
    // planned file writes what the workers made: the same entry, byte for
    // byte, that it writes without read-ahead, in the order of the add()
    // calls.  A file the workers could not use (it changed, vanished, is no
    // regular file) and a file outside the plan are added as before.  The
    // entries of planned files and of directories that follow each other
    // are gathered into writes of up to 256 KB, and from then on the
    // destination is written on a thread of its own, in order, while the
    // writer goes on (at most 16 writes wait): a destination that fails
    // is seen by a later call that writes, flush() or close(), which wait
    // for what was sent.  Call before the first add(); `block_size` as
    // read_ahead takes it.
    void read_ahead_files(std::vector<planned_file> plan, int threads,
                          size_t block_size = read_ahead::default_block_size);
    // The same in steps, for a caller that has other work meanwhile:
    // normalize_plan puts the paths of `plan` in the form add() compares
    // them in, on any thread and without the writer; use_read_ahead gives
    // the writer a read_ahead made of such a plan, before its first add().
    static void normalize_plan(std::vector<planned_file>& plan);
    // `path` normalized (pathname::normalized), the leading "./" of a path
    // below the current directory dropped first: the same path, found
    // without taking the rest apart when that is normal already.
    static pathname normal_path(const pathname& path);
    void use_read_ahead(std::unique_ptr<read_ahead> ahead);

    // Starts an entry (name, method, size, extra field and DOS time taken
    // from `entry`, and the mode the central directory records when the
    // entry sets one; an entry still open is closed first); data follows
    // through write(); close_entry() ends it.  A directory entry (name ending
    // in "/") is stored and carries no data.  A stored entry of unknown size
    // (-1) is kept in memory until close_entry(), because its header must
    // carry the real size: use add() for large files.  1 or 0.
    int put_next_entry(const zip_entry& entry);
    // The same for an entry deflated as one stream at whole_entry_level
    // without the pieces' flush points: smaller, for an entry that is always
    // read from its start, such as a package's first entry.  Its data is
    // kept in memory and deflated when the entry closes, in blocks of
    // whole_entry_block on every processor (block_deflate.h: the bytes do
    // not depend on the number of processors).  A stored entry is as
    // put_next_entry writes it.  `level` is zlib's (1 to 9), or
    // fastest_deflate_level (block_deflate.h) where the time counts more
    // than the size and the bytes need not be zlib's.  1 or 0.
    int put_next_whole_entry(const zip_entry& entry, int level = whole_entry_level);
    // zlib's default level: on a package's first entry (the encoded command
    // tree, 8 MB for 8,800 files) level 9 was 5 % smaller and took over
    // three times as long, a fifth of a stored pack.
    static constexpr int whole_entry_level = 6;
    static constexpr size_t whole_entry_block = size_t{1} << 20;
    // Ends the open entry (1 also when none is open); 0 on error.
    int close_entry();
    // The entry being written or last written (CRC and sizes final after
    // close_entry), or null.
    zip_entry* get_current_entry();
    // The entries closed so far, in the order they were written: the name
    // as the archive stores it (UTF-8), the CRC-32 and the size of the data
    // (for a delta entry, of the delta).  A view that stays valid until the
    // next entry closes.
    struct written_entry {
        std::string_view name;
        uint32_t crc = 0;
        long long size = 0;
    };
    size_t written_count() const;
    written_entry written_at(size_t i) const;
    // Bytes written to the destination so far (plus the start offset).
    long long get_bytes_written() const;
    // The destination already holds `offset` bytes (a stub before the
    // archive): header offsets and the size limit count them.  Call before
    // the first entry.
    void set_start_offset(long long offset);

    void write(int byte) override;
    void write(unsigned char* buffer, int count) override;
    void flush() override;
    // Ends an open entry, writes the central directory and flushes the
    // destination (which stays open: its creator closes it).  A second close
    // does nothing.  The destructor writes nothing.
    void close() override;
    int get_error() override;

  private:
    // Before a new entry: the open one is closed; false (with the error set)
    // when it cannot be, or when the archive is broken or closed.
    bool ready_for_entry();
    // The directory entry of `path` from its status (add, add_directory).
    int add_directory_entry(const pathname& path, const ustring& name, const struct stat& st);
    // add() of the planned file `planned` from what the read-ahead made: 1
    // or 0 as add(), or -1 when the read-ahead could not use the file.
    int add_prepared(long planned, const pathname& path, int compress, const ustring& name,
                     int flag, unsigned long full_crc);

    struct state;
    std::unique_ptr<state> _s;
};
