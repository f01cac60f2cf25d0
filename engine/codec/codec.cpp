/*
 * Turns objects into a flat byte stream and back. The encoder appends fields to one string, and a
 * nested object is written by letting it append its own fields before its length is filled in. The
 * decoder checks a whole object level and tables its fields by number before any is read, then
 * hands values out through find. Nested objects push a further table, which becomes the current
 * one until they are decoded. The first failure is kept and stops all later field lookups, so a
 * caller may read many fields and check once at the end.
 */
#include "engine/codec/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/codec/codable.h"
#include "engine/codec/factory.h"
#include "engine/codec/heap_room.h"
#include "engine/run/variable_list.h"

namespace {

// An array of four characters without a terminator, so sizeof(magic) is exactly the 4 bytes
// written.
constexpr char magic[4] = {'F', 'S', 'D', 'C'};
// The magic plus a 16-bit format version: 6 bytes.
constexpr size_t stream_header_size = sizeof(magic) + 2;
// number (4), kind (1), length (4)
constexpr size_t field_header_size = 9;
// Streams from which the decoder makes room on the heap first (a package of
// about 1,000 files), how much (the objects of a package take two to three
// times its encoded size), and at most.
constexpr size_t large_stream = size_t{1} << 20;
// A 2 MiB stream asks for 6 MiB of room; from 10 MiB of stream upwards the cap below decides.
constexpr size_t objects_per_stream_byte = 3;
constexpr size_t most_heap_room = size_t{30} << 20;

void put_u16(std::string& out, uint16_t v) {
    const char bytes[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    out.append(bytes, 2);
}

void patch_u32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The get_ functions check no bounds. Callers pass offsets that the decoder's constructor or
// push_level has already found to lie inside the data.
uint8_t get_u8(const std::string& in, size_t at) {
    return static_cast<uint8_t>(in[at]);
}

uint16_t get_u16(const std::string& in, size_t at) {
    if constexpr (std::endian::native == std::endian::little) {
        // Payloads start at any offset, so the value is copied rather than read through a pointer
        // that might be misaligned. The bytes 34 12 give 0x1234 on either path.
        uint16_t v;
        std::memcpy(&v, in.data() + at, sizeof v);
        return v;
    }
    return static_cast<uint16_t>(get_u8(in, at) | (get_u8(in, at + 1) << 8));
}

uint32_t get_u32(const std::string& in, size_t at) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, in.data() + at, sizeof v);
        return v;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(get_u8(in, at + i)) << (8 * i);
    return v;
}

// Payload size a known kind must have; -1 for variable sizes and unknown kinds.
long fixed_size(uint8_t kind) {
    // The kind comes straight from the stream and may match no enumerator; such a value falls to
    // the default, which lets push_level table the field without a size rule.
    switch (static_cast<field_kind>(kind)) {
        case field_kind::integer_kind:
        case field_kind::long_kind:
            return 4;
        case field_kind::short_kind:
            return 2;
        case field_kind::boolean_kind:
            return 1;
        default:
            return -1;
    }
}

const char* kind_name(field_kind kind) {
    switch (kind) {
        case field_kind::string_kind:
            return "string";
        case field_kind::integer_kind:
            return "integer";
        case field_kind::long_kind:
            return "long";
        case field_kind::short_kind:
            return "short";
        case field_kind::boolean_kind:
            return "boolean";
        case field_kind::object_kind:
            return "object";
    }
    return "unknown";
}

}  // namespace

// ------------------------------------------------------------------ encoder

namespace {

// Writes `v` little-endian at `p` and returns the byte after it.
char* write_u16(char* p, uint16_t v) {
    *p++ = static_cast<char>(v & 0xff);
    *p++ = static_cast<char>(v >> 8);
    return p;
}

char* write_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
    return p;
}

// A field header at `p`; the byte after it.
char* write_header(char* p, uint32_t number, field_kind kind, uint32_t length) {
    p = write_u32(p, number);
    *p++ = static_cast<char>(kind);
    return write_u32(p, length);
}

}  // namespace

