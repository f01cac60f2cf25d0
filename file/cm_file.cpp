/*
 * Manages the defaults, copies and restart state of one packaged file's object. The table from
 * file_fields() drives the field work, so constructors reset the own fields through it before they
 * set paths or copy. Ordinary copies leave the restart file behind; take_restart_state carries it
 * over.
 */
#include "file/cm_file.h"

#include <utility>

#include "engine/run/export.h"

cm_file::cm_file() {
    init();
}

cm_file::cm_file(const ustring& destination, const ustring& source) {
    init();
    _destination = destination;
    _source = source;
}

cm_file::cm_file(const pathname& destination, const pathname& source) {
    init();
    _destination = destination;
    _source = source;
}

cm_file::cm_file(const cm_file& other) : file_system_object(other) {
    init_own_fields();
    copy_from(other);
}

cm_file::cm_file(const file_system_object& other) : file_system_object(other) {
    init_own_fields();
}

cm_file::cm_file(const file_system_object& other, const pathname& destination,
                 const pathname& source)
    : file_system_object(other) {
    init_own_fields();
    _destination = destination;
    _source = source;
}

cm_file& cm_file::operator=(const cm_file& other) {
    // Without this return, self-assignment would reach the clearing step and empty the object's
    // own restart file.
    if (this == &other)
        return *this;
    file_system_object::operator=(other);
    copy_from(other);
    // Like the service path, the restart file stays with the instance that
    // saved it.
    field_table::clear_instance_fields(*this, file_fields());
    return *this;
}

cm_file::~cm_file() = default;

void cm_file::init() {
    init_own_fields();
    // An inherited field, so it is set here and not in init_own_fields(), which the copying
    // constructors call after the base value has been copied.
    _descend_dirs = 0;
}

void cm_file::init_own_fields() {
    field_table::init(*this, file_fields());
}

void cm_file::copy_from(const cm_file& other) {
    if (this == &other)
        return;
    field_table::copy(*this, other, file_fields());
}

cm_file* cm_file::build() {
    return new cm_file();
}

cm_file* cm_file::clone() const {
    return new cm_file(*this);
}

void cm_file::set_default_attributes() {
    _unix_file_attributes = 0x0029C000;
    _netware_file_attributes = 0x2000;
    _fat_file_attributes = 0;
    _ntfs_file_attributes = 0;
}

void cm_file::set_restart_entry(zip_entry* entry) {
    _restart_entry = entry;
    // An owner of a different header is let go, while passing the pointer already owned keeps it
    // alive. A null entry therefore clears both.
    if (_restart_entry_owner.get() != entry)
        _restart_entry_owner.reset();
}

void cm_file::own_restart_entry(std::shared_ptr<zip_entry> entry) {
    _restart_entry_owner = std::move(entry);
    // Read from the member, since the move has left the parameter empty.
    _restart_entry = _restart_entry_owner.get();
}

void cm_file::take_restart_state(const cm_file& other) {
    if (this == &other)
        return;
    _restart_file = other._restart_file;
    _restart_flag = other._restart_flag;
    _restart_entry = other._restart_entry;
    // Sharing the owner keeps the header alive here even after the other object drops it.
    _restart_entry_owner = other._restart_entry_owner;
}

FSD_EXPORT codable* make_CmFile() {
    return cm_file::build();
}

void cm_file::get_carried_paths(std::vector<carried_path>& out) const {
    file_system_object::get_carried_paths(out);
    if (!_restart_file.is_empty())
        out.push_back({_restart_file, path_role::working_file});
}
