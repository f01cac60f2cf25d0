/*
 * Builds, copies and describes the record that package objects in the file system share. Defaults
 * and copies are driven by the table from record_fields(), so a field added there needs no change
 * here. Every constructor runs init() before anything else in its body, because the numbers and
 * pointers have no value until then. The add, save and load operations do no work at this level
 * and hand back _result, while the log functions write to the package's message list if there is a
 * package.
 */
#include "objects/file_system_object.h"

#include <cstring>

#include "engine/channels/channel.h"
#include "engine/files/file.h"
#include "engine/run/export.h"
#include "engine/strings/util.h"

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
    // copy_from skips fields marked as instance, so init() runs first to give any number or
    // pointer with that mark a defined value.
    init();
    copy_from(other);
}

file_system_object& file_system_object::operator=(const file_system_object& other) {
    // Without this return, assigning an object to itself would go on to empty its own service
    // path.
    if (this == &other)
        return *this;
    cm_object::operator=(other);
    copy_from(other);
    // The staging path belongs to the instance that was staged.
    field_table::clear_instance_fields(*this, record_fields());
    return *this;
}

file_system_object::~file_system_object() = default;

void file_system_object::init() {
    field_table::init(*this, record_fields());
}

file_system_object* file_system_object::build() {
    return new file_system_object();
}

void file_system_object::copy_from(const file_system_object& other) {
    if (this == &other)
        return;
    field_table::copy(*this, other, record_fields());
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

FSD_EXPORT codable* make_FileSystemObject() {
    return file_system_object::build();
}

void file_system_object::get_carried_paths(std::vector<carried_path>& out) const {
    // The destination goes in even when empty, and so does the source of a remote object. A local
    // object with a base path but no service path gives two entries.
    out.push_back({_destination, path_role::destination});
    if (!_service_path.is_empty())
        out.push_back({_service_path, path_role::service_path});
    if (!_base_path.is_empty())
        out.push_back({_base_path, path_role::base});
    if (_remote != 0)
        out.push_back({_source, path_role::remote_source});
}

void file_system_object::log_system_error(int number, const pathname& path, int err) const {
    if (_package == nullptr)
        return;
    _package->get_messages().add(number, path, dec(err), nullptr);
    _package->get_messages().set_last_reason(std::strerror(err));
}

void file_system_object::log_channel_error(int number, const pathname& path, int code,
                                           int err) const {
    if (_package == nullptr)
        return;
    _package->get_messages().add(number, path, dec(code), nullptr);
    // With code 5 and err 13, the message carries 5 but the reason is the system's text for 13.
    _package->get_messages().set_last_reason(err != 0 ? std::strerror(err)
                                                      : channel_error_text(code));
}