encoder::encoder() {
    _out.append(magic, sizeof(magic));
    put_u16(_out, codec_format_version);
}

// The encoder writes a header for every field: each field goes into the
// string with one append (or one resize written in place), never byte by
// byte.
void encoder::put_header(int number, field_kind kind, size_t length) {
    // The stream holds numbers as non-negative ints and lengths in 32 bits. A field that breaks
    // this is not written at all, and _failed marks the whole encoding as unusable.
    if (number < 0 || length > std::numeric_limits<uint32_t>::max()) {
        _failed = true;
        return;
    }
    char bytes[field_header_size];
    write_header(bytes, static_cast<uint32_t>(number), kind, static_cast<uint32_t>(length));
    _out.append(bytes, field_header_size);
}

// Writes a header and a payload of 1, 2 or 4 bytes with one append. All four bytes of `value` are
// laid out, lowest first, and only the first `size` are appended: the short -2 arrives as 0xFFFE,
// so FE FF goes out and the two zero bytes stay behind.
void encoder::put_fixed(int number, field_kind kind, uint32_t value, size_t size) {
    if (number < 0) {
        _failed = true;
        return;
    }
    char bytes[field_header_size + 4];
    write_u32(write_header(bytes, static_cast<uint32_t>(number), kind, static_cast<uint32_t>(size)),
              value);
    _out.append(bytes, field_header_size + size);
}

void encoder::encode_string_field(int number, const ustring& value) {
    const std::u16string& text = value.text();
    // The length is stored in bytes, two per code unit, hence half the 32-bit range.
    if (number < 0 || text.size() > std::numeric_limits<uint32_t>::max() / 2) {
        _failed = true;
        return;
    }
    // Header and code units (little-endian) written in place.
    const size_t at = _out.size();
    // The resize may move the buffer, so the write pointer is taken after it.
    _out.resize(at + field_header_size + text.size() * 2);
    char* p = write_header(_out.data() + at, static_cast<uint32_t>(number), field_kind::string_kind,
                           static_cast<uint32_t>(text.size() * 2));
    for (char16_t c : text)
        p = write_u16(p, static_cast<uint16_t>(c));
}

void encoder::encode_integer_field(int number, int value) {
    put_fixed(number, field_kind::integer_kind, static_cast<uint32_t>(value), 4);
}

// Only the low 32 bits are stored, also where long has 64. Values in the signed 32-bit range
// survive, because the decoder extends the sign: -1 is stored as FF FF FF FF and read as -1.
void encoder::encode_long_field(int number, long value) {
    put_fixed(number, field_kind::long_kind,
              static_cast<uint32_t>(static_cast<unsigned long>(value)), 4);
}

void encoder::encode_short_field(int number, short value) {
    // Going through uint16_t keeps the sign from spreading into the upper half; the decoder
    // restores it with int16_t.
    put_fixed(number, field_kind::short_kind, static_cast<uint16_t>(value), 2);
}

void encoder::encode_boolean_field(int number, int value) {
    put_fixed(number, field_kind::boolean_kind, value != 0 ? 1 : 0, 1);
}

// Writes the object's frame, lets the object append its fields through this same encoder, then
// fills in the length. encode_object may nest further objects by calling back into this method.
void encoder::encode_object_field(int number, const codable* value) {
    if (_failed)
        return;
    if (value == nullptr) {
        // Length 0 stands for null. It cannot be confused with a real object, whose payload has at
        // least 6 bytes (name length and version).
        put_header(number, field_kind::object_kind, 0);
        return;
    }
    const char* name = value->codable_name();
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    // _depth counts the objects now being written, so a value at the limit is refused before
    // anything is appended. This also ends the recursion when objects refer to each other in a
    // circle.
    if (number < 0 || _depth >= codec_max_depth ||
        name_length > std::numeric_limits<uint16_t>::max()) {
        _failed = true;
        return;
    }
    // Header (its length patched below), class identifier and version.
    const size_t start = _out.size();
    // After the field header come the name length (2 bytes), the name without terminator and the
    // version (4 bytes).
    _out.resize(start + field_header_size + 2 + name_length + 4);
    char* p = write_header(_out.data() + start, static_cast<uint32_t>(number),
                           field_kind::object_kind, 0);
    p = write_u16(p, static_cast<uint16_t>(name_length));
    if (name_length != 0)
        std::memcpy(p, name, name_length);
    write_u32(p + name_length,
              static_cast<uint32_t>(static_cast<unsigned long>(value->codable_version())));
    ++_depth;
    value->encode_object(*this);
    --_depth;
    if (_failed)
        return;
    // Counts all that follows the field header. A 3-byte class name and one integer field give 2 +
    // 3 + 4 + 13 = 22.
    const size_t length = _out.size() - start - field_header_size;
    if (length > std::numeric_limits<uint32_t>::max()) {
        _failed = true;
        return;
    }
    // The position is kept as an offset because the nested appends may have moved the buffer. The
    // 5 skips the field's number (4) and kind (1) to reach the length.
    patch_u32(_out, start + 5, static_cast<uint32_t>(length));
}

