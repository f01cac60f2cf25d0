// The checks and the install step of cm_directory that put commands into
// the package: the remote expansion (one add command per entry of the
// source tree), the removal of what the destination holds and the package
// does not name, and the expansion of a removal into one command per entry.
#include <algorithm>
#include <memory>
#include <vector>

#include "commands/cm_file_system_object_containers.h"
#include "directory/cm_directory.h"
#include "engine/files/file.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"

namespace {

// The directory's own command in its package: `verb` ("add " or "remove ")
// followed by the directory's name.  Traced when there is none.
cm_command* find_own_command(cm_package* package, const char* verb, const ustring& object_name,
                             const trace_scope& trace_scope_) {
    ustring name(verb);
    name += object_name;
    cm_command* found = package != nullptr ? package->find(name, 1) : nullptr;
    if (found == nullptr)
        TRACE_E("Unable to find the current command '%s' into package", name.mbcs_str());
    return found;
}

// Destinations are compared as whole paths; spellings that differ only in
// doubled or trailing separators name the same place.
pathname comparable(const pathname& p) {
    return p.normalized();
}

bool less(const pathname& a, const pathname& b) {
    return a.compare(b, 0) < 0;
}

// Fills the package's list of the destinations it adds or removes, once:
// the containers' own lists, and the destination of every other top-level
// command that wraps an object (a package need not group its commands in
// containers).  Sorted, for binary search.
void prepare_known_destinations(cm_package& package, const trace_scope& trace_scope_) {
    std::vector<pathname>& known = package.get_remove_extraneous_vector();
    if (!known.empty())
        return;
    TRACE_I("Preparing _remove_extraneous_vector");
    for (cm_command* c = package.get_commands().first(); c != nullptr; c = c->get_next()) {
        if (c->find_by_codable_name(cm_add_file_system_object_container::cod_name) != nullptr) {
            if (auto* add = dynamic_cast<cm_add_file_system_object_container*>(c))
                add->prepare_remove_extraneous_vector(&known);
        } else if (c->find_by_codable_name(cm_remove_file_system_object_container::cod_name) !=
                   nullptr) {
            if (auto* rm = dynamic_cast<cm_remove_file_system_object_container*>(c))
                rm->prepare_remove_extraneous_vector(&known);
        } else if (auto* o = dynamic_cast<const file_system_object*>(c->get_object())) {
            known.push_back(o->get_destination());
        }
    }
    for (pathname& p : known)
        p = comparable(p);
    std::sort(known.begin(), known.end(), less);
    TRACE_I("remove_extraneous_vector->size() = %d", static_cast<int>(known.size()));
}

bool is_known(const std::vector<pathname>& known, const pathname& destination) {
    return !known.empty() && std::binary_search(known.begin(), known.end(), destination, less);
}

// Whether a known destination lies below `dir`.
bool holds_known(const std::vector<pathname>& known, const pathname& dir) {
    pathname prefix = dir;
    prefix += ustring("/");
    auto it = std::lower_bound(known.begin(), known.end(), prefix, less);
    return it != known.end() && it->starts_with(prefix);
}

}  // namespace

int cm_directory::expand_remote() {
    TRACE_SCOPE("cm_directory::expand_remote");
    ustring pattern("*");
    if (_source.contains_wildcards()) {
        pattern = _source.get_file();
        --_source;
    }
    const int descend = _descend_dirs;
    _descend_dirs = 0;
    release_tree();
    if (load_tree(*this, _source, descend, 0, pattern, 0) == 0) {
        TRACE_E("Unable to load the source tree '%s'", _source.mbcs_str());
        log_message(342, _source);
        return TRACE_RETURN(RC_FAILED);
    }
    cm_command* own = find_own_command(_package, "add ", get_name(), trace_scope_);
    if (own == nullptr)
        return TRACE_RETURN(RC_FAILED);
    for (size_t i = 0; i < _tree.count(); ++i) {
        auto* listed = dynamic_cast<file_system_object*>(_tree[i]);
        if (listed == nullptr)
            continue;
        listed->set_remote(1);
        listed->set_package(_package);
        auto command = std::make_unique<cm_add_object>(*own, listed->clone());
        command->set_package(_package);
        // Each goes directly after the directory's own command: they stand
        // in the reverse of the list's order.
        own->insert_after(std::move(command));
    }
    return TRACE_RETURN(RC_OK);
}

