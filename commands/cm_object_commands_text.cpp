// Text definition form of the six add and remove commands: the file and
// link commands open a section of their own around their object's keys;
// the directory commands write into the section of their container.
#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"

namespace {

bool corequisite_context() {
    return cm_add_file_system_object_container::is_corequisite_context != 0;
}

}  // namespace

int cm_add_file::export_(exporter& out) {
    exporter::section_scope section(out, "add_file");
    return cm_add_object::export_(out);
}

int cm_remove_file::export_(exporter& out) {
    exporter::section_scope section(out, "remove_file");
    return cm_remove_object::export_(out);
}

int cm_add_link::import(importer& in) {
    // The link class sets the engine command's link flag from the link's
    // follow_links here once it exists; until then the command wraps a
    // cm_file, whose import reads nothing in a link section.
    return cm_add_object::import(in);
}

int cm_add_link::export_(exporter& out) {
    exporter::section_scope section(out, "add_link");
    return cm_add_object::export_(out);
}

int cm_remove_link::export_(exporter& out) {
    exporter::section_scope section(out, "remove_link");
    return cm_remove_object::export_(out);
}

int cm_add_directory::import(importer& in) {
    // Absent: the command stays as effective as it is.
    int add = get_is_effective();
    in.read_boolean("add", add);
    const int result = cm_add_object::import(in);
    set_is_effective(corequisite_context() ? 1 : add);
    return result;
}

int cm_add_directory::export_(exporter& out) {
    if (!corequisite_context())
        out.write_boolean("add", get_is_effective());
    return cm_add_object::export_(out);
}

int cm_remove_directory::import(importer& in) {
    const int result = cm_remove_object::import(in);
    int remove = get_is_effective();
    in.read_boolean("remove", remove);
    set_is_effective(remove);
    return result;
}

int cm_remove_directory::export_(exporter& out) {
    const int result = cm_remove_object::export_(out);
    out.write_boolean("remove", get_is_effective());
    return result;
}
