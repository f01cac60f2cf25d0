/*
 * Supplies default bodies for serialisable objects and package objects. A plain object writes no
 * fields and decodes to itself, while a package object stores four fields that are read back under
 * the same numbers. The add, remove and save defaults do no work and answer the stored result; the
 * checks answer 0.
 */
#include "engine/codec/codable.h"

#include <cstdint>

#include "engine/codec/codec.h"

// Hashes by identity, matching the default operator==; address 0x1230 gives 0x123.
long codable::hash_code() const {
    return static_cast<long>(reinterpret_cast<uintptr_t>(this) >> 4);
}

codable* codable::decode_object(decoder&, long) {
    return this;
}
void codable::encode_object(encoder&) const {}
int codable::import(importer&) {
    return 0;
}
int codable::export_(exporter&) {
    return 0;
}

// Engine fields of a package object: 1 shared flag, 2 shared counter,
// 3 detail flag, 4 result value.
codable* cm_object::decode_object(decoder& d, long) {
    // The return values are ignored on purpose: an absent field keeps its present value, and a
    // malformed one shows in d.ok() below.
    d.decode_boolean_field(1, _shared);
    d.decode_integer_field(2, _shared_counter);
    d.decode_boolean_field(3, _detail);
    d.decode_integer_field(4, _result);
    return d.ok() ? this : nullptr;
}

void cm_object::encode_object(encoder& e) const {
    e.encode_boolean_field(1, _shared);
    e.encode_integer_field(2, _shared_counter);
    e.encode_boolean_field(3, _detail);
    e.encode_integer_field(4, _result);
}

// cm_object::import and export_ (the text form): engine/text/command_text.cpp.
void cm_object::set_data_source(const ustring&, int) {}
int cm_object::add(int) {
    return _result;
}
int cm_object::remove(int) {
    return _result;
}
int cm_object::check_add(int) {
    return 0;
}
int cm_object::check_remove(int) {
    return 0;
}
int cm_object::is_existing(int) {
    return 0;
}
int cm_object::is_identical(int) {
    return 0;
}
int cm_object::save(unzipping_channel*, zipping_channel*) {
    return _result;
}
int cm_object::delta_save(pathname*, unzipping_channel*, zipping_channel*) {
    return _result;
}
int cm_object::save(zipping_channel*) {
    return _result;
}
ustring cm_object::get_log(int) {
    return get_name();
}