int cm_directory::schedule_extraneous_removals() {
    TRACE_SCOPE("cm_directory::schedule_extraneous_removals");
    release_tree();
    if (load_tree(*this, _destination, 1, 0, ustring("*"), 0) == 0) {
        if (file(_destination).exists() != 0) {
            TRACE_E("Unable to load the target tree '%s'", _destination.mbcs_str());
            log_message(342, _destination);
            return TRACE_RETURN(RC_FAILED);
        }
        // Nothing is there yet, so nothing is extraneous.
        TRACE_I("Unable to load the target tree '%s'", _destination.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    TRACE_I("looking for command: add %s", get_name().mbcs_str());
    cm_command* own = find_own_command(_package, "add ", get_name(), trace_scope_);
    if (own == nullptr)
        return TRACE_RETURN(RC_FAILED);
    prepare_known_destinations(*_package, trace_scope_);
    const std::vector<pathname>& known = _package->get_remove_extraneous_vector();
    for (size_t i = 0; i < _tree.count(); ++i) {
        auto* listed = dynamic_cast<file_system_object*>(_tree[i]);
        if (listed == nullptr)
            continue;
        const pathname key = comparable(listed->get_destination());
        TRACE_I("looking for object with destination: %s", key.mbcs_str());
        // A directory that holds something the package names is not
        // extraneous, whether or not the package names it too.
        if (is_known(known, key) || (listed->is_object_directory() && holds_known(known, key))) {
            TRACE_I("object found: remove command not build");
            continue;
        }
        TRACE_I("object not found: building remove command");
        std::unique_ptr<file_system_object> doomed(listed->clone());
        // Only what the tree listed goes: a directory only once it is
        // empty, and never the parents that this leaves empty (the
        // directory being installed among them).
        doomed->set_descend_dirs(0);
        doomed->set_remove_empty_dirs(0);
        auto command = std::make_unique<cm_remove_object>(doomed.release());
        command->set_package(_package);
        own->insert_after(std::move(command));
    }
    return TRACE_RETURN(RC_OK);
}

int cm_directory::check_remove(int phase) {
    TRACE_SCOPE("cm_directory::check_remove");
    switch (phase) {
        case PHASE_EXECUTE:
        case PHASE_PREPARE:
        case PHASE_COMMIT:
            break;
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT:
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
        case PHASE_COMMIT_END:
            return TRACE_RETURN(RC_OK);
        default:
            return TRACE_RETURN(RC_BAD_PHASE);
    }
    if (_descend_dirs == 0 && !_destination.contains_wildcards())
        return TRACE_RETURN(RC_OK);

    ustring pattern("*");
    if (_destination.contains_wildcards()) {
        pattern = _destination.get_file();
        --_destination;
    }
    _source = _destination;
    const int descend = _descend_dirs;
    _descend_dirs = 0;
    release_tree();
    // A tree that is missing or cannot be read simply gives fewer objects.
    load_tree(*this, _source, descend, 0, pattern, 1);

    cm_command* own = find_own_command(_package, "remove ", get_name(), trace_scope_);
    if (own == nullptr)
        return TRACE_RETURN(RC_FAILED);
    for (size_t i = 0; i < _tree.count(); ++i) {
        auto* listed = dynamic_cast<file_system_object*>(_tree[i]);
        if (listed == nullptr)
            continue;
        auto command = std::make_unique<cm_remove_object>(*own, listed->clone());
        if (auto* settings = dynamic_cast<cm_remove_object*>(own)) {
            command->set_undo_replace_if_existing(settings->get_undo_replace_if_existing());
            command->set_undo_replace_if_newer(settings->get_undo_replace_if_newer());
        }
        command->set_package(_package);
        // Each goes directly before the directory's own command, in list
        // order: every directory after its contents, all before this one.
        own->insert_before(std::move(command));
    }
    return TRACE_RETURN(RC_OK);
}