// An empty result means failure, since a good stream holds at least its header.
std::string encoder::encode(const codable& root) {
    encoder e;
    e.encode_object_field(0, &root);
    return e.ok() ? e.take() : std::string();
}

// ------------------------------------------------------------------ decoder

decoder::decoder(const std::string& data) : _data(data) {
    // The size is tested first so that neither the comparison nor the version read below goes past
    // the end of short data.
    if (_data.size() < stream_header_size || std::memcmp(_data.data(), magic, sizeof(magic)) != 0) {
        fail("not an encoded stream (bad magic)");
        return;
    }
    const uint16_t version = get_u16(_data, sizeof(magic));
    // Only the very version this encoder writes is accepted. On either refusal no level is pushed,
    // so later field calls answer false.
    if (version != codec_format_version) {
        fail("unsupported format version " + std::to_string(version));
        return;
    }
    // A large stream decodes into many small objects, a few bytes of
    // object for every byte of stream: the heap makes room for them at once.
    if (_data.size() >= large_stream)
        reserve_heap_room(
            std::min(objects_per_stream_byte * _data.size(), most_heap_room));  // once
    // The stream itself is the outermost level; its table holds the root as field 0, and _depth
    // becomes 1.
    push_level(stream_header_size, _data.size());
}

decoder::~decoder() = default;

// Counts the stream's own bytes on top of the room for its objects: 2 MiB asks for 2 + 6 = 8 MiB.
// Below large_stream nothing is done.
void decoder::make_room_for(size_t stream_bytes) {
    if (stream_bytes >= large_stream)
        reserve_heap_room(stream_bytes +
                          std::min(objects_per_stream_byte * stream_bytes, most_heap_room));
}

// Keeps the first reason, which is the one nearest the cause; failures that follow from it do not
// overwrite it.
void decoder::fail(const std::string& reason) {
    if (_error.empty())
        _error = reason;
}

