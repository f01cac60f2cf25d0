// The binary form of file_system_object: fields 200 to 236, after the
// engine part.
#include "engine/codec/codec.h"
#include "objects/file_system_object.h"

void file_system_object::encode_object(encoder& e) const {
    cm_object::encode_object(e);
    e.encode_string_field(200, _destination);
    e.encode_string_field(201, _service_path);
    e.encode_integer_field(202, _creation_time);
    e.encode_integer_field(203, _last_access_time);
    e.encode_integer_field(204, _last_archive_time);
    e.encode_integer_field(205, _last_write_time);
    e.encode_integer_field(206, static_cast<int>(_fat_file_attributes));
    e.encode_integer_field(207, static_cast<int>(_netware_file_attributes));
    e.encode_integer_field(208, static_cast<int>(_ntfs_file_attributes));
    e.encode_integer_field(209, static_cast<int>(_unix_file_attributes));
    e.encode_string_field(210, _unix_owner_name);
    e.encode_string_field(211, _unix_group_name);
    e.encode_boolean_field(212, _create_dirs);
    e.encode_boolean_field(213, _remove_empty_dirs);
    e.encode_boolean_field(214, _remote);
    e.encode_long_field(215, _file_size);
    e.encode_short_field(216, _compression_method);
    e.encode_boolean_field(217, _compute_crc);
    e.encode_long_field(218, _crc);
    e.encode_boolean_field(219, _override_fat);
    e.encode_boolean_field(220, _override_netware);
    e.encode_boolean_field(221, _override_ntfs);
    e.encode_boolean_field(222, _override_unix);
    e.encode_long_field(223, _unix_uid);
    e.encode_long_field(224, _unix_gid);
    e.encode_boolean_field(225, _verify_crc);
    e.encode_string_field(226, _source);
    e.encode_boolean_field(227, _substitute_variables);
    e.encode_boolean_field(228, _temporary);
    e.encode_boolean_field(229, _remove_extraneous);
    e.encode_boolean_field(230, _descend_dirs);
    e.encode_boolean_field(231, _rename_if_locked);
    e.encode_long_field(232, _base_crc);
    e.encode_integer_field(233, _delta_compressible);
    e.encode_integer_field(234, _is_signature);
    e.encode_string_field(235, _inventory_description);
    e.encode_string_field(236, _inventory_version);
}

namespace {

// Absent fields leave the target as it is (the decoder's rule); these adapt
// the record's field types to the decoder's.
void decode_unsigned(decoder& d, int number, uint32_t& target) {
    int value = 0;
    if (d.decode_integer_field(number, value))
        target = static_cast<uint32_t>(value);
}

// Long fields are 32-bit: a CRC above 0x7FFFFFFF comes back negative and
// keeps its bits when stored as unsigned.
void decode_long(decoder& d, int number, uint32_t& target) {
    long value = 0;
    if (d.decode_long_field(number, value))
        target = static_cast<uint32_t>(value);
}

void decode_long(decoder& d, int number, int32_t& target) {
    long value = 0;
    if (d.decode_long_field(number, value))
        target = static_cast<int32_t>(value);
}

void decode_yes_no_default(decoder& d, int number, yes_no_default& target) {
    int value = 0;
    if (d.decode_integer_field(number, value))
        target = static_cast<yes_no_default>(value);
}

// Path and inventory fields are decoded through a working string that is
// emptied first, so an absent field gives an empty value.
ustring decode_or_empty(decoder& d, int number) {
    ustring value;
    d.decode_string_field(number, value);
    return value;
}

}  // namespace

codable* file_system_object::decode_object(decoder& d, long version) {
    cm_object::decode_object(d, version);
    _destination = decode_or_empty(d, 200);
    _service_path = decode_or_empty(d, 201);
    d.decode_integer_field(202, _creation_time);
    d.decode_integer_field(203, _last_access_time);
    d.decode_integer_field(204, _last_archive_time);
    d.decode_integer_field(205, _last_write_time);
    decode_unsigned(d, 206, _fat_file_attributes);
    decode_unsigned(d, 207, _netware_file_attributes);
    decode_unsigned(d, 208, _ntfs_file_attributes);
    decode_unsigned(d, 209, _unix_file_attributes);
    d.decode_string_field(210, _unix_owner_name);
    d.decode_string_field(211, _unix_group_name);
    d.decode_boolean_field(212, _create_dirs);
    d.decode_boolean_field(213, _remove_empty_dirs);
    d.decode_boolean_field(214, _remote);
    decode_long(d, 215, _file_size);
    d.decode_short_field(216, _compression_method);
    d.decode_boolean_field(217, _compute_crc);
    decode_long(d, 218, _crc);
    d.decode_boolean_field(219, _override_fat);
    d.decode_boolean_field(220, _override_netware);
    d.decode_boolean_field(221, _override_ntfs);
    d.decode_boolean_field(222, _override_unix);
    decode_long(d, 223, _unix_uid);
    decode_long(d, 224, _unix_gid);
    d.decode_boolean_field(225, _verify_crc);

    // The source of a non-remote object is taken exactly as stored; that of
    // a remote object passes through the decoder's string processing.
    const int saved_switch = d.process_strings;
    if (_remote == 0)
        d.process_strings = 0;
    _source = decode_or_empty(d, 226);
    if (_remote == 0)
        d.process_strings = saved_switch;

    d.decode_boolean_field(227, _substitute_variables);
    d.decode_boolean_field(228, _temporary);
    d.decode_boolean_field(229, _remove_extraneous);
    d.decode_boolean_field(230, _descend_dirs);
    d.decode_boolean_field(231, _rename_if_locked);
    decode_long(d, 232, _base_crc);
    decode_yes_no_default(d, 233, _delta_compressible);
    decode_yes_no_default(d, 234, _is_signature);
    _inventory_description = decode_or_empty(d, 235);
    _inventory_version = decode_or_empty(d, 236);
    return this;
}
