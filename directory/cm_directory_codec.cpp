// Binary form of cm_directory: the file_system_object fields, then the
// stored own fields of directory_fields() in table order (501).
#include "directory/cm_directory.h"
#include "engine/codec/codec.h"

void cm_directory::encode_object(encoder& e) const {
    file_system_object::encode_object(e);
    field_table::for_each(directory_fields(),
                          [&](const auto& f) { field_table::encode(e, *this, f); });
}

codable* cm_directory::decode_object(decoder& d, long version) {
    if (file_system_object::decode_object(d, version) == nullptr)
        return nullptr;
    field_table::for_each(directory_fields(),
                          [&](const auto& f) { field_table::decode(d, *this, f); });
    return d.ok() ? this : nullptr;
}
