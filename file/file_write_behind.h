// What cm_file's add shares with the work it leaves to a write_behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class cm_file;
class deferred_work;
class file_output_channel;

// The CRC-32 of what the open file `fd` holds, read from its start through
// the descriptor: the check of the written file without opening it again.
// `size` is what was written.  False when the file cannot be read.
bool crc_through_descriptor(int fd, long long size, uint32_t& crc);

// The work that writes `object`'s entry (`size` bytes of `data`) to the
// destination open in `out` (cm_file::write_entry), for the package's
// write_behind.  From now until finish() the object's messages go to a
// package of the work's own.
std::unique_ptr<deferred_work> make_file_written_behind(cm_file& object,
                                                        std::unique_ptr<file_output_channel> out,
                                                        std::vector<unsigned char> data,
                                                        size_t size, uint32_t entry_crc,
                                                        bool check_through_fd);