// Reads the fields in [begin, end) into a new table on top of the stack.
bool decoder::push_level(size_t begin, size_t end) {
    // Tables are not freed when a level is left, so sibling objects at the same depth reuse their
    // storage. _levels and _next grow together and share their index.
    if (_levels.size() == _depth) {
        _levels.emplace_back();
        _next.emplace_back();
    }
    _next[_depth] = 0;
    std::vector<entry>& table = _levels[_depth];
    table.clear();
    size_t pos = begin;
    bool ascending = true;
    while (pos < end) {
        // `pos` never passes `end`, so the remaining size is found by subtraction. Adding a length
        // from the stream to `pos` could wrap around where size_t has 32 bits.
        if (end - pos < field_header_size)
            return fail_level("truncated field header at offset ", pos, "");
        const uint32_t number = get_u32(_data, pos);
        const uint8_t kind = get_u8(_data, pos + 4);
        const uint32_t length = get_u32(_data, pos + 5);
        pos += field_header_size;
        // Entries keep the number as an int, so larger values are refused before the cast.
        if (number > static_cast<uint32_t>(std::numeric_limits<int>::max()))
            return fail_level("bad field number at offset ", pos - field_header_size, "");
        if (length > end - pos)
            return fail_level("field ", number, ": payload runs past the end of the data");
        // With the size settled here, the decode methods can read a fixed payload without checking
        // it again.
        const long fixed = fixed_size(kind);
        if (fixed >= 0 && length != static_cast<uint32_t>(fixed))
            return fail_level("field ", number, ": payload of the wrong size");
        if (kind == static_cast<uint8_t>(field_kind::string_kind) && length % 2 != 0)
            return fail_level("field ", number, ": string of odd length");
        if (kind == static_cast<uint8_t>(field_kind::object_kind) && length != 0) {
            // The order of the tests matters: a length of at least 2 makes the name length
            // readable and keeps `length - 2` from wrapping. With length 8, a 2-byte name leaves
            // exactly the 4 version bytes and passes; a 3-byte name leaves 3 and is refused.
            if (length < 2 || get_u16(_data, pos) > length - 2 ||
                length - 2 - get_u16(_data, pos) < 4)
                return fail_level("field ", number, ": truncated object header");
        }
        ascending = ascending && (table.empty() || table.back().number < static_cast<int>(number));
        // Only the payload's place is noted. The fields inside a nested object are not looked at
        // until decode_object_field asks for it, and unknown kinds are tabled too, so they harm
        // nothing unless asked for.
        table.push_back({static_cast<int>(number), static_cast<field_kind>(kind), pos, length});
        pos += length;
    }
    // Fields in strictly ascending numbers, as the encoder writes most
    // objects, are sorted and hold no duplicate.  Others are sorted by
    // insertion (they are mostly in order: an object whose base class
    // writes its fields after the derived class's, say) and checked.
    if (!ascending) {
        // Numbers stored as 5, 6, 1, 2 end up as 1, 2, 5, 6, the order that find's binary search
        // relies on.
        for (size_t i = 1; i < table.size(); ++i) {
            const entry moved = table[i];
            size_t j = i;
            for (; j > 0 && table[j - 1].number > moved.number; --j)
                table[j] = table[j - 1];
            table[j] = moved;
        }
        // Equal numbers are neighbours after sorting, so one pass finds them. A duplicate is an
        // error rather than a choice between two values.
        for (size_t i = 1; i < table.size(); ++i) {
            if (table[i].number == table[i - 1].number)
                return fail_level("duplicate field ", static_cast<size_t>(table[i].number), "");
        }
    }
    // The level counts only once its whole table is good. After a failure _depth is unchanged and
    // the caller has nothing to pop.
    ++_depth;
    return true;
}

// Answers false so that push_level can return it directly; the message text is built only when
// something is wrong.
bool decoder::fail_level(const char* head, size_t value, const char* what) {
    fail(head + std::to_string(value) + what);
    return false;
}

// Looks a field up in the current level and moves that level's cursor behind it. Null means either
// absent, with no error set, or failed; callers treat both as "leave the target alone".
const decoder::entry* decoder::find(int number, field_kind kind) {
    if (!ok() || _depth == 0)
        return nullptr;
    const std::vector<entry>& entries = _levels[_depth - 1];
    size_t& next = _next[_depth - 1];
    // The usual case first: the field asked for is the one after the last
    // found (objects ask in the order of their numbers, as they are stored).
    if (next < entries.size() && entries[next].number == number) {
        const entry& e = entries[next];
        // A field of another kind is an error for the whole stream, not an absent field.
        if (e.kind != kind) {
            fail_kind(e, kind);
            return nullptr;
        }
        ++next;
        return &e;
    }
    const auto search_from = [&entries, number](size_t from) {
        return static_cast<size_t>(
            std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(),
                             number, [](const entry& e, int n) { return e.number < n; }) -
            entries.begin());
    };
    // Entries before the cursor can be ruled out when the last of them has a smaller number.
    // Otherwise the request goes backwards, or repeats the last field, and the search starts from
    // the front.
    size_t at = next;
    if (at > 0 && entries[at - 1].number >= number) {
        at = search_from(0);  // asked out of order
    } else {
        // In order: step over a few fields that were not asked for, or
        // search what is left when the step is longer.
        const size_t steps_end = std::min(entries.size(), at + 8);
        while (at < steps_end && entries[at].number < number)
            ++at;
        // Reached when eight steps were not enough; the entries already passed are left out of the
        // search.
        if (at == steps_end && at < entries.size() && entries[at].number < number)
            at = search_from(at);
    }
    // The cursor moves even when the field is absent. With fields 1, 2, 5, 7 and 1 just found,
    // asking for 4 stops at 5, so a following request for 5 hits at once.
    next = at;
    if (at == entries.size() || entries[at].number != number)
        return nullptr;
    next = at + 1;
    const entry& e = entries[at];
    if (e.kind != kind) {
        fail_kind(e, kind);
        return nullptr;
    }
    return &e;
}

