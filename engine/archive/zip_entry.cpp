/*
 * Turns a zip entry's header into numbered codable fields and back, and registers a maker of empty
 * entries with the factory registry under the class's codable name. Encoding and decoding mirror
 * each other field by field, so a change to one needs the same change in the other. Helpers carry
 * the extra field as hex text and sizes and offsets as decimal text; text they can't parse makes
 * the whole decode return null.
 */
#include "engine/archive/zip_entry.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"

namespace {

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from giving a negative index: 0xe9 becomes "e9"
    // through digits[14] and digits[9].
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts both letter cases and assigns `out` only once every pair has parsed, so odd-length or
// bad text leaves it unchanged.
bool from_hex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = std::move(bytes);
    return true;
}

bool parse_number(const std::string& text, long long& out) {
    // Twenty characters is the longest 64-bit value with its sign, -9223372036854775808.
    if (text.empty() || text.size() > 20)
        return false;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    out = v;
    return true;
}

// Decodes a decimal string field into `target`; absent leaves it unchanged,
// malformed text fails.
bool decode_number(decoder& d, int number, long long& target) {
    ustring text;
    if (!d.decode_string_field(number, text))
        return true;
    long long v = 0;
    if (!parse_number(text.to_mbcs(), v))
        return false;
    target = v;
    return true;
}

codable* make_zip_entry() {
    return new zip_entry();
}

// The constructor of the one static object below does the registration during static
// initialization.
struct zip_entry_registration {
    zip_entry_registration() {
        factory_registry::instance().register_factory(
            factory_registry::factory_name(zip_entry::cod_name), &make_zip_entry);
    }
} const registration;

}  // namespace

bool zip_entry::is_directory() const {
    return !_name.is_empty() && _name[_name.length() - 1] == u'/';
}

codable* zip_entry::decode_object(decoder& d, long) {
    const int saved = d.process_strings;
    d.process_strings = 0;
    bool good = true;
    d.decode_string_field(1, _name);
    // The CRC travels as a signed 32-bit value: 0xffffffff is sent as -1 and cast back here.
    long crc = static_cast<long>(static_cast<int32_t>(_crc));
    if (d.decode_long_field(2, crc))
        _crc = static_cast<uint32_t>(crc);
    // The call stands left of && so that later fields are still decoded after a bad one.
    good = decode_number(d, 3, _size) && good;
    good = decode_number(d, 4, _compressed_size) && good;
    d.decode_integer_field(5, _method);
    long t = static_cast<long>(static_cast<int32_t>(_dos_time));
    if (d.decode_long_field(6, t))
        _dos_time = static_cast<uint32_t>(t);
    ustring extra;
    if (d.decode_string_field(7, extra))
        good = from_hex(extra.to_mbcs(), _extra) && good;
    long long offset = _header_offset;
    good = decode_number(d, 8, offset) && good;
    _header_offset = static_cast<long>(offset);
    offset = _data_offset;
    good = decode_number(d, 9, offset) && good;
    _data_offset = static_cast<long>(offset);
    d.decode_integer_field(10, _flags);
    d.decode_integer_field(11, _second_method);
    d.process_strings = saved;
    // Fields decoded before a failure keep their new values, so after null the object may be
    // partly overwritten.
    return good && d.ok() ? this : nullptr;
}

void zip_entry::encode_object(encoder& e) const {
    e.encode_string_field(1, _name);
    e.encode_long_field(2, static_cast<long>(static_cast<int32_t>(_crc)));
    e.encode_string_field(3, ustring(std::to_string(_size)));
    e.encode_string_field(4, ustring(std::to_string(_compressed_size)));
    e.encode_integer_field(5, _method);
    e.encode_long_field(6, static_cast<long>(static_cast<int32_t>(_dos_time)));
    e.encode_string_field(7, ustring(to_hex(_extra)));
    e.encode_string_field(8, ustring(std::to_string(_header_offset)));
    e.encode_string_field(9, ustring(std::to_string(_data_offset)));
    e.encode_integer_field(10, _flags);
    e.encode_integer_field(11, _second_method);
}
