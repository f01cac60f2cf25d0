#include "cli/fsdeploy/manifest.h"

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/variable_list.h"
#include "objects/file_system_object.h"

namespace {

// Manifest fields.
constexpr int field_name = 1;
constexpr int field_version = 2;
constexpr int field_count = 3;
constexpr int field_first_object = 10;
// A package holds at most this many objects (bounds the decode loop).
constexpr int max_objects = 1 << 20;

// A new default object of the file class, made by the plug-in's factory
// (the caller has loaded the plug-in).
std::unique_ptr<codable> make_file_object(std::string& error) {
    factory_registry& registry = factory_registry::instance();
    std::unique_ptr<codable> made(registry.create(file_class_identifier));
    if (!made || made->codable_name() == nullptr ||
        std::string(made->codable_name()) != file_class_identifier) {
        error = "the plug-in cannot make a file object";
        return nullptr;
    }
    return made;
}

}  // namespace

std::string encode_manifest(const ustring& name, const ustring& version,
                            const std::vector<file_record>& files, std::string* error) {
    std::string why;
    encoder e;
    e.encode_string_field(field_name, name);
    e.encode_string_field(field_version, version);
    e.encode_integer_field(field_count, static_cast<int>(files.size()));
    int number = field_first_object;
    for (const file_record& f : files) {
        std::unique_ptr<codable> made = make_file_object(why);
        if (!made) {
            if (error != nullptr)
                *error = why;
            return std::string();
        }
        // The factory made a file object, which is a file system object.
        auto& o = static_cast<file_system_object&>(static_cast<cm_object&>(*made));
        o.set_destination(ustring("$(target)/") + ustring(f.relative));
        o.set_source(ustring(f.relative));
        time_values times;
        times.last_access_time = static_cast<int32_t>(f.access_time);
        times.last_write_time = static_cast<int32_t>(f.write_time);
        o.set_time(times);
        o.set_unix_mask(f.unix_mask);
        o.set_override_unix(1);  // the mode above is explicit
        o.set_create_dirs(1);    // create missing parents
        o.set_remove_empty_dirs(1);
        o.set_remote(0);  // data comes from the package
        o.set_file_size(static_cast<int32_t>(f.size));
        o.set_compression_method(static_cast<int16_t>(f.compression_method));
        o.set_compute_crc(1);  // check the CRC-32 of the installed data
        o.set_crc(f.crc);
        e.encode_object_field(number++, made.get());
    }
    if (!e.ok() && error != nullptr)
        *error = "the manifest cannot be encoded";
    return e.ok() ? e.data() : std::string();
}

bool decode_manifest(const std::string& data, const ustring& target, manifest& out,
                     std::string& error) {
    variable_list vars;
    vars.set("target", target);
    decoder d(data);
    d.set_variables(&vars);
    int count = 0;
    if (!d.decode_string_field(field_name, out.name) ||
        !d.decode_string_field(field_version, out.version) ||
        !d.decode_integer_field(field_count, count)) {
        error = d.ok() ? "the manifest lacks the package name, version or object count"
                       : "malformed manifest: " + d.error();
        return false;
    }
    if (count < 0 || count > max_objects) {
        error = "the manifest declares an impossible number of objects";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        codable* object = nullptr;
        bool present = d.decode_object_field(field_first_object + i, object);
        std::unique_ptr<codable> owned(object);
        if (!present || !owned) {
            error = "object " + std::to_string(i + 1) + " of the manifest cannot be read" +
                    (d.ok() ? std::string() : ": " + d.error());
            return false;
        }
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
