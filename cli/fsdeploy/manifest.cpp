/*
 * Turns a list of packed files into manifest bytes, and such bytes back into live package objects.
 * For encoding, a plain holder of numbered fields stands in for each file object and lends it only
 * a class identifier, so no real object is built. Decoding asks for the same field numbers in the
 * same order: name, version, count, then one object field for each entry. The two directions agree
 * only through these numbers, so a change to one needs the same change in the other.
 */
#include "cli/fsdeploy/manifest.h"

#include "engine/codec/codec.h"
#include "engine/run/variable_list.h"

namespace {

// Manifest fields.
constexpr int field_name = 1;
constexpr int field_version = 2;
constexpr int field_count = 3;
// Object i is stored in field 10 + i, so the first object is field 10 and the third is field 12.
constexpr int field_first_object = 10;
// A package holds at most this many objects (bounds the decode loop).
constexpr int max_objects = 1 << 20;

// A definition of an object of some class, written field by field.  The
// decoder on the other side builds the real object from the identifier.
class object_definition : public codable {
  public:
    explicit object_definition(std::string class_identifier)
        : _class(std::move(class_identifier)) {}
    // The pointer leads into _class, so it is good only as long as this object lives.
    const char* codable_name() const override { return _class.c_str(); }
    // Fields go out in the order in which the setters were called; they are not sorted by number.
    void encode_object(encoder& e) const override {
        for (const field& f : _fields) {
            switch (f.kind) {
                case field_kind::string_kind:
                    e.encode_string_field(f.number, f.text);
                    break;
                case field_kind::integer_kind:
                    e.encode_integer_field(f.number, static_cast<int>(f.number_value));
                    break;
                case field_kind::boolean_kind:
                    e.encode_boolean_field(f.number, static_cast<int>(f.number_value));
                    break;
                case field_kind::long_kind:
                    e.encode_long_field(f.number, f.number_value);
                    break;
                case field_kind::short_kind:
                    e.encode_short_field(f.number, static_cast<short>(f.number_value));
                    break;
                case field_kind::object_kind:
                    break;
            }
        }
    }
    // The setters only append: a number used twice is written twice. Numeric values share one long
    // and are narrowed back to their own type on encoding.
    void string(int n, const ustring& v) { _fields.push_back({n, field_kind::string_kind, v, 0}); }
    void integer(int n, int v) { _fields.push_back({n, field_kind::integer_kind, {}, v}); }
    void boolean(int n, int v) { _fields.push_back({n, field_kind::boolean_kind, {}, v}); }
    void long_(int n, long v) { _fields.push_back({n, field_kind::long_kind, {}, v}); }
    void short_(int n, short v) { _fields.push_back({n, field_kind::short_kind, {}, v}); }

  private:
    // The kind decides which value counts: text for a string, number_value for the numeric kinds.
    struct field {
        int number;
        field_kind kind;
        ustring text;
        long number_value;
    };
    std::string _class;
    std::vector<field> _fields;
};

}  // namespace

// An encoder failure gives an empty string, so the caller must take an empty result as an error.
std::string encode_manifest(const ustring& name, const ustring& version,
                            const std::vector<file_record>& files) {
    encoder e;
    e.encode_string_field(field_name, name);
    e.encode_string_field(field_version, version);
    e.encode_integer_field(field_count, static_cast<int>(files.size()));
    int number = field_first_object;
    for (const file_record& f : files) {
        object_definition d(file_class_identifier);
        d.string(200, ustring("$(target)/") + ustring(f.relative));
        d.integer(203, static_cast<int>(f.access_time));
        d.integer(205, static_cast<int>(f.write_time));
        d.integer(209, static_cast<int>(f.unix_mask));
        d.boolean(212, 1);  // create missing parents
        d.boolean(213, 1);  // remove parents that become empty
        d.boolean(214, 0);  // data comes from the package
        d.long_(215, f.size);
        d.short_(216, static_cast<short>(f.compression_method));
        d.boolean(217, 1);  // check the CRC-32 of the installed data
        // The cast through int32_t stores the CRC as a signed number: 0xFFFFFFFF goes out as -1,
        // while 0x7FFFFFFF stays 2147483647. A reader gets the CRC back from the low 32 bits.
        d.long_(218, static_cast<long>(static_cast<int32_t>(f.crc)));
        d.boolean(222, 1);  // the mode above is explicit
        // The bare relative path is kept as well, so it can be read without knowing the install
        // target.
        d.string(226, ustring(f.relative));
        e.encode_object_field(number++, &d);
    }
    return e.ok() ? e.data() : std::string();
}

// Fills `out` as it goes: after a false return it may already hold the name, the version and the
// objects before the bad one. Objects are appended, so `out` should start empty.
bool decode_manifest(const std::string& data, const ustring& target, manifest& out,
                     std::string& error) {
    variable_list vars;
    vars.set("target", target);
    decoder d(data);
    // The decoder gets a pointer, so vars is declared before it and outlives it.
    d.set_variables(&vars);
    int count = 0;
    if (!d.decode_string_field(field_name, out.name) ||
        !d.decode_string_field(field_version, out.version) ||
        !d.decode_integer_field(field_count, count)) {
        // A decoder that is still ok means a field was not there; otherwise the data itself is
        // broken, and the decoder's own reason is passed on.
        error = d.ok() ? "the manifest lacks the package name, version or object count"
                       : "malformed manifest: " + d.error();
        return false;
    }
    // The count comes from the data, so it is checked before it drives the loop. Zero is accepted
    // and gives a manifest without objects.
    if (count < 0 || count > max_objects) {
        error = "the manifest declares an impossible number of objects";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        codable* object = nullptr;
        bool present = d.decode_object_field(field_first_object + i, object);
        // Takes ownership before any test, so the error returns below free the object, even if the
        // decoder made one and then reported failure.
        std::unique_ptr<codable> owned(object);
        if (!present || !owned) {
            error = "object " + std::to_string(i + 1) + " of the manifest cannot be read" +
                    (d.ok() ? std::string() : ": " + d.error());
            return false;
        }
        // The identifier in the data chooses the class, so the type has to be checked at run time.
        // An object of another class stays with `owned` and is freed on return.
        auto* package_object = dynamic_cast<cm_object*>(owned.get());
        if (package_object == nullptr) {
            error = "object " + std::to_string(i + 1) + " of the manifest is not a package object";
            return false;
        }
        owned.release();
        out.objects.emplace_back(package_object);
    }
    return true;
}
