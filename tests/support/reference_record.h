// A reference record: every field of a file system object (and its engine
// part) set to a value that is neither its default nor that of another
// field, for the tests of the stored form and of round trips through it.
#pragma once

#include "objects/file_system_object.h"

// Fields without a setter are reached through T, a test class that opens
// them.  The fields that are not stored are set too, so that a codec that
// wrote them would show.
template <typename T>
void set_every_record_field(T& o) {
    o.set_shared(1);
    o.set_ref_count(3);
    o.set_detail(1);
    o.set_result(9);
    o.set_destination("/opt/app/bin/tool");
    o.set_service_path("/srv/.stage/ab12");
    o.set_time({1000, 2000, 3000, 4000});
    o._fat_file_attributes = 0x5;
    o._netware_file_attributes = 0x3FEF;
    o._ntfs_file_attributes = 0x11;
    o._unix_file_attributes = 0x03FFC000;
    o.set_owner_name("owner");
    o.set_group_name("group");
    o.set_create_dirs(0);
    o.set_remove_empty_dirs(0);
    o.set_remote(1);
    o._file_size = 123456789;
    o.set_compression_method(8);
    o.set_compute_crc(1);
    o.set_crc(0xDEADBEEF);
    o.set_override_fat(1);
    o.set_override_netware(1);
    o.set_override_ntfs(1);
    o.set_override_unix(1);
    o.set_user_id(1001);
    o.set_group_id(1002);
    o.set_verify_crc(1);
    o.set_source("/mnt/share/tool");
    o.set_substitute_variables(1);
    o.set_temporary(1);
    o.set_remove_extraneous(1);
    o.set_descend_dirs(1);
    o.set_rename_if_locked(1);
    o.set_base_crc(0x87654321);
    o.set_base_path("/opt/app/bin/tool.base");
    o.set_delta_compressible(YND_YES);
    o.set_is_signature(YND_DEFAULT);
    o.set_inventory_description("Tool");
    o.set_inventory_version("1.2.3");
}

// Opens the fields of the record that have no setter, for classes built on
// it: set_every_record_field(record_probe_of<cm_directory>&) and the like.
template <typename T>
struct record_probe_of : T {
    using T::_fat_file_attributes;
    using T::_file_size;
    using T::_netware_file_attributes;
    using T::_ntfs_file_attributes;
    using T::_unix_file_attributes;
};
