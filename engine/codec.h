// encoder / decoder: the binary field form of codable objects.
//
// A stream is a header (magic "FSDC", format version) followed by fields.
// Each field is its number, its kind and its payload; a nested object
// carries its class identifier and codable_version and is created through
// the factory registry when decoded.  The decoder reads a whole object level
// into a table first, so fields may be asked for in any order; unknown
// fields are skipped; an absent field leaves the target unchanged and is
// reported as absent (false).  Malformed input (bad magic, truncated or
// oversized payloads, nesting deeper than a fixed bound, unknown classes)
// sets an error and makes every later decode call answer false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ustring.h"

class codable;

enum class field_kind : uint8_t {
    string_kind = 1,
    integer_kind = 2,
    long_kind = 3,
    short_kind = 4,
    boolean_kind = 5,
    object_kind = 6,
};

class encoder {
public:
    encoder();
    void encode_string_field(int number, const ustring& value);
    void encode_integer_field(int number, int value);
    void encode_long_field(int number, long value);  // stored as signed 32-bit
    void encode_short_field(int number, short value);
    void encode_boolean_field(int number, int value);
    // Null is stored as a null object; otherwise the object's identifier,
    // version and fields (its encode_object) nested.
    void encode_object_field(int number, const codable* value);

    // The encoded bytes so far (header included).
    const std::string& data() const { return _out; }

    // Encodes `root` as a whole stream (header + one object field 0).
    static std::string encode(const codable& root);

private:
    std::string _out;
    int _depth = 0;
    friend class decoder;
};

class decoder {
public:
    // Reads a stream made by encoder.  `data` must outlive the decoder.
    explicit decoder(const std::string& data);
    ~decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    // The string-processing switch: when non-zero (the default), decoded
    // strings have their "$(name)" variables substituted from the variable
    // list handed to set_variables (if any).  Off: strings come back exactly
    // as stored.
    int process_strings = 1;
    void set_variables(const class variable_list* vars) { _vars = vars; }

    // Each returns true when the field is present with the right kind and
    // stores its value; false (target unchanged) when absent or malformed.
    bool decode_string_field(int number, ustring& value);
    bool decode_integer_field(int number, int& value);
    bool decode_long_field(int number, long& value);
    bool decode_short_field(int number, short& value);
    bool decode_boolean_field(int number, int& value);
    // A present null object gives true and null.  A present object is
    // created through the factory registry and decoded; the caller owns it.
    bool decode_object_field(int number, codable*& value);

    // Decodes a whole stream made by encoder::encode; null on error.
    static std::unique_ptr<codable> decode(const std::string& data, std::string* error = nullptr);

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

private:
    struct level;
    const std::string& _data;
    const class variable_list* _vars = nullptr;
    std::vector<std::unique_ptr<level>> _levels;
    std::string _error;
    friend struct decoder_access;
};
