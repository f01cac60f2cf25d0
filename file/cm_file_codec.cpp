// Binary form of cm_file: the file_system_object fields, then
// 303 _restart_file, 304 _restart_flag, 305 _restart_entry (a nested
// zip_entry or null), 306 _file_version, 307 _translate.
#include <memory>

#include "engine/codec/codec.h"
#include "file/cm_file.h"

void cm_file::encode_object(encoder& e) const {
    // Encoding records the base file's CRC first.  The object is never
    // const itself where the engine encodes it.
    const_cast<cm_file*>(this)->set_base_crc_value();
    file_system_object::encode_object(e);
    e.encode_string_field(303, _restart_file);
    e.encode_boolean_field(304, _restart_flag);
    e.encode_object_field(305, _restart_entry);
    e.encode_string_field(306, _file_version);
    e.encode_boolean_field(307, _translate);
}

codable* cm_file::decode_object(decoder& d, long version) {
    if (file_system_object::decode_object(d, version) == nullptr)
        return nullptr;
    ustring path;
    d.decode_string_field(303, path);
    _restart_file = path;
    d.decode_boolean_field(304, _restart_flag);
    codable* entry = nullptr;
    if (d.decode_object_field(305, entry)) {
        std::unique_ptr<codable> holder(entry);
        if (auto* ze = dynamic_cast<zip_entry*>(holder.get())) {
            holder.release();
            own_restart_entry(std::shared_ptr<zip_entry>(ze));
        } else {
            set_restart_entry(nullptr);
        }
    }
    d.decode_string_field(306, _file_version);
    d.decode_boolean_field(307, _translate);
    return d.ok() ? this : nullptr;
}