void decoder::fail_kind(const entry& e, field_kind asked) {
    // A kind outside the enumeration is reported by its number, since kind_name would only say
    // "unknown".
    const bool known = fixed_size(static_cast<uint8_t>(e.kind)) >= 0 ||
                       e.kind == field_kind::string_kind || e.kind == field_kind::object_kind;
    fail("field " + std::to_string(e.number) + ": stored as " +
         (known ? kind_name(e.kind) : "kind " + std::to_string(static_cast<int>(e.kind))) +
         ", read as " + kind_name(asked));
}

// Makes an object that the caller owns, or null for an empty or unregistered identifier. Each
// class is looked up in the registry once per decoder; a name without a maker is remembered as
// well, so it is not searched for again.
codable* decoder::create(std::string_view class_identifier) {
    if (class_identifier.empty())
        return nullptr;
    for (const known_class& k : _classes)
        if (k.name == class_identifier)
            return k.make != nullptr ? k.make() : nullptr;
    std::string name(class_identifier);
    // Looked up before the name is moved into the list on the next line.
    codable* (*make)() = factory_registry::instance().find(name);
    _classes.push_back({std::move(name), make});
    return make != nullptr ? make() : nullptr;
}

bool decoder::decode_string_field(int number, ustring& value) {
    const entry* e = find(number, field_kind::string_kind);
    if (e == nullptr)
        return false;
    // The stored length is in bytes; 6 bytes are 3 code units.
    value.assign_utf16le(_data.data() + e->offset, e->length / 2);
    // Substitution only matters where a reference can start.
    if (process_strings != 0 && _vars != nullptr) {
        const size_t open = value.text().find(u"$(");
        if (open != std::u16string::npos)
            substitute(value, open);
    }
    return true;
}

// As variable_list::substitute_variables (one pass; a reference left
// unclosed ends the substitution, an unknown name keeps its "$(" and the
// rest is looked at again from there), with the name found last kept.
void decoder::substitute(ustring& value, size_t open) {
    // `t` refers to the text inside `value`, so the result is built apart and assigned only at the
    // end.
    const std::u16string& t = value.text();
    std::u16string out;
    out.reserve(t.size() + 64);
    size_t i = 0;
    while (open != std::u16string::npos) {
        out.append(t, i, open - i);
        const size_t close = t.find(u')', open + 2);
        if (close == std::u16string::npos) {
            // Going back to the "$(" makes the append after the loop copy it with the rest of the
            // text.
            i = open;
            break;
        }
        const std::u16string_view name(t.data() + open + 2, close - open - 2);
        // The last variable found is tried first, which spares building a ustring and searching
        // when many strings name the same one. The pointer is used across calls, so the variable's
        // value must stay in place while this decoder decodes strings.
        const ustring* found = _known_value;
        if (found == nullptr || name != _known_name) {
            found = _vars->find(ustring(std::u16string(name)));
            if (found != nullptr) {
                _known_name.assign(name);
                _known_value = found;
            }
        }
        if (found != nullptr) {
            // The inserted value is not searched for references, because the scan goes on in `t`
            // behind the closing bracket.
            out.append(found->text());
            i = close + 1;
        } else {
            // Only the "$(" is passed over, so a reference inside the unknown name still counts.
            // With X set to 1, "$($(X)" first yields the unknown name "$(X", then finds X and
            // gives "$(1".
            out.append(u"$(");
            i = open + 2;
        }
        open = i < t.size() ? t.find(u"$(", i) : std::u16string::npos;
    }
    out.append(t, i, std::u16string::npos);
    value = ustring(std::move(out));
}

