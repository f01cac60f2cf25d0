#include "objects/file_system_object.h"

#include "engine/files/file.h"
#include "engine/run/export.h"

file_system_object::file_system_object() {
    init();
}

file_system_object::file_system_object(const ustring& destination, const ustring& source) {
    init();
    _destination = destination;
    _source = source;
}

file_system_object::file_system_object(const pathname& destination, const pathname& source) {
    init();
    _destination = destination;
    _source = source;
}

file_system_object::file_system_object(const ustring& destination) {
    init();
    _destination = destination;
}

file_system_object::file_system_object(const pathname& destination) {
    init();
    _destination = destination;
}

file_system_object::file_system_object(const file_system_object& other) : cm_object(other) {
    init();
    copy_from(other);
}

file_system_object& file_system_object::operator=(const file_system_object& other) {
    if (this == &other)
        return *this;
    cm_object::operator=(other);
    copy_from(other);
    // The staging path belongs to the instance that was staged.
    _service_path.clear();
    return *this;
}

file_system_object::~file_system_object() = default;

void file_system_object::init() {
    _creation_time = 0;
    _last_access_time = 0;
    _last_archive_time = 0;
    _last_write_time = 0;
    _fat_file_attributes = 0;
    _netware_file_attributes = 0;
    _ntfs_file_attributes = 0;
    _unix_file_attributes = 0;
    _unix_uid = -1;
    _unix_gid = -1;
    _create_dirs = 1;
    _remove_empty_dirs = 1;
    _remote = 0;
    _file_size = 0;
    _compression_method = 0;
    _compute_crc = 0;
    _verify_crc = 0;
    _crc = 0;
    _substitute_variables = 0;
    _remove_extraneous = 0;
    _descend_dirs = 0;
    _temporary = 0;
    _override_fat = 0;
    _override_netware = 0;
    _override_ntfs = 0;
    _override_unix = 0;
    _rename_if_locked = 0;
    _base_crc = 0;
    _base_moved = 0;
    _delta_compressible = YND_DEFAULT;
    _is_signature = YND_NO;
    _container = nullptr;
}

file_system_object* file_system_object::build() {
    return new file_system_object();
}

void file_system_object::copy_from(const file_system_object& other) {
    if (this == &other)
        return;
    _destination = other._destination;
    _source = other._source;
    _locked_backup = other._locked_backup;
    _creation_time = other._creation_time;
    // _service_path is never copied.
    _last_access_time = other._last_access_time;
    _last_archive_time = other._last_archive_time;
    _last_write_time = other._last_write_time;
    _fat_file_attributes = other._fat_file_attributes;
    _netware_file_attributes = other._netware_file_attributes;
    _ntfs_file_attributes = other._ntfs_file_attributes;
    _unix_file_attributes = other._unix_file_attributes;
    _unix_owner_name = other._unix_owner_name;
    _unix_group_name = other._unix_group_name;
    _unix_uid = other._unix_uid;
    _unix_gid = other._unix_gid;
    _create_dirs = other._create_dirs;
    _remove_empty_dirs = other._remove_empty_dirs;
    _remote = other._remote;
    _file_size = other._file_size;
    _compression_method = other._compression_method;
    _compute_crc = other._compute_crc;
    _verify_crc = other._verify_crc;
    _crc = other._crc;
    _substitute_variables = other._substitute_variables;
    _remove_extraneous = other._remove_extraneous;
    _descend_dirs = other._descend_dirs;
    _temporary = other._temporary;
    _override_fat = other._override_fat;
    _override_netware = other._override_netware;
    _override_ntfs = other._override_ntfs;
    _override_unix = other._override_unix;
    _rename_if_locked = other._rename_if_locked;
    _base_crc = other._base_crc;
    _base_path = other._base_path;
    _base_moved = other._base_moved;
    _delta_file = other._delta_file;
    _delta_compressible = other._delta_compressible;
    _is_signature = other._is_signature;
    _inventory_description = other._inventory_description;
    _inventory_version = other._inventory_version;
    _container = other._container;
}

file_system_object* file_system_object::clone() const {
    return new file_system_object(*this);
}

int file_system_object::add(int) {
    return _result;
}
int file_system_object::save(zipping_channel*) {
    return _result;
}
int file_system_object::load() {
    return _result;
}

ustring file_system_object::get_name() {
    return ustring(_destination.mbcs_str());
}

bool file_system_object::is_valid(int need_source) const {
    if (_destination.is_empty())
        return false;
    return need_source == 0 || !_source.is_empty();
}

bool file_system_object::is_file() const {
    return file(_destination).is_file() != 0;
}

void file_system_object::set_time(const time_values& t) {
    _creation_time = t.creation_time;
    _last_access_time = t.last_access_time;
    _last_archive_time = t.last_archive_time;
    _last_write_time = t.last_write_time;
}

void file_system_object::get_time(time_values& t) const {
    t.creation_time = _creation_time;
    t.last_access_time = _last_access_time;
    t.last_archive_time = _last_archive_time;
    t.last_write_time = _last_write_time;
}

FSD_EXPORT codable* make_FileSystemObject() {
    return file_system_object::build();
}

void file_system_object::get_carried_paths(std::vector<carried_path>& out) const {
    out.push_back({_destination, path_role::destination});
    if (!_service_path.is_empty())
        out.push_back({_service_path, path_role::service_path});
    if (!_base_path.is_empty())
        out.push_back({_base_path, path_role::base});
    if (_remote != 0)
        out.push_back({_source, path_role::remote_source});
}
