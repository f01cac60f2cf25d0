// read_disk_attributes: the UNIX mode, owner and group of a path whose
// status a `file` holds (file::hold_status), put on a file system object as
// a snapshot of the path (get_object) would describe them, so that the
// checks can compare them (equal_attributes) without a second look at the
// path or a copy of the object.
//
// known_status: while one is in scope, load_attributes of exactly its path
// takes the path's status (links followed) from it instead of reading it,
// for a caller that read it just now.  Objects are loaded on the engine's
// one thread; one known_status at a time is in effect (an inner one hides
// an outer one until it goes).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "engine/files/file.h"
#include "objects/file_system_object.h"

// Where the status gives no mode (it cannot be read), `defined` (the
// object that is compared) gives the mode and ids, as in its snapshot.
inline void read_disk_attributes(file& target, const file_system_object& defined,
                                 file_system_object& facts) {
    uint32_t mask = static_cast<uint32_t>(defined.get_unix_attributes());
    int uid = defined.get_user_id();
    int gid = defined.get_group_id();
    target.get_attributes(mask, uid, gid);
    facts.set_unix_attributes(mask);
    facts.set_user_id(uid);
    facts.set_group_id(gid);
}

class known_status {
  public:
    known_status(const pathname& path, const struct stat& status);
    ~known_status();
    known_status(const known_status&) = delete;
    known_status& operator=(const known_status&) = delete;

    // The status in effect for `path`, or null.
    static const struct stat* of(const pathname& path);

  private:
    const pathname& _path;
    const struct stat& _status;
    const known_status* _previous;
};
