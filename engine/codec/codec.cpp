#include "engine/codec/codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/codec/codable.h"
#include "engine/codec/factory.h"
#include "engine/run/variable_list.h"

namespace {

constexpr char magic[4] = {'F', 'S', 'D', 'C'};
constexpr size_t stream_header_size = sizeof(magic) + 2;
// number (4), kind (1), length (4)
constexpr size_t field_header_size = 9;

void put_u8(std::string& out, uint8_t v) {
    out.push_back(static_cast<char>(v));
}

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void patch_u32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint8_t get_u8(const std::string& in, size_t at) {
    return static_cast<uint8_t>(in[at]);
}

uint16_t get_u16(const std::string& in, size_t at) {
    return static_cast<uint16_t>(get_u8(in, at) | (get_u8(in, at + 1) << 8));
}

uint32_t get_u32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(get_u8(in, at + i)) << (8 * i);
    return v;
}

// Payload size a known kind must have; -1 for variable sizes and unknown kinds.
long fixed_size(uint8_t kind) {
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

encoder::encoder() {
    _out.append(magic, sizeof(magic));
    put_u16(_out, codec_format_version);
}

void encoder::put_header(int number, field_kind kind, size_t length) {
    if (number < 0 || length > std::numeric_limits<uint32_t>::max()) {
        _failed = true;
        return;
    }
    put_u32(_out, static_cast<uint32_t>(number));
    put_u8(_out, static_cast<uint8_t>(kind));
    put_u32(_out, static_cast<uint32_t>(length));
}

void encoder::encode_string_field(int number, const ustring& value) {
    const std::u16string& text = value.text();
    if (text.size() > std::numeric_limits<uint32_t>::max() / 2) {
        _failed = true;
        return;
    }
    put_header(number, field_kind::string_kind, text.size() * 2);
    if (_failed)
        return;
    for (char16_t c : text)
        put_u16(_out, static_cast<uint16_t>(c));
}

void encoder::encode_integer_field(int number, int value) {
    put_header(number, field_kind::integer_kind, 4);
    if (!_failed)
        put_u32(_out, static_cast<uint32_t>(value));
}

void encoder::encode_long_field(int number, long value) {
    put_header(number, field_kind::long_kind, 4);
    if (!_failed)
        put_u32(_out, static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

void encoder::encode_short_field(int number, short value) {
    put_header(number, field_kind::short_kind, 2);
    if (!_failed)
        put_u16(_out, static_cast<uint16_t>(value));
}

void encoder::encode_boolean_field(int number, int value) {
    put_header(number, field_kind::boolean_kind, 1);
    if (!_failed)
        put_u8(_out, value != 0 ? 1 : 0);
}

void encoder::encode_object_field(int number, const codable* value) {
    if (_failed)
        return;
    if (value == nullptr) {
        put_header(number, field_kind::object_kind, 0);
        return;
    }
    const char* name = value->codable_name();
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    if (_depth >= codec_max_depth || name_length > std::numeric_limits<uint16_t>::max()) {
        _failed = true;
        return;
    }
    const size_t start = _out.size();
    put_header(number, field_kind::object_kind, 0);
    if (_failed)
        return;
    put_u16(_out, static_cast<uint16_t>(name_length));
    _out.append(name != nullptr ? name : "", name_length);
    put_u32(_out, static_cast<uint32_t>(static_cast<unsigned long>(value->codable_version())));
    ++_depth;
    value->encode_object(*this);
    --_depth;
    if (_failed)
        return;
    const size_t length = _out.size() - start - field_header_size;
    if (length > std::numeric_limits<uint32_t>::max()) {
        _failed = true;
        return;
    }
    patch_u32(_out, start + 5, static_cast<uint32_t>(length));
}

std::string encoder::encode(const codable& root) {
    encoder e;
    e.encode_object_field(0, &root);
    return e.ok() ? std::move(e._out) : std::string();
}

// ------------------------------------------------------------------ decoder

struct decoder::entry {
    int number;
    field_kind kind;
    size_t offset;  // of the payload
    size_t length;
};

struct decoder::level {
    std::vector<entry> entries;  // sorted by number
};

decoder::decoder(const std::string& data) : _data(data) {
    if (_data.size() < stream_header_size || std::memcmp(_data.data(), magic, sizeof(magic)) != 0) {
        fail("not an encoded stream (bad magic)");
        return;
    }
    const uint16_t version = get_u16(_data, sizeof(magic));
    if (version != codec_format_version) {
        fail("unsupported format version " + std::to_string(version));
        return;
    }
    push_level(stream_header_size, _data.size());
}

decoder::~decoder() = default;

void decoder::fail(const std::string& reason) {
    if (_error.empty())
        _error = reason;
}

// Reads the fields in [begin, end) into a new table on top of the stack.
bool decoder::push_level(size_t begin, size_t end) {
    auto table = std::make_unique<level>();
    size_t pos = begin;
    while (pos < end) {
        if (end - pos < field_header_size) {
            fail("truncated field header at offset " + std::to_string(pos));
            return false;
        }
        const uint32_t number = get_u32(_data, pos);
        const uint8_t kind = get_u8(_data, pos + 4);
        const uint32_t length = get_u32(_data, pos + 5);
        pos += field_header_size;
        if (number > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
            fail("bad field number at offset " + std::to_string(pos - field_header_size));
            return false;
        }
        const std::string where = "field " + std::to_string(number) + ": ";
        if (length > end - pos) {
            fail(where + "payload runs past the end of the data");
            return false;
        }
        const long fixed = fixed_size(kind);
        if (fixed >= 0 && length != static_cast<uint32_t>(fixed)) {
            fail(where + "payload of the wrong size");
            return false;
        }
        if (kind == static_cast<uint8_t>(field_kind::string_kind) && length % 2 != 0) {
            fail(where + "string of odd length");
            return false;
        }
        if (kind == static_cast<uint8_t>(field_kind::object_kind) && length != 0) {
            if (length < 2 || get_u16(_data, pos) > length - 2 ||
                length - 2 - get_u16(_data, pos) < 4) {
                fail(where + "truncated object header");
                return false;
            }
        }
        table->entries.push_back(
            {static_cast<int>(number), static_cast<field_kind>(kind), pos, length});
        pos += length;
    }
    std::sort(table->entries.begin(), table->entries.end(),
              [](const entry& a, const entry& b) { return a.number < b.number; });
    for (size_t i = 1; i < table->entries.size(); ++i) {
        if (table->entries[i].number == table->entries[i - 1].number) {
            fail("duplicate field " + std::to_string(table->entries[i].number));
            return false;
        }
    }
    _levels.push_back(std::move(table));
    return true;
}

const decoder::entry* decoder::find(int number, field_kind kind) {
    if (!ok() || _levels.empty())
        return nullptr;
    const std::vector<entry>& entries = _levels.back()->entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), number,
                               [](const entry& e, int n) { return e.number < n; });
    if (it == entries.end() || it->number != number)
        return nullptr;
    if (it->kind != kind) {
        const bool known = fixed_size(static_cast<uint8_t>(it->kind)) >= 0 ||
                           it->kind == field_kind::string_kind ||
                           it->kind == field_kind::object_kind;
        fail("field " + std::to_string(number) + ": stored as " +
             (known ? kind_name(it->kind) : "kind " + std::to_string(static_cast<int>(it->kind))) +
             ", read as " + kind_name(kind));
        return nullptr;
    }
    return &*it;
}

bool decoder::decode_string_field(int number, ustring& value) {
    const entry* e = find(number, field_kind::string_kind);
    if (e == nullptr)
        return false;
    std::u16string text;
    text.reserve(e->length / 2);
    for (size_t i = 0; i < e->length; i += 2)
        text.push_back(static_cast<char16_t>(get_u16(_data, e->offset + i)));
    if (process_strings != 0 && _vars != nullptr) {
        value = _vars->substitute_variables(ustring(std::move(text)));
    } else {
        value = ustring(std::move(text));
    }
    return true;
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
    value = get_u8(_data, e->offset) != 0 ? 1 : 0;
    return true;
}

bool decoder::decode_object_field(int number, codable*& value) {
    const entry* e = find(number, field_kind::object_kind);
    if (e == nullptr)
        return false;
    if (e->length == 0) {
        value = nullptr;
        return true;
    }
    const size_t name_length = get_u16(_data, e->offset);
    const std::string name = _data.substr(e->offset + 2, name_length);
    const long version = static_cast<int32_t>(get_u32(_data, e->offset + 2 + name_length));
    const size_t fields_begin = e->offset + 2 + name_length + 4;
    const size_t fields_end = e->offset + e->length;
    const std::string where = "field " + std::to_string(number) + ": ";
    // _levels[0] is the stream's own level; the root object is depth 1.
    if (static_cast<int>(_levels.size()) > codec_max_depth) {
        fail(where + "objects nested deeper than " + std::to_string(codec_max_depth));
        return false;
    }
    std::unique_ptr<codable> object(name.empty() ? nullptr
                                                 : factory_registry::instance().create(name));
    if (!object) {
        fail(where + "unknown class \"" + name + "\"");
        return false;
    }
    if (!push_level(fields_begin, fields_end))
        return false;
    struct pop_guard {
        std::vector<std::unique_ptr<level>>& levels;
        ~pop_guard() { levels.pop_back(); }
    } guard{_levels};
    codable* result = object->decode_object(*this, version);
    if (!ok()) {
        if (result != nullptr && result != object.get())
            delete result;
        return false;
    }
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
    if (!d.decode_object_field(0, root) || root == nullptr) {
        if (error != nullptr) {
            *error = !d.ok() ? d.error() : root == nullptr ? "no root object" : std::string();
        }
        return nullptr;
    }
    return std::unique_ptr<codable>(root);
}
