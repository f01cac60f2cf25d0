// Field tables: every field of a class named once, with what the record's
// operations need to know about it.
//
// A class lists its fields in declaration order as a tuple of descriptors
// (see file_system_object::record_fields()); each descriptor holds
//   member     pointer to the member
//   name       the member's name (for messages)
//   number     binary field number; 0 when the field is not stored
//   kind       binary kind (the encoder and decoder operation used)
//   decode     how decoding reads it back (what an absent field leaves)
//   key        text definition key (null when the field has none) and its kind
//   value      default, given by init(); paths and strings are not touched
//              by init() and start empty
//   copy       whether copy_from and the copies carry the field
// Initialisation, copy_from, the copies and the binary form are driven from
// the table, so a new field is one line of it.  The binary form writes the
// stored fields in table order: the order of the lines is the stored format.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/codec/codec.h"
#include "engine/strings/ustring.h"

// The member and its name, for the first two columns of a table line; the
// class that lists its fields names itself `self`.
#define FSD_FIELD(member) &self::member, #member

namespace field_table {

// Binary kinds; `none` for a field that is not stored.
enum class wire : uint8_t { none, string, integer, long_, short_, boolean, object };

// How a stored field is read back.
enum class decode_rule : uint8_t {
    keeps,    // an absent field leaves the member as it is
    empties,  // decoded through an emptied string: an absent field empties it
    // As `empties`; and unless the object is remote the decoder's string
    // processing is off for it, so the text comes back exactly as stored.
    // Applied by the class's decode_object, which knows what remote means.
    empties_as_stored_unless_remote,
};

// Text definition kinds.
enum class text : uint8_t { none, boolean, integer, string, path };

enum class copy_rule : uint8_t {
    copied,    // copy_from copies it, so the copy constructor, operator= and clone() do
    instance,  // belongs to one instance: copy_from leaves the target's own
               // value, a copy starts empty and an assigned object is emptied
};

template <typename Class, typename Member>
struct field {
    using class_type = Class;
    using member_type = Member;
    Member Class::*member;
    const char* name;
    int number;
    wire kind;
    decode_rule decode;
    const char* key;
    text key_kind;
    Member value;
    copy_rule copy;
};

// One line of a table.  The member's type fixes the type of the default.
template <typename Class, typename Member>
field<Class, Member> entry(Member Class::*member, const char* name, int number, wire kind,
                           decode_rule decode, const char* key, text key_kind,
                           std::type_identity_t<Member> value, copy_rule copy) {
    return {member, name, number, kind, decode, key, key_kind, std::move(value), copy};
}

// Paths and strings: init() leaves them alone, the codec stores their text.
template <typename Member>
inline constexpr bool is_text = std::is_base_of_v<ustring, Member>;

// Whether `key` is the text of `name` (its multibyte form), compared unit
// by unit while `name` is plain ASCII, as the keys are: a definition asks
// every key of a table, and a ustring made of each would cost an allocation.
inline bool key_is(const ustring& key, const char* name) {
    const std::u16string& text = key.text();
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80)
            return key == ustring(name);
        if (i >= text.size() || text[i] != c)
            return false;
    }
    return i == text.size();
}

// Calls `f(descriptor)` for every line of `table`, in table order.
template <typename Table, typename F>
void for_each(const Table& table, F&& f) {
    std::apply([&](const auto&... line) { (f(line), ...); }, table);
}

// Every field that is not a path or a string to its default.
template <typename Object, typename Table>
void init(Object& o, const Table& table) {
    for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if constexpr (!is_text<M>)
            o.*(f.member) = f.value;
    });
}

// The fields copy_from carries, from `from` to `to` (distinct objects).
template <typename Object, typename Table>
void copy(Object& to, const Object& from, const Table& table) {
    for_each(table, [&](const auto& f) {
        if (f.copy == copy_rule::copied)
            to.*(f.member) = from.*(f.member);
    });
}

