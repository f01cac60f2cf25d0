// Text definition form of file_system_object: the record's keys, driven by
// record_fields() (each keyed field's member and kind come from there).
//
// Which keys are read and written where:
//   - "destination" and "descend_dirs" belong to the subclasses, which join
//     the destination to the enclosing directory's;
//   - "remove_empty_dirs" and "rename_if_locked" are read always (written:
//     the first outside corequisite context, the second always);
//   - every other keyed field is of the source side: read and written only
//     when the section carries it (importer / exporter has_source()), and
//     outside corequisite context only, except "compression_method", which
//     is written there too.
// The attribute strings go through the mask setters and their text forms
// (objects/attributes.h): "unix_attributes" is read first, since a file
// without it takes the default masks of its class.
#include <string>

#include "commands/cm_file_system_object_containers.h"
#include "engine/run/cm_composite_command.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "objects/attributes.h"
#include "objects/file_system_object.h"

namespace {

constexpr const char* delta_key = "delta_compressible";
// The spelling of definitions of format version 4.1.
constexpr const char* delta_key_4_1 = "delta_compressable";

enum class key_scope { by_class, always, source };

key_scope scope_of(const char* key) {
    const std::string k(key);
    if (k == "destination" || k == "descend_dirs")
        return key_scope::by_class;
    if (k == "remove_empty_dirs" || k == "rename_if_locked")
        return key_scope::always;
    return key_scope::source;
}

bool is(const char* key, const char* name) {
    return std::string(key) == name;
}

bool is(const ustring& section, const char* name) {
    return section == ustring(name);
}

bool is_link_section(const ustring& section) {
    return is(section, "add_link") || is(section, "remove_link");
}

int corequisite_context() {
    return cm_add_file_system_object_container::is_corequisite_context;
}

// The four attribute strings, in the order they are written.
struct attribute_family {
    const char* key;
    int (file_system_object::*overridden)() const;
    unsigned long (file_system_object::*mask)() const;
    int (file_system_object::*set)(unsigned long);
    unsigned long (*from_text)(const ustring&);
    ustring (*to_text)(unsigned long);
};

const attribute_family families[] = {
    {"fat_attributes", &file_system_object::get_override_fat,
     &file_system_object::get_fat_attributes, &file_system_object::set_fat_attributes,
     &get_fat_attributes, &get_fat_attributes_string},
    {"netware_attributes", &file_system_object::get_override_netware,
     &file_system_object::get_netware_attributes, &file_system_object::set_netware_attributes,
     &get_netware_attributes, &get_netware_attributes_string},
    {"ntfs_attributes", &file_system_object::get_override_ntfs,
     &file_system_object::get_ntfs_attributes, &file_system_object::set_ntfs_attributes,
     &get_ntfs_attributes, &get_ntfs_attributes_string},
    {"unix_attributes", &file_system_object::get_override_unix,
     &file_system_object::get_unix_attributes, &file_system_object::set_unix_attributes,
     &get_unix_attributes, &get_unix_attributes_string},
};
constexpr size_t unix_family = 3;

bool is_attribute_key(const char* key) {
    for (const auto& f : families) {
        if (is(key, f.key))
            return true;
    }
    return false;
}

bool read_attribute(importer& in, file_system_object& o, const attribute_family& f) {
    ustring text;
    if (in.read_string(f.key, text) == 0)
        return false;
    (o.*f.set)(f.from_text(text));
    return true;
}

// Reads a keyed field into `target` by the field's text kind: a present
// key stores its value, an absent one leaves the field as it is.
template <typename Field, typename Member>
void read_field(importer& in, const Field& f, const char* key, Member& target) {
    if constexpr (field_table::is_text<Member>) {
        ustring value;
        if (in.read_string(key, value) != 0)
            target = value;
    } else if constexpr (std::is_arithmetic_v<Member> || std::is_enum_v<Member>) {
        if (f.key_kind == field_table::text::boolean) {
            int value = static_cast<int>(target);
            if (in.read_boolean(key, value) != 0)
                target = static_cast<Member>(value);
        } else if (f.key_kind == field_table::text::integer) {
            long value = static_cast<long>(target);
            if (in.read_integer(key, value) != 0)
                target = static_cast<Member>(value);
        }
    }
}

template <typename Field, typename Member>
void write_field(exporter& out, const Field& f, const Member& value) {
    if constexpr (field_table::is_text<Member>) {
        out.write_string(f.key, value);
    } else if constexpr (std::is_arithmetic_v<Member> || std::is_enum_v<Member>) {
        if (f.key_kind == field_table::text::boolean)
            out.write_boolean(f.key, static_cast<int>(value));
        else if (f.key_kind == field_table::text::integer)
            out.write_integer(f.key, static_cast<long>(value));
    }
}

}  // namespace

