// Text definition form of cm_link: its own keys only ("source_file", the
// destination below the enclosing directory's, "follow_links", "hard_link"
// and "translate"); the record's keys are not read nor written for a link.
#include <string>

#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "link/cm_link.h"

namespace {

// Links in a "corequisite_files" section, and in a section of their own at
// the top level (no enclosing directory to be relative to), carry their
// whole destination, as files do.
bool whole_paths(const ustring& enclosing) {
    return enclosing == ustring("corequisite_files") || enclosing.is_empty();
}

}  // namespace

int cm_link::import(importer& in) {
    const ustring section = in.section_name();
    const file_system_object* d = enclosing_directory(in);
    in.read_path("source_file", _source);
    pathname destination;
    in.read_path("destination", destination);
    _destination = d != nullptr ? d->get_destination() : pathname();
    _destination += destination;
    in.read_boolean("follow_links", _follow_links);
    in.read_boolean("hard_link", _hard_link);
    int translate = get_translate();
    if (in.read_boolean("translate", translate) != 0)
        set_translate(translate);
    // A followed link's source is the link on the preparation host, found
    // like the sources of files; the text of a symbolic link and the file
    // of a hard link are taken as they stand.
    if (get_mode() == mode::followed && _remote == 0)
        in.resolve_source(_source);

    const bool needs_source = in.has_source() != 0 || _hard_link != 0;
    const char* missing = nullptr;
    if (needs_source && (_source.is_empty() || destination.is_empty()))
        missing = "destination, source_file";
    else if (!needs_source && destination.is_empty())
        missing = "destination";
    if (missing != nullptr) {
        in.messages().add(99, std::to_string(in.line_number()), section, missing, nullptr);
        in.set_status(0x50000);
    }
    return 1;
}

int cm_link::export_(exporter& out) {
    if (out.has_source() != 0 || _hard_link != 0) {
        out.write_boolean("follow_links", _follow_links);
        if (_follow_links != 0)
            out.write_boolean("translate", get_translate());
        out.write_boolean("hard_link", _hard_link);
        out.write_path("source_file", _source);
    }
    const bool whole = whole_paths(out.enclosing_section_name());
    out.write_path("destination", whole ? _destination : pathname(_destination.get_file()));
    return 1;
}