// Empties the fields that belong to one instance (after an assignment).
template <typename Object, typename Table>
void clear_instance_fields(Object& o, const Table& table) {
    for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (f.copy == copy_rule::instance)
            o.*(f.member) = M{};
    });
}

// Writes one stored field of `o`; nothing for a field that is not stored.
template <typename Object, typename Field>
void encode(encoder& e, const Object& o, const Field& f) {
    using M = typename Field::member_type;
    if constexpr (is_text<M>) {
        if (f.kind == wire::string)
            e.encode_string_field(f.number, o.*(f.member));
    } else if constexpr (std::is_convertible_v<M, const codable*>) {
        if (f.kind == wire::object)
            e.encode_object_field(f.number, o.*(f.member));
    } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
        const M v = o.*(f.member);
        switch (f.kind) {
            case wire::integer:
                e.encode_integer_field(f.number, static_cast<int>(v));
                break;
            case wire::long_:
                e.encode_long_field(f.number, static_cast<long>(v));
                break;
            case wire::short_:
                e.encode_short_field(f.number, static_cast<short>(v));
                break;
            case wire::boolean:
                e.encode_boolean_field(f.number, static_cast<int>(v));
                break;
            default:
                break;
        }
    }
}

// A definition value in its text form: booleans "y" / "n" (also "yes",
// "no", "1", "0"), integers in decimal.  False when the text is not one.
bool boolean_from_text(const ustring& text, int& value);
bool integer_from_text(const ustring& text, long& value);

// Sets the field whose text key is `key` from `text` (text::boolean,
// text::integer, text::path; text::string keys are the caller's, since
// some of them are attribute strings).  1 when a field has the key and the
// text fits its kind, -1 when the key is a string key, 0 otherwise.
template <typename Object, typename Table>
int set_from_text(Object& o, const Table& table, const ustring& key, const ustring& text) {
    int result = 0;
    for_each(table, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if (result != 0 || f.key == nullptr || !key_is(key, f.key))
            return;
        if (f.key_kind == text::string) {
            result = -1;
            return;
        }
        if constexpr (is_text<M>) {
            if (f.key_kind == text::path) {
                o.*(f.member) = text;
                result = 1;
            }
        } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
            long value = 0;
            int flag = 0;
            if (f.key_kind == text::boolean && boolean_from_text(text, flag)) {
                o.*(f.member) = static_cast<M>(flag);
                result = 1;
            } else if (f.key_kind == text::integer && integer_from_text(text, value)) {
                o.*(f.member) = static_cast<M>(value);
                result = 1;
            }
        }
    });
    return result;
}

namespace detail {
template <typename Value, typename Member>
void store_if(bool present, const Value& value, Member& target) {
    if (present)
        target = static_cast<Member>(value);
}
}  // namespace detail

// Reads one stored field of a path, string or number into `o`: a present
// field is stored (numbers converted to the member's type, so a long read
// into an unsigned member keeps its 32 bits), an absent one follows the
// field's decode rule.  Object fields have rules of their own and are
// decoded by their class.
template <typename Object, typename Field>
void decode(decoder& d, Object& o, const Field& f) {
    using M = typename Field::member_type;
    if constexpr (is_text<M>) {
        if (f.kind != wire::string)
            return;
        ustring value;
        const bool present = d.decode_string_field(f.number, value);
        if (present || f.decode != decode_rule::keeps)
            o.*(f.member) = std::move(value);
    } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
        M& target = o.*(f.member);
        switch (f.kind) {
            case wire::integer: {
                int value = 0;
                detail::store_if(d.decode_integer_field(f.number, value), value, target);
                break;
            }
            case wire::long_: {
                long value = 0;
                detail::store_if(d.decode_long_field(f.number, value), value, target);
                break;
            }
            case wire::short_: {
                short value = 0;
                detail::store_if(d.decode_short_field(f.number, value), value, target);
                break;
            }
            case wire::boolean: {
                int value = 0;
                detail::store_if(d.decode_boolean_field(f.number, value), value, target);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace field_table
