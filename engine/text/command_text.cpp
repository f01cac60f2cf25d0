// The engine parts of the text form: the package object's own keys, the
// object commands (their object's section) and the two object containers
// (the root directory's keys, then one section per child).
#include <cstring>

#include "engine/codec/codable.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_composite_command.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"

// ------------------------------------------------------------- cm_object

// "shared": the object is shared between packages (reference counted).
int cm_object::import(importer& in) {
    in.read_boolean("shared", _shared);
    return 1;
}

int cm_object::export_(exporter& out) {
    out.write_boolean("shared", _shared);
    return 1;
}

// ----------------------------------------------------- cm_object_command

int cm_object_command::import(importer& in) {
    return _object != nullptr ? _object->import(in) : 1;
}

int cm_object_command::export_(exporter& out) {
    return _object != nullptr ? _object->export_(out) : 1;
}

// ---------------------------------------------------- cm_object_container

namespace {

bool same_class(const cm_command* a, const cm_command* b) {
    const char* x = a->codable_name();
    const char* y = b->codable_name();
    return x != nullptr && y != nullptr && std::strcmp(x, y) == 0;
}

}  // namespace

int cm_object_container::import(importer& in) {
    int result = 1;
    // The root is read with the enclosing container still current: a
    // nested directory starts from the directory that encloses it.
    if (_root != nullptr && _root->import(in) == 0)
        result = 0;
    importer::container_scope scope(in, this);
    for (size_t i = 0; i < in.child_count(); ++i) {
        std::unique_ptr<cm_command> child = in.import_child(i);
        if (child == nullptr) {
            result = 0;
            continue;
        }
        add(std::move(child), -1);
    }
    return result;
}

cm_command* cm_object_container::root_stand_in() const {
    const command_list& children = *const_cast<cm_object_container*>(this)->get_children();
    const bool removal = dynamic_cast<const cm_remove_object_container*>(this) != nullptr;
    cm_command* candidate = removal ? children.last() : children.first();
    if (candidate == nullptr || _root == nullptr || !same_class(candidate, _root.get()))
        return nullptr;
    return candidate;
}

int cm_object_container::export_(exporter& out) {
    int result = 1;
    cm_command* stand_in = root_stand_in();
    cm_command* root = stand_in != nullptr ? stand_in : _root.get();
    if (root != nullptr && root->export_(out) == 0)
        result = 0;
    for (cm_command* c = get_children()->first(); c != nullptr; c = c->get_next()) {
        if (c != stand_in && c->export_(out) == 0)
            result = 0;
    }
    return result;
}
