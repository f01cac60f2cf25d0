// What cm_file's add shares with the work it leaves to a write_behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class cm_file;
class deferred_work;
class file_output_channel;
class write_behind;

// The bytes of an entry read whole, in a buffer of the write_behind's.
struct written_data {
    std::unique_ptr<unsigned char[]> bytes;
    size_t capacity = 0;
};

// How the work writes an entry.
struct entry_write {
    int open_mode = 0;                // file_output_channel's, for the destination the worker opens
    bool quiet_open_failure = false;  // a failed open adds no message
    bool check_through_fd = false;    // the written file is read back through its descriptor
    // The check of the destination for locks was left to the work: it runs
    // before the destination is opened, and a locked one is refused
    // (message 116, RC_LOCKED) as the check would have refused it.
    bool probe_lock = false;
};

// The CRC-32 of what the open file `fd` holds, read from its start through
// the descriptor: the check of the written file without opening it again.
// `size` is what was written.  False when the file cannot be read.
bool crc_through_descriptor(int fd, long long size, uint32_t& crc);

// The work that writes `object`'s entry (`size` bytes of `data`) to its
// destination (cm_file::write_entry, as `how` says): through `out`, or,
// when it is null, through the destination opened by the worker, for
// `behind`, which gets the buffer back at finish().  From now until
// finish() the object's messages go to a package of the work's own.
std::unique_ptr<deferred_work> make_file_written_behind(cm_file& object, write_behind& behind,
                                                        std::unique_ptr<file_output_channel> out,
                                                        const entry_write& how, written_data data,
                                                        size_t size, uint32_t entry_crc);

// `work`, just left by `copy` (a copy of `original` that stages it), keeps
// the copy and ends original's PHASE_PREPARE when it finishes.
void finish_staging_behind(deferred_work& work, std::unique_ptr<cm_file> copy, cm_file& original);
