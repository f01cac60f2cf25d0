// The binary form of file_system_object: the engine part, then the stored
// fields of record_fields() in table order (200 to 236).
#include "engine/codec/codec.h"
#include "objects/file_system_object.h"

void file_system_object::encode_object(encoder& e) const {
    cm_object::encode_object(e);
    field_table::for_each(record_fields(),
                          [&](const auto& f) { field_table::encode(e, *this, f); });
}

codable* file_system_object::decode_object(decoder& d, long version) {
    cm_object::decode_object(d, version);
    field_table::for_each(record_fields(), [&](const auto& f) {
        if (f.decode != field_table::decode_rule::empties_as_stored_unless_remote) {
            field_table::decode(d, *this, f);
            return;
        }
        // The source of a non-remote object is taken exactly as stored;
        // that of a remote object passes through the decoder's string
        // processing.  _remote is read before the source.
        const int saved_switch = d.process_strings;
        const bool as_stored = _remote == 0;
        if (as_stored)
            d.process_strings = 0;
        field_table::decode(d, *this, f);
        if (as_stored)
            d.process_strings = saved_switch;
    });
    return this;
}
