// Binary form of cm_file: the file_system_object fields, then the stored
// own fields of file_fields() in table order (303 to 307).
#include <memory>
#include <type_traits>

#include "engine/codec/codec.h"
#include "file/cm_file.h"

void cm_file::encode_object(encoder& e) const {
    // Encoding records the base file's CRC first.  The object is never
    // const itself where the engine encodes it.
    const_cast<cm_file*>(this)->set_base_crc_value();
    file_system_object::encode_object(e);
    field_table::for_each(file_fields(), [&](const auto& f) { field_table::encode(e, *this, f); });
}

void cm_file::decode_restart_entry(decoder& d, int number) {
    codable* entry = nullptr;
    if (!d.decode_object_field(number, entry))
        return;
    std::unique_ptr<codable> holder(entry);
    if (auto* ze = dynamic_cast<zip_entry*>(holder.get())) {
        holder.release();
        own_restart_entry(std::shared_ptr<zip_entry>(ze));
    } else {
        set_restart_entry(nullptr);
    }
}

codable* cm_file::decode_object(decoder& d, long version) {
    if (file_system_object::decode_object(d, version) == nullptr)
        return nullptr;
    field_table::for_each(file_fields(), [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if constexpr (std::is_same_v<M, zip_entry*>)
            decode_restart_entry(d, f.number);
        else
            field_table::decode(d, *this, f);
    });
    return d.ok() ? this : nullptr;
}