bool decoder::decode_integer_field(int number, int& value) {
    const entry* e = find(number, field_kind::integer_kind);
    if (e == nullptr)
        return false;
    value = static_cast<int32_t>(get_u32(_data, e->offset));
    return true;
}

bool decoder::decode_long_field(int number, long& value) {
    const entry* e = find(number, field_kind::long_kind);
    if (e == nullptr)
        return false;
    // The cast to int32_t comes first so that the sign carries over into a wider long: FE FF FF FF
    // is read as -2.
    value = static_cast<int32_t>(get_u32(_data, e->offset));
    return true;
}

bool decoder::decode_short_field(int number, short& value) {
    const entry* e = find(number, field_kind::short_kind);
    if (e == nullptr)
        return false;
    value = static_cast<int16_t>(get_u16(_data, e->offset));
    return true;
}

bool decoder::decode_boolean_field(int number, int& value) {
    const entry* e = find(number, field_kind::boolean_kind);
    if (e == nullptr)
        return false;
    // Any non-zero byte counts as true, and the caller gets exactly 0 or 1.
    value = get_u8(_data, e->offset) != 0 ? 1 : 0;
    return true;
}

// Creates the nested object, makes its fields the current level and lets it read them through this
// same decoder. True with a null value is a valid answer; on false `value` is untouched.
bool decoder::decode_object_field(int number, codable*& value) {
    const entry* e = find(number, field_kind::object_kind);
    if (e == nullptr)
        return false;
    if (e->length == 0) {
        value = nullptr;
        return true;
    }
    // These reads stay inside the payload because push_level checked the object header when it
    // tabled the field.
    const size_t name_length = get_u16(_data, e->offset);
    const std::string_view name(_data.data() + e->offset + 2, name_length);
    const long version = static_cast<int32_t>(get_u32(_data, e->offset + 2 + name_length));
    const size_t fields_begin = e->offset + 2 + name_length + 4;
    const size_t fields_end = e->offset + e->length;
    // _levels[0] is the stream's own level; the root object is depth 1.
    if (_depth > static_cast<size_t>(codec_max_depth)) {
        fail("field " + std::to_string(number) + ": objects nested deeper than " +
             std::to_string(codec_max_depth));
        return false;
    }
    // Held by the unique_ptr until it is released below, so each early return destroys it.
    std::unique_ptr<codable> object(create(name));
    if (!object) {
        fail("field " + std::to_string(number) + ": unknown class \"" + std::string(name) + "\"");
        return false;
    }
    if (!push_level(fields_begin, fields_end))
        return false;
    // Set up only after push_level has succeeded. It makes the parent's table current again on
    // each way out, including an exception from decode_object.
    struct pop_guard {
        size_t& depth;
        ~pop_guard() { --depth; }
    } guard{_depth};
    codable* result = object->decode_object(*this, version);
    // The error state decides, not the returned pointer: an object may ignore a failed field and
    // still return itself. An object other than the created one belongs to nobody yet and is
    // deleted here.
    if (!ok()) {
        if (result != nullptr && result != object.get())
            delete result;
        return false;
    }
    // A null answer without an error ends in the other branch and gives true with a null value.
    if (result == object.get()) {
        value = object.release();
    } else {
        value = result;  // object is destroyed; the class answered another (or no) object
    }
    return true;
}

std::unique_ptr<codable> decoder::decode(const std::string& data, std::string* error) {
    decoder d(data);
    codable* root = nullptr;
    // Field 0 is where encoder::encode puts the root. A null root is valid for decode_object_field
    // but counts as a failure here.
    if (!d.decode_object_field(0, root) || root == nullptr) {
        if (error != nullptr) {
            *error = !d.ok() ? d.error() : root == nullptr ? "no root object" : std::string();
        }
        return nullptr;
    }
    return std::unique_ptr<codable>(root);
}
