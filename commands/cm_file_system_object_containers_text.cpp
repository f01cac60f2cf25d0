// Text definition form of the two containers, and the corequisite flag
// that marks a "corequisite_files" section while it is read or written.
#include <memory>

#include "commands/cm_file_system_object_containers.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"

namespace {

bool is_corequisite_section(const ustring& section) {
    return section == ustring("corequisite_files");
}

// Sets the corequisite flag to `value` while alive and puts back what it
// was, however the scope is left.
class corequisite_flag {
  public:
    explicit corequisite_flag(int value)
        : _saved(cm_add_file_system_object_container::is_corequisite_context) {
        cm_add_file_system_object_container::is_corequisite_context = value;
    }
    ~corequisite_flag() { cm_add_file_system_object_container::is_corequisite_context = _saved; }
    corequisite_flag(const corequisite_flag&) = delete;
    corequisite_flag& operator=(const corequisite_flag&) = delete;

  private:
    int _saved;
};

// Adds a clone of the root directory command at `position` and makes the
// root effective (the clone keeps the effectiveness read for it).
void add_root_clone(cm_object_container& container, int position) {
    cm_command* root = container.get_root();
    if (root == nullptr)
        return;
    container.add(std::unique_ptr<cm_command>(root->clone()), position);
    root->set_is_effective(1);
}

}  // namespace

int cm_add_file_system_object_container::import(importer& in) {
    const bool corequisite = is_corequisite_section(in.section_name());
    int result = 0;
    if (corequisite) {
        corequisite_flag flag(1);
        result = cm_add_object_container::import(in);
    } else {
        result = cm_add_object_container::import(in);
        add_root_clone(*this, 0);
    }
    return result;
}

int cm_add_file_system_object_container::export_(exporter& out) {
    if (is_corequisite_section(out.section_name()) && is_corequisite_context == 0) {
        // Back to 0 afterwards, as it was.
        corequisite_flag flag(1);
        int result = 1;
        for (cm_command* c = get_children()->first(); c != nullptr; c = c->get_next()) {
            if (c->export_(out) == 0)
                result = 0;
        }
        return result;
    }
    exporter::section_scope section(out, "add_directory");
    return cm_add_object_container::export_(out);
}

int cm_remove_file_system_object_container::import(importer& in) {
    const int result = cm_remove_object_container::import(in);
    if (!is_corequisite_section(in.section_name()))
        add_root_clone(*this, -1);
    return result;
}

int cm_remove_file_system_object_container::export_(exporter& out) {
    exporter::section_scope section(out, "remove_directory");
    return cm_remove_object_container::export_(out);
}
