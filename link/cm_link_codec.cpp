// Binary form of cm_link: the file's fields, then the stored own fields of
// link_fields() in table order (101 to 103).
#include "engine/codec/codec.h"
#include "link/cm_link.h"

namespace {
// The source field of the record.
constexpr int source_field = 226;
}  // namespace

void cm_link::encode_object(encoder& e) const {
    cm_file::encode_object(e);
    field_table::for_each(link_fields(), [&](const auto& f) { field_table::encode(e, *this, f); });
}

codable* cm_link::decode_object(decoder& d, long version) {
    if (cm_file::decode_object(d, version) == nullptr)
        return nullptr;
    field_table::for_each(link_fields(), [&](const auto& f) { field_table::decode(d, *this, f); });
    // The record reads the source of an object that is not remote exactly
    // as stored, since it names a place on the preparation host.  A hard
    // link's source is a file on the target: it takes the variables a
    // destination takes (the install target, say).
    if (get_mode() == mode::hard && _remote == 0 && d.process_strings != 0) {
        ustring source;
        if (d.decode_string_field(source_field, source))
            _source = source;
    }
    return d.ok() ? this : nullptr;
}
