/*
 * Builds a package archive by hand, so that what an object declares can differ from the bytes
 * stored for it. write() turns each object into a map of numbered fields, wraps that in a
 * definition and an add command, and encodes them all into the package entry, which goes into the
 * archive first. The data entries follow in object order, named by the same function that fills
 * the source field. Failures come back as text, and the first one ends the work.
 */
#include "tests/support/hostile_package.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/codable.h"
#include "engine/files/file.h"
#include "engine/run/package_codec.h"

namespace {

constexpr const char* package_entry = "package.fsd";
constexpr const char* file_class = "com.varnok.dq.cmObjects.CmFile";
constexpr const char* add_file_class = "com.varnok.dq.cmObjects.CmAddFile";
constexpr long packed_time = 1500000000;

// zlib takes the length as a uInt, so the data goes in pieces of at most 1 MiB, each call carrying
// on from the CRC so far. Empty data gives 0.
uint32_t crc_of(const std::string& data) {
    uLong crc = crc32(0, Z_NULL, 0);
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min<size_t>(data.size() - done, 1 << 20);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
        done += n;
    }
    return static_cast<uint32_t>(crc);
}

// Field 226 and the archive entry name both come from here, so they agree unless `fields` or
// `omit` changes the field. The index counts from 0: a first object without a source becomes
// "entry0".
std::string source_of(const hostile_object& o, size_t index) {
    return o.source.empty() ? "entry" + std::to_string(index) : o.source;
}

// The fields of one object by number, in the order they are written.
std::map<int, hostile_field> fields_of(const hostile_object& o, size_t index) {
    // Keyed by number, so a later put() replaces an earlier one, and the fields are written in
    // ascending order whatever the order of the calls below.
    std::map<int, hostile_field> f;
    auto put = [&f](const hostile_field& field) { f[field.number] = field; };
    if (o.detail != 0)
        put(hostile_field::boolean(3, o.detail));
    put(hostile_field::string(200, o.destination));
    if (!o.service_path.empty())
        put(hostile_field::string(201, o.service_path));
    put(hostile_field::integer(203, static_cast<int>(packed_time)));
    put(hostile_field::integer(205, static_cast<int>(packed_time)));
    put(hostile_field::integer(209, static_cast<int>(file::mode_to_mask(0644))));
    put(hostile_field::boolean(212, 1));  // create missing parents
    put(hostile_field::boolean(213, 1));  // remove parents that become empty
    put(hostile_field::boolean(214, o.remote));
    // With 3 bytes of data and a declared size of 10, this field says 10 while the archive entry
    // still holds the 3 bytes.
    put(hostile_field::long_(215, o.declared_size.value_or(static_cast<long>(o.data.size()))));
    hostile_field method{216, field_kind::short_kind, o.declared_method.value_or(o.method), {}};
    put(method);
    put(hostile_field::boolean(217, 1));  // check the CRC-32 of the installed data
    // The CRC is unsigned but the field is signed, so it passes through int32_t: 0xFFFFFFFF is
    // written as -1.
    put(hostile_field::long_(218, static_cast<int32_t>(o.crc.value_or(crc_of(o.data)))));
    put(hostile_field::boolean(222, 1));  // the mode above is explicit
    put(hostile_field::string(226, source_of(o, index)));
    if (!o.restart_file.empty())
        put(hostile_field::string(303, o.restart_file));
    if (o.restart_flag != 0)
        put(hostile_field::boolean(304, o.restart_flag));
    // These come after the defaults so that they win over a field of the same number. `omit` is
    // applied last and drops even a field added here.
    for (const hostile_field& field : o.fields)
        put(field);
    for (int number : o.omit)
        f.erase(number);
    return f;
}

// An object definition written field by field; the decoder builds the real
// object from the class identifier.
class definition : public codable {
  public:
    // Keeps its own copy of the restart entry, because encode_object() passes the encoder a
    // pointer to it.
    definition(std::map<int, hostile_field> fields, const std::optional<zip_entry>& restart_entry)
        : _fields(std::move(fields)), _restart_entry(restart_entry) {}
    const char* codable_name() const override { return file_class; }
    void encode_object(encoder& e) const override {
        for (const auto& [number, f] : _fields) {
            switch (f.kind) {
                case field_kind::string_kind:
                    e.encode_string_field(number, ustring(f.text));
                    break;
                case field_kind::integer_kind:
                    e.encode_integer_field(number, static_cast<int>(f.value));
                    break;
                case field_kind::long_kind:
                    e.encode_long_field(number, f.value);
                    break;
                case field_kind::short_kind:
                    e.encode_short_field(number, static_cast<short>(f.value));
                    break;
                case field_kind::boolean_kind:
                    e.encode_boolean_field(number, static_cast<int>(f.value));
                    break;
                case field_kind::object_kind:
                    // A field of this kind can only be written as a null object, since
                    // hostile_field has no member to hold a real one.
                    e.encode_object_field(number, nullptr);
                    break;
            }
        }
        // The restart entry lives outside the map, so it is written after every mapped field and
        // listing 305 in `omit` does not drop it.
        if (_restart_entry)
            e.encode_object_field(305, &*_restart_entry);
    }

