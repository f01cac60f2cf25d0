/*
 * Groups file system object commands into an add container and a remove container, so that a whole
 * section can be loaded, named, saved and queried as one. The loops run over the child list alone;
 * the root directory command, which the default constructors install, stands beside that list.
 * Loading may drop and insert children during its walk, so it keeps its own rules for stepping on.
 * Collecting destinations recurses through nested containers of the same kind and fills one shared
 * vector.
 */
#include "commands/cm_file_system_object_containers.h"

#include <cstring>
#include <memory>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_link_commands.h"
#include "objects/file_system_object.h"

namespace {

// Appends the destination of the object `c` wraps (a file system object).
void push_destination(cm_command& c, std::vector<pathname>* destinations) {
    // The cast gives null for a command without an object or with one of another class, and such a
    // command adds nothing.
    if (auto* o = dynamic_cast<file_system_object*>(c.get_object()))
        destinations->push_back(o->get_destination());
}

// The walk of prepare_remove_extraneous_vector for either kind: `container`
// names the nested containers to descend into, `commands` the commands that
// contribute, tested in that order.
template <class Container>
void collect_destinations(const command_list& children, std::vector<pathname>* destinations,
                          const char* const (&commands)[3]) {
    if (destinations == nullptr)
        return;
    for (cm_command* c = children.first(); c != nullptr; c = c->get_next()) {
        // The container test comes first and ends in continue, so a nested container contributes
        // only through its children. The nested call runs this same walk on the inner list and
        // appends to the same vector, which gives the depth-first order.
        if (c->find_by_codable_name(Container::cod_name) != nullptr) {
            if (auto* nested = dynamic_cast<Container*>(c))
                nested->prepare_remove_extraneous_vector(destinations);
            continue;
        }
        for (const char* id : commands) {
            if (c->find_by_codable_name(id) != nullptr) {
                push_destination(*c, destinations);
                // One match is enough: a command that answers to two of the names must not append
                // its destination twice.
                break;
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------- add container

cm_add_file_system_object_container::cm_add_file_system_object_container()
    : cm_add_object_container(1) {
    // The container owns its root through the unique_ptr. Copies do not pass here; they get their
    // root from the base copy constructor.
    set_root(std::make_unique<cm_add_directory>());
}

// _name is left out of the initializers on purpose of the header's rule, so it starts empty. A
// defaulted copy constructor would copy it, and the first set_name on a clone would then no longer
// give the clone its own name.
cm_add_file_system_object_container::cm_add_file_system_object_container(
    const cm_add_file_system_object_container& other)
    : cm_add_object_container(other) {}

cm_add_file_system_object_container::~cm_add_file_system_object_container() = default;

cm_add_file_system_object_container* cm_add_file_system_object_container::clone() const {
    return new cm_add_file_system_object_container(*this);
}

cm_add_file_system_object_container* cm_add_file_system_object_container::build() {
    return new cm_add_file_system_object_container();
}

int cm_add_file_system_object_container::delta_save_command(pathname* base, unzipping_channel* from,
                                                            zipping_channel* to) {
    // The qualified call goes straight to the composite's version and passes over
    // cm_add_object_container, the direct base. The two save_command overloads below do the same.
    return cm_composite_command::delta_save_command(base, from, to);
}

int cm_add_file_system_object_container::save_command(unzipping_channel* from,
                                                      zipping_channel* to) {
    return cm_composite_command::save_command(from, to);
}

int cm_add_file_system_object_container::save_command(zipping_channel* to) {
    return cm_composite_command::save_command(to);
}

void cm_add_file_system_object_container::load_command(int depth) {
    command_list& children = *get_children();
    cm_command* first = children.first();
    const char* id = first != nullptr ? first->codable_name() : nullptr;
    // Only the first child decides whether the others are dropped. The null test must stay ahead
    // of strstr, which needs a valid string.
    if (id != nullptr && std::strstr(id, "CmAddDirectory") != nullptr) {
        auto* d = dynamic_cast<file_system_object*>(first->get_object());
        // The expansion builds the commands of the tree anew.
        if (d != nullptr && d->get_descend_dirs() != 0)
            children.truncate_after(first);
    }
    // The first child survives the truncation, so the walk can still start from it. With a
    // directory command followed by files A and B and _descend_dirs set, A and B are dropped, the
    // next pointer is null, and the loop runs once, however many commands the expansion inserts.
    for (cm_command* c = first; c != nullptr;) {
        // What the load inserts after `c` is not walked again.
        cm_command* following = c->get_next();
        c->load_command(depth);
        if (c->get_result() != 0) {
            _result = c->get_result();
            break;
        }
        c = following;
    }
    // A failing child leaves only the loop, so the count is also brought up to date after a
    // partial expansion.
    children.recount();
}

// The given container is handed on, not this one, which is what separates this method from
// notify_all_objects.
void cm_add_file_system_object_container::set_container(cm_command* container) {
    for (cm_command* c = get_children()->first(); c != nullptr; c = c->get_next())
        c->set_container(container);
}

void cm_add_file_system_object_container::set_name(const ustring& name) {
    // Only the container's own name is guarded. After calls with "a" and then "b" the container is
    // still "a" while its children are "b"; an empty first name leaves the place open for a later
    // one.
    if (_name.is_empty())
        _name = name;
    for (cm_command* c = get_children()->first(); c != nullptr; c = c->get_next())
        c->set_name(name);
}

void cm_add_file_system_object_container::notify_all_objects() {
    // A nested add container forwards the pointer to its own children through set_container, so
    // commands further down also end up with this outer container, not the nested one.
    for (cm_command* c = get_children()->first(); c != nullptr; c = c->get_next())
        c->set_container(this);
}

void cm_add_file_system_object_container::prepare_remove_extraneous_vector(
    std::vector<pathname>* destinations) {
    static const char* const commands[3] = {cm_add_directory::cod_name, cm_add_file::cod_name,
                                            cm_add_link::cod_name};
    collect_destinations<cm_add_file_system_object_container>(*get_children(), destinations,
                                                              commands);
}

FSD_EXPORT codable* make_CmAddFSObjectsContainer() {
    return cm_add_file_system_object_container::build();
}

// ------------------------------------------------------- remove container

cm_remove_file_system_object_container::cm_remove_file_system_object_container()
    : cm_remove_object_container(1) {
    set_root(std::make_unique<cm_remove_directory>());
}

// This class adds no data of its own, so the base copy is the whole copy.
cm_remove_file_system_object_container::cm_remove_file_system_object_container(
    const cm_remove_file_system_object_container& other)
    : cm_remove_object_container(other) {}

cm_remove_file_system_object_container::~cm_remove_file_system_object_container() = default;

cm_remove_file_system_object_container* cm_remove_file_system_object_container::clone() const {
    return new cm_remove_file_system_object_container(*this);
}

cm_remove_file_system_object_container* cm_remove_file_system_object_container::build() {
    return new cm_remove_file_system_object_container();
}

void cm_remove_file_system_object_container::prepare_remove_extraneous_vector(
    std::vector<pathname>* destinations) {
    static const char* const commands[3] = {cm_remove_directory::cod_name, cm_remove_file::cod_name,
                                            cm_remove_link::cod_name};
    // The template argument selects which nested containers are entered, so it must stay of the
    // same kind as the command names passed with it.
    collect_destinations<cm_remove_file_system_object_container>(*get_children(), destinations,
                                                                 commands);
}

FSD_EXPORT codable* make_CmRemoveFSObjectsContainer() {
    return cm_remove_file_system_object_container::build();
}