const file_system_object* file_system_object::enclosing_directory(const importer& in) {
    cm_object_container* container = in.current_container();
    cm_command* root = container != nullptr ? container->get_root() : nullptr;
    return root != nullptr ? dynamic_cast<const file_system_object*>(root->get_object()) : nullptr;
}

void file_system_object::import_source_side(importer& in) {
    const ustring section = in.section_name();
    // A file without UNIX attributes takes its class's default masks; the
    // other three may then override theirs.
    if (!read_attribute(in, *this, families[unix_family]))
        set_default_attributes();
    for (size_t i = 0; i < unix_family; ++i)
        read_attribute(in, *this, families[i]);

    const bool version_4_1 = in.format_version() == ustring("4.1");
    field_table::for_each(record_fields(), [&](const auto& f) {
        if (f.key == nullptr || scope_of(f.key) != key_scope::source || is_attribute_key(f.key))
            return;
        const char* key = f.key;
        if (is(key, delta_key)) {
            // The spelling the format version does not use is ignored.
            key = version_4_1 ? delta_key_4_1 : delta_key;
            in.ignore_key(version_4_1 ? delta_key : delta_key_4_1);
        }
        // An absent "compression_method", delta key or "is_signature" keeps
        // the value the field has: the enclosing directory's for a nested
        // directory, the default otherwise.
        read_field(in, f, key, this->*(f.member));

        if (is(key, "is_signature") && _is_signature == YND_YES && is(section, "add_directory")) {
            in.set_status(0x30000);
            in.messages().add(476, "y", "is_signature", section, nullptr);
        }
        const ustring* inventory = is(key, "inventory_description") ? &_inventory_description
                                   : is(key, "inventory_version")   ? &_inventory_version
                                                                    : nullptr;
        if (inventory != nullptr && _is_signature != YND_YES && !inventory->is_empty()) {
            in.set_status(3);
            in.messages().add(479, std::to_string(in.line_number()), key, section, "is_signature",
                              nullptr);
        }
    });

    if (corequisite_context() != 0) {
        // A corequisite file is created where it is needed, used and removed
        // at the end of the run, as it is in the package.
        _create_dirs = 1;
        _remote = 0;
        _temporary = 1;
        _substitute_variables = 0;
        _remove_extraneous = 0;
        _verify_crc = 0;
        _compute_crc = 0;
    }
}

int file_system_object::import(importer& in) {
    cm_object::import(in);
    if (_shared != 0) {
        long counter = _shared_counter;
        if (in.read_integer("shared_counter", counter) != 0)
            _shared_counter = static_cast<int>(counter);
    }
    const ustring section = in.section_name();
    // A directory starts from the values of the directory that encloses it.
    if (is(section, "add_directory")) {
        if (const file_system_object* d = enclosing_directory(in))
            copy_from(*d);
    }
    if (is_link_section(section))
        return 1;
    if (in.has_source() != 0)
        import_source_side(in);
    field_table::for_each(record_fields(), [&](const auto& f) {
        if (f.key != nullptr && scope_of(f.key) == key_scope::always)
            read_field(in, f, f.key, this->*(f.member));
    });
    return 1;
}

int file_system_object::export_(exporter& out) {
    if (is_link_section(out.section_name()))
        return 1;
    const bool corequisite = corequisite_context() != 0;
    auto write_key = [&](const char* key) {
        field_table::for_each(record_fields(), [&](const auto& f) {
            if (f.key != nullptr && is(f.key, key))
                write_field(out, f, this->*(f.member));
        });
    };
    if (!corequisite)
        write_key("remove_empty_dirs");
    if (out.has_source() != 0) {
        if (!corequisite) {
            cm_object::export_(out);
            if (_shared != 0)
                out.write_integer("shared_counter", _shared_counter);
            for (const auto& family : families) {
                if ((this->*family.overridden)() != 0)
                    out.write_string(family.key, family.to_text((this->*family.mask)()));
            }
            field_table::for_each(record_fields(), [&](const auto& f) {
                if (f.key != nullptr && scope_of(f.key) == key_scope::source &&
                    !is_attribute_key(f.key) && !is(f.key, "compression_method"))
                    write_field(out, f, this->*(f.member));
            });
        }
        write_key("compression_method");
    }
    write_key("rename_if_locked");
    return 1;
}