  private:
    std::map<int, hostile_field> _fields;
    std::optional<zip_entry> _restart_entry;
};

// The add command that carries an object (field 10), its own fields left
// at their defaults.
class add_command : public codable {
  public:
    explicit add_command(const definition& object) : _object(object) {}
    const char* codable_name() const override { return add_file_class; }
    void encode_object(encoder& e) const override { e.encode_object_field(10, &_object); }

  private:
    // Only a reference, so the definition must outlive the command; write() declares the
    // definition first in the same loop body.
    const definition& _object;
};

// Gives the channel the true size of `data`, not the size that the object declares. Returns false
// when the entry cannot be opened or closed.
bool write_entry(zipping_channel& writer, const std::string& name, int method,
                 const std::string& data) {
    zip_entry entry{ustring(name)};
    entry.set_method(method);
    entry.set_size(static_cast<long long>(data.size()));
    if (!writer.put_next_entry(entry))
        return false;
    // The channel takes an int count, so 2.5 MiB goes out as 1, 1 and 0.5 MiB. Empty data skips
    // the loop and still gets an entry.
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min<size_t>(data.size() - done, 1 << 20);
        writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + done)),
                     static_cast<int>(n));
        done += n;
    }
    return writer.close_entry() != 0;
}

}  // namespace

hostile_field hostile_field::boolean(int number, int value) {
    return {number, field_kind::boolean_kind, value, {}};
}
hostile_field hostile_field::integer(int number, int value) {
    return {number, field_kind::integer_kind, value, {}};
}
hostile_field hostile_field::long_(int number, long value) {
    return {number, field_kind::long_kind, value, {}};
}
hostile_field hostile_field::string(int number, const std::string& text) {
    return {number, field_kind::string_kind, 0, text};
}

// Uses the relative path as the source too, so the archive entry is named after the destination
// below $(target).
hostile_object package_file(const std::string& relative, const std::string& data) {
    hostile_object o;
    o.destination = "$(target)/" + relative;
    o.data = data;
    o.source = relative;
    return o;
}

std::string hostile_package::write(const std::string& path) const {
    // The package codec's top level: format version, name, version, no
    // variables, then one add command per object.
    encoder e;
    e.encode_integer_field(1, package_format_version);
    e.encode_string_field(2, ustring(name));
    e.encode_string_field(3, ustring(version));
    e.encode_integer_field(4, 0);
    e.encode_integer_field(5, static_cast<int>(objects.size()));
    for (size_t i = 0; i < objects.size(); ++i) {
        const definition d(fields_of(objects[i], i), objects[i].restart_entry);
        const add_command c(d);
        // Commands take consecutive field numbers, so the third object (i = 2) lands at the first
        // command field plus 2. The count in field 5 has to match.
        e.encode_object_field(package_first_command_field + static_cast<int>(i), &c);
    }
    // Checked before the sink is opened, so a failed encoding does not touch the file at `path`.
    if (!e.ok())
        return "cannot encode the package entry";

    file_output_channel sink{pathname(path), 0};
    if (sink.get_error() != 0)
        return "cannot create " + path;
    zipping_channel writer(&sink);
    // The package entry is written with method 8 whatever methods the objects use.
    if (!write_entry(writer, package_entry, 8, e.data()))
        return "cannot write the package entry (error " + std::to_string(writer.get_error()) + ")";
    for (size_t i = 0; i < objects.size(); ++i) {
        const hostile_object& o = objects[i];
        // A skipped object still uses up its index: when object 0 is remote, an unnamed object
        // after it is "entry1", as in its definition.
        if (o.remote != 0)
            continue;
        if (!write_entry(writer, source_of(o, i), o.method, o.data))
            return "cannot write the entry of object " + std::to_string(i + 1) + " (error " +
                   std::to_string(writer.get_error()) + ")";
    }
    // The writer is closed before the sink because it writes through it. Each has its own error,
    // so both are checked.
    writer.close();
    if (writer.get_error() != 0)
        return "cannot write " + path + " (error " + std::to_string(writer.get_error()) + ")";
    sink.close();
    if (sink.get_error() != 0)
        return "cannot write " + path;
    return {};
}
