// encoder / decoder: the binary field form of codable objects.
//
// Stream layout (all integers little-endian):
//   header   "FSDC" magic, then the format version as a 16-bit number (1)
//   field    number (u32, at most INT32_MAX), kind (u8), payload length
//            (u32), payload
// Payloads by kind:
//   string   UTF-16LE code units (the length is even), so any ustring,
//            lone surrogates included, comes back unchanged
//   integer  4 bytes, long 4 bytes (signed 32-bit), short 2 bytes,
//            boolean 1 byte (0 or 1)
//   object   empty for a null object; otherwise the class identifier
//            length (u16) and bytes, codable_version (s32), then the
//            object's own fields up to the end of the payload
// Fields of unknown kinds are kept in the table and skipped like unknown
// numbers, so a newer writer can add kinds without breaking older readers.
//
// The decoder reads a whole object level into a table first, so fields may
// be asked for in any order; unknown fields are skipped; an absent field
// leaves the target unchanged and is reported as absent (false).  Malformed
// input (bad magic or version, truncated or oversized payloads, duplicate
// field numbers, a known kind with a payload of the wrong size, nesting
// deeper than max_depth, unknown classes, a field asked for with another
// kind than stored) sets an error and makes every later decode call answer
// false.  No allocation is larger than the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/strings/ustring.h"

class codable;

enum class field_kind : uint8_t {
    string_kind = 1,
    integer_kind = 2,
    long_kind = 3,
    short_kind = 4,
    boolean_kind = 5,
    object_kind = 6,
};

// The deepest nesting of object fields either side accepts (the root
// object of encode/decode is level 1).
inline constexpr int codec_max_depth = 64;
inline constexpr uint16_t codec_format_version = 1;

class encoder {
  public:
    encoder();
    // Fields only, without the stream header: bytes meant to follow those
    // of another encoder (a stream encoded in parts on several threads).
    struct fields_only_t {};
    static constexpr fields_only_t fields_only{};
    explicit encoder(fields_only_t) {}
    // Room for `bytes` of output in all, so that a caller who knows about
    // how much it will write saves the string's growth.
    void reserve(size_t bytes) { _out.reserve(bytes); }
    void encode_string_field(int number, const ustring& value);
    void encode_integer_field(int number, int value);
    // Stored as signed 32-bit: values outside that range keep only their
    // low 32 bits.
    void encode_long_field(int number, long value);
    void encode_short_field(int number, short value);
    // Any non-zero value is stored as 1.
    void encode_boolean_field(int number, int value);
    // Null is stored as a null object; otherwise the object's identifier,
    // version and fields (its encode_object) nested.  An object nested
    // deeper than codec_max_depth (a cycle, say) is not written and makes
    // the encoder fail.
    void encode_object_field(int number, const codable* value);

    // The encoded bytes so far (header included).
    const std::string& data() const { return _out; }
    // Hands the encoded bytes over (no copy); the encoder holds nothing
    // afterwards and is not to be used again.
    std::string take() { return std::move(_out); }
    // False once something could not be encoded (too deep, too large).
    bool ok() const { return !_failed; }

    // Encodes `root` as a whole stream (header + one object field 0).
    // Empty when the encoder failed.
    static std::string encode(const codable& root);

  private:
    void put_header(int number, field_kind kind, size_t length);
    // A field of a fixed-size kind: header and `size` payload bytes (the
    // low bytes of `value`, little-endian) in one append.
    void put_fixed(int number, field_kind kind, uint32_t value, size_t size);
    std::string _out;
    int _depth = 0;
    bool _failed = false;
    friend class decoder;
};

class decoder {
  public:
    // Reads a stream made by encoder.  `data` must outlive the decoder.
    explicit decoder(const std::string& data);
    ~decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    // The string-processing switch: when non-zero (the default) and a
    // variable list has been handed to set_variables, every decoded string
    // has its "$(name)" variables substituted from that list (one pass,
    // unknown names left as they are; see variable_list).  Zero, or no list:
    // strings come back exactly as stored.  Callers may flip it between
    // fields; it is read at each decode_string_field.
    int process_strings = 1;
    // The list must not change while the decoder uses it.
    void set_variables(const class variable_list* vars) {
        _vars = vars;
        _known_value = nullptr;
    }

    // Each returns true when the field is present with the right kind and
    // stores its value; false (target unchanged) when absent or malformed.
    bool decode_string_field(int number, ustring& value);
    bool decode_integer_field(int number, int& value);
    // Sign-extends the stored 32-bit value.
    bool decode_long_field(int number, long& value);
    bool decode_short_field(int number, short& value);
    // 0 or 1.
    bool decode_boolean_field(int number, int& value);
    // A present null object gives true and null.  A present object is
    // created through the factory registry and decoded with its stored
    // version; the caller owns it.  The value is what the object's
    // decode_object returns (an object that answers null, like a record
    // that reads nothing, gives null); a decoder error during the nested
    // decode makes the field fail and the object is destroyed.
    bool decode_object_field(int number, codable*& value);

    // Makes room on the heap, before a stream of `stream_bytes` is read
    // into memory, for the stream and for the objects decoded from it, so
    // that both come from the room (see heap_room.h); the decoder of that
    // stream then makes none of its own.  Nothing for a small stream.
    static void make_room_for(size_t stream_bytes);

    // Decodes a whole stream made by encoder::encode; null on error (the
    // reason in `error`).
    static std::unique_ptr<codable> decode(const std::string& data, std::string* error = nullptr);

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

  private:
    struct entry {
        int number;
        field_kind kind;
        size_t offset;  // of the payload
        size_t length;
    };
    // The factory found for one class identifier (null: none is known).
    struct known_class {
        std::string name;
        codable* (*make)();
    };
    // Used by this class only: hidden, so that its calls are direct (and
    // may be inlined) instead of going through the library's symbol table.
    __attribute__((visibility("hidden"))) const entry* find(int number, field_kind kind);
    __attribute__((visibility("hidden"))) bool push_level(size_t begin, size_t end);
    void fail(const std::string& reason);
    // The failure of a field asked for with another kind than stored: out
    // of line, so that find's usual path keeps no room for the message.
    __attribute__((visibility("hidden"), cold, noinline)) void fail_kind(const entry& e,
                                                                         field_kind asked);
    // The failure of a level's fields (push_level), out of line as well:
    // `what` is the message's tail, `value` the field number or the offset.
    __attribute__((visibility("hidden"), cold, noinline)) bool fail_level(const char* head,
                                                                          size_t value,
                                                                          const char* what);
    codable* create(std::string_view class_identifier);
    const std::string& _data;
    const class variable_list* _vars = nullptr;
    // The variable found last (a package names "$(target)" in thousands of
    // strings): its name and its value in _vars (null: none yet).
    std::u16string _known_name;
    const ustring* _known_value = nullptr;
    // Substitutes the variables of `value`, whose first "$(" is at `open`.
    __attribute__((visibility("hidden"))) void substitute(ustring& value, size_t open);
    // The field tables of the open levels, [0, _depth), each sorted by
    // number; the tables above _depth are kept for their storage, so that
    // a package of thousands of objects does not allocate a table each.
    std::vector<std::vector<entry>> _levels;
    // Per open level: where the next look-up starts.  Objects ask for
    // their fields mostly in the order of their numbers, as they are
    // stored, so a look-up usually ends at the entry it starts at.
    std::vector<size_t> _next;
    size_t _depth = 0;
    // The classes met so far: a package names a handful of classes
    // thousands of times.
    std::vector<known_class> _classes;
    std::string _error;
};
