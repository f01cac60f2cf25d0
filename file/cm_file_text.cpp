// Text definition form of cm_file: the file's name and destination below
// the enclosing directory's, and its translation flag.
#include <string>

#include "directory/cm_directory.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "file/cm_file.h"

namespace {

bool is_link_section(const ustring& section) {
    return section == ustring("add_link") || section == ustring("remove_link");
}

// Sections whose files carry whole paths: those of a "corequisite_files"
// section, and files in a section of their own at the top level (no
// enclosing directory to be relative to).
bool whole_paths(const ustring& enclosing) {
    return enclosing == ustring("corequisite_files") || enclosing.is_empty();
}

}  // namespace

int cm_file::import(importer& in) {
    const ustring section = in.section_name();
    file_system_object::import(in);
    if (is_link_section(section))
        return 1;
    const file_system_object* d = enclosing_directory(in);
    if (in.has_source() != 0) {
        _source = d != nullptr ? d->get_source() : pathname();
        pathname name;
        in.read_path("name", name);
        if (name.is_empty()) {
            in.messages().add(99, std::to_string(in.line_number()), section, "name", nullptr);
            in.set_status(0x50000);
        }
        int translate = _translate;
        if (in.read_boolean("translate", translate) != 0) {
            _translate = translate;
        } else if (const auto* dir = dynamic_cast<const cm_directory*>(d)) {
            _translate = dir->get_translate();
        }
        _source += name;
        if (_remote == 0)
            in.resolve_source(_source);
    }
    pathname destination;
    in.read_path("destination", destination);
    _destination = d != nullptr ? d->get_destination() : pathname();
    _destination += destination;
    return 1;
}

int cm_file::export_(exporter& out) {
    if (!is_link_section(out.section_name())) {
        const bool whole = whole_paths(out.enclosing_section_name());
        if (out.has_source() != 0) {
            out.write_path("name", whole ? _source : pathname(_source.get_file()));
            out.write_boolean("translate", _translate);
        }
        out.write_path("destination", whole ? _destination : pathname(_destination.get_file()));
    }
    return file_system_object::export_(out);
}
