// Text definition form of cm_directory: where the directory comes from and
// goes to, for a top-level directory as whole paths, for a nested one below
// the enclosing directory's, and its "descend_dirs" and "translate" flags.
#include <string>

#include "commands/cm_file_system_object_containers.h"
#include "directory/cm_directory.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"

namespace {

// Records message 99 with the current line number, the section and the missing keys, and sets the
// status, but does not stop the caller: import carries on with whatever paths it has.
void required(importer& in, const ustring& section, const char* keys) {
    in.messages().add(99, std::to_string(in.line_number()), section, keys, nullptr);
    in.set_status(0x50000);
}

}  // namespace

int cm_directory::import(importer& in) {
    file_system_object::import(in);
    const ustring section = in.section_name();
    // For this section no path or flag is read beyond what the base class import has taken.
    if (section == ustring("corequisite_files"))
        return 1;
    pathname destination;
    in.read_path("destination", destination);
    // A section named like its enclosing one is a nested directory. `d` is null when the enclosing
    // object is not a cm_directory, and the paths below then start from an empty one.
    const bool nested = section == in.enclosing_section_name();
    const auto* d = nested ? dynamic_cast<const cm_directory*>(enclosing_directory(in)) : nullptr;
    const bool source_side = in.has_source() != 0;
    if (!nested) {
        if (source_side) {
            pathname location;
            pathname name;
            in.read_path("location", location);
            in.read_path("name", name);
            _source = location;
            _source += name;
            if (_source.is_empty())
                required(in, section, "location, name");
            // Set before resolve_source is given _source, so a missing destination defaults to
            // location plus name as they were read.
            _destination = destination.is_empty() ? _source : destination;
            if (_remote == 0)
                in.resolve_source(_source);
        } else {
            _destination = destination;
        }
    } else {
        if (source_side) {
            pathname name;
            in.read_path("name", name);
            if (name.is_empty())
                required(in, section, "name");
            _source = d != nullptr ? d->get_source() : pathname();
            _source += name;
            // The name serves for both sides: below a parent going to /opt/app, name lib without a
            // destination gives /opt/app/lib.
            if (destination.is_empty())
                destination = name;
        }
        _destination = d != nullptr ? d->get_destination() : pathname();
        _destination += destination;
    }
    int descend = _descend_dirs;
    if (in.read_boolean("descend_dirs", descend) != 0)
        _descend_dirs = descend;
    // When the key is missing, a nested directory takes the flag of `d`; a top-level one keeps its
    // current value.
    if (cm_add_file_system_object_container::is_corequisite_context == 0 && source_side) {
        int translate = _translate;
        if (in.read_boolean("translate", translate) != 0)
            _translate = translate;
        else if (nested && d != nullptr)
            _translate = d->get_translate();
    }
    return 1;
}

// Uses import's test for nesting. A nested directory writes last components only, because import
// puts the enclosing directory's paths in front.
int cm_directory::export_(exporter& out) {
    const bool nested = out.section_name() == out.enclosing_section_name();
    if (out.has_source() != 0) {
        if (nested) {
            out.write_path("name", pathname(_source.get_file()));
        } else if (_source.is_root()) {
            // A root has no parent to split off, so it goes out whole, without a name.
            out.write_path("location", _source);
        } else {
            out.write_path("location", _source.get_parent());
            out.write_path("name", pathname(_source.get_file()));
        }
        if (cm_add_file_system_object_container::is_corequisite_context == 0)
            out.write_boolean("translate", _translate);
    }
    out.write_path("destination", nested ? pathname(_destination.get_file()) : _destination);
    out.write_boolean("descend_dirs", _descend_dirs);
    return file_system_object::export_(out);
}
