// read_disk_attributes: the UNIX mode, owner and group of a path whose
// status a `file` holds (file::hold_status), put on a file system object as
// a snapshot of the path (get_object) would describe them, so that the
// checks can compare them (equal_attributes) without a second look at the
// path or a copy of the object.
#pragma once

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
