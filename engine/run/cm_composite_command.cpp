/*
 * Lets a group of commands act as one command: the operations walk the owned child list in order,
 * and the virtual calls carry them down into nested groups. Saving and loading stop at the first
 * failure, while checking, running and skipping visit each child and keep the first non-zero
 * result. A container holds a root command outside that list, so the child loops do not reach it
 * and it is handled explicitly in copying, coding, attaching the package and, for the add
 * container, saving. Factories registered at the end create empty objects, which decode_object()
 * then fills.
 */
#include "engine/run/cm_composite_command.h"

#include <string>

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"

namespace {

// Null gives null, which lets a container without a root be copied through the same call.
std::unique_ptr<cm_command> clone_command(const cm_command* c) {
    return std::unique_ptr<cm_command>(c != nullptr ? c->clone() : nullptr);
}

// A decoded object field that must hold a command (or null): the command,
// or false when it holds something else.
bool take_command(codable* value, std::unique_ptr<cm_command>& out) {
    // Holds the decoded object from the start, so that one of the wrong class is destroyed on the
    // early return.
    std::unique_ptr<codable> owned(value);
    auto* c = dynamic_cast<cm_command*>(value);
    if (value != nullptr && c == nullptr)
        return false;
    // Ownership moves to `out` only after the cast is known to be good; without the release both
    // pointers would delete the object. A null value also gets here and leaves `out` empty with a
    // true result, so callers that need a command must test for null themselves.
    owned.release();
    out.reset(c);
    return true;
}

}  // namespace

// ------------------------------------------------------ cm_composite_command

cm_composite_command::cm_composite_command(int kind) : _kind(kind) {}

// The child list is not copied: its default initialiser makes a new one owned by this object, so
// get_parent() of each clone answers the copy and not `other`.
cm_composite_command::cm_composite_command(const cm_composite_command& other)
    : cm_command(other), _kind(other._kind) {
    for (cm_command* c = other._children.first(); c != nullptr; c = c->get_next())
        _children.push_back(clone_command(c));
}

cm_composite_command::~cm_composite_command() = default;

// Children are copied through this virtual call, so a subclass that did not override it would be
// cut down to a plain composite when its parent is copied.
cm_composite_command* cm_composite_command::clone() const {
    return new cm_composite_command(*this);
}

// With a count of 3 the fields read are 1000, 1001 and 1002; a count of 0 or less reads none. On
// failure the children decoded so far stay in the list.
bool cm_composite_command::decode_children(decoder& d) {
    int count = 0;
    d.decode_integer_field(21, count);
    for (int i = 0; i < count && d.ok(); ++i) {
        codable* value = nullptr;
        if (!d.decode_object_field(first_child_field + i, value))
            return false;
        std::unique_ptr<cm_command> child;
        if (!take_command(value, child) || !child)
            return false;
        _children.push_back(std::move(child));
    }
    return d.ok();
}

codable* cm_composite_command::decode_object(decoder& d, long version) {
    if (cm_command::decode_object(d, version) == nullptr)
        return nullptr;
    d.decode_integer_field(20, _kind);
    // Decoding replaces the children held before; without this the decoded ones would be appended
    // to them.
    _children.clear();
    return decode_children(d) ? this : nullptr;
}

void cm_composite_command::encode_object(encoder& e) const {
    cm_command::encode_object(e);
    e.encode_integer_field(20, _kind);
    // Must equal the number of child fields written below, since decode_children() relies on it to
    // know where to stop.
    e.encode_integer_field(21, static_cast<int>(_children.count()));
    int i = 0;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next(), ++i)
        e.encode_object_field(first_child_field + i, c);
}

cm_command* cm_composite_command::add(std::unique_ptr<cm_command> child, int position) {
    if (child && _package != nullptr)
        child->set_package(_package);
    // With 3 children, position 1 places the new one between the first and the second, while -1 or
    // 3 appends it.
    if (position < 0 || static_cast<size_t>(position) >= _children.count())
        return _children.push_back(std::move(child));
    return _children.insert_before(_children.at(static_cast<size_t>(position)), std::move(child));
}

std::unique_ptr<cm_command> cm_composite_command::remove(cm_command* child) {
    return _children.unlink(child);
}

// Child results 0, 4, 7 give 4; an empty composite answers 0.
int cm_composite_command::can_execute(int phase) {
    int first = 0;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        const int rc = c->can_execute(phase);
        if (first == 0)
            first = rc;
    }
    return first;
}

int cm_composite_command::do_execute(int phase) {
    int first = 0;
    // The next link is read only after the child has run, so a command linked in behind it
    // meanwhile is run too, and a child must still be in the list when its do_execute() returns.
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        const int rc = c->do_execute(phase);
        if (first == 0)
            first = rc;
    }
    return first;
}

long cm_composite_command::get_size() {
    long size = 0;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next())
        size += c->get_size();
    return size;
}

int cm_composite_command::delta_save_command(pathname* base, unzipping_channel* from,
                                             zipping_channel* to) {
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        // Children before the failing one have already been saved by then; nothing is undone here.
        if (const int rc = c->delta_save_command(base, from, to); rc != 0)
            return rc;
    }
    return 0;
}

int cm_composite_command::save_command(unzipping_channel* from, zipping_channel* to) {
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        if (const int rc = c->save_command(from, to); rc != 0)
            return rc;
    }
    return 0;
}

int cm_composite_command::save_command(zipping_channel* to) {
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        if (const int rc = c->save_command(to); rc != 0)
            return rc;
    }
    return 0;
}

// The outcome is reported through the result, not a return value. It is written only on failure,
// so a composite that failed once needs reset_command_status() to return to 0.
void cm_composite_command::load_command(int depth) {
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        c->load_command(depth);
        if (c->get_result() != 0) {
            _result = c->get_result();
            return;
        }
    }
}

int cm_composite_command::skip_data() {
    int first = 0;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        const int rc = c->skip_data();
        if (first == 0)
            first = rc;
    }
    return first;
}

void cm_composite_command::set_data_source(const ustring& data_root, int apply_attributes) {
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next())
        c->set_data_source(data_root, apply_attributes);
}

void cm_composite_command::set_package(cm_package* package) {
    cm_command::set_package(package);
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next())
        c->set_package(package);
}

void cm_composite_command::set_executed_all(int executed) {
    cm_command::set_executed_all(executed);
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next())
        c->set_executed_all(executed);
}

void cm_composite_command::reset_command_status() {
    cm_command::reset_command_status();
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next())
        c->reset_command_status();
}

// Depth first, so with duplicate names the earliest command in pre-order wins. A container's root
// is not searched.
cm_command* cm_composite_command::find(const ustring& name, int exact) {
    if (cm_command* self = cm_command::find(name, exact))
        return self;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        if (cm_command* found = c->find(name, exact))
            return found;
    }
    return nullptr;
}

int cm_composite_command::select_commands(filter_command_algorithm& filter, int mode) {
    int any = 0;
    for (cm_command* c = _children.first(); c != nullptr; c = c->get_next()) {
        // No early exit once a child is selected: each call also sets that child's own effective
        // flag. Answers 0, 1, 0 make the composite effective; with no children it becomes
        // ineffective.
        if (c->select_commands(filter, mode) != 0)
            any = 1;
    }
    _is_effective = any;
    return any;
}

// ------------------------------------------------------- cm_object_container

cm_object_container::cm_object_container(const cm_object_container& other)
    : cm_composite_command(other), _root(clone_command(other._root.get())) {}

cm_object_container::~cm_object_container() = default;

// Does not attach the new root to a package; that takes a later set_package(). Null leaves the
// container without a root.
void cm_object_container::set_root(std::unique_ptr<cm_command> root) {
    _root = std::move(root);
}

codable* cm_object_container::decode_object(decoder& d, long version) {
    if (cm_composite_command::decode_object(d, version) == nullptr)
        return nullptr;
    codable* value = nullptr;
    // Unlike a child, the root may be null, which clears the one held before. An object that is
    // not a command fails the decoding and leaves the old root in place.
    if (d.decode_object_field(30, value)) {
        std::unique_ptr<cm_command> root;
        if (!take_command(value, root))
            return nullptr;
        _root = std::move(root);
    }
    return d.ok() ? this : nullptr;
}

void cm_object_container::encode_object(encoder& e) const {
    cm_composite_command::encode_object(e);
    e.encode_object_field(30, _root.get());
}

void cm_object_container::set_package(cm_package* package) {
    cm_composite_command::set_package(package);
    if (_root)
        _root->set_package(package);
}

// --------------------------------------------------- the two containers

cm_add_object_container* cm_add_object_container::clone() const {
    return new cm_add_object_container(*this);
}

// The qualified call at the end runs the inherited child loop; an unqualified one would call this
// override again without end. If the root fails, no child is saved.
int cm_add_object_container::save_command(zipping_channel* to) {
    if (get_root() != nullptr) {
        if (const int rc = get_root()->save_command(to); rc != 0)
            return rc;
    }
    return cm_composite_command::save_command(to);
}

int cm_add_object_container::save_command(unzipping_channel* from, zipping_channel* to) {
    if (get_root() != nullptr) {
        if (const int rc = get_root()->save_command(from, to); rc != 0)
            return rc;
    }
    return cm_composite_command::save_command(from, to);
}

int cm_add_object_container::delta_save_command(pathname* base, unzipping_channel* from,
                                                zipping_channel* to) {
    if (get_root() != nullptr) {
        if (const int rc = get_root()->delta_save_command(base, from, to); rc != 0)
            return rc;
    }
    return cm_composite_command::delta_save_command(base, from, to);
}

cm_remove_object_container* cm_remove_object_container::clone() const {
    return new cm_remove_object_container(*this);
}

namespace {
// The kind given here is only a starting value, as decode_object() reads field 20 into it.
codable* make_CmCompositeCommand() {
    return new cm_composite_command(1);
}
codable* make_CmAddObjectContainer() {
    return new cm_add_object_container(1);
}
codable* make_CmRemoveObjectContainer() {
    return new cm_remove_object_container(1);
}
// Constructed during static initialisation, which is what makes the class available to the
// decoder. The registered name is "make_" plus the last part of the class's cod_name, so the two
// have to change together.
const factory_registration composite_factory("make_CmCompositeCommand", &make_CmCompositeCommand);
const factory_registration add_container_factory("make_CmAddObjectContainer",
                                                 &make_CmAddObjectContainer);
const factory_registration remove_container_factory("make_CmRemoveObjectContainer",
                                                    &make_CmRemoveObjectContainer);
}  // namespace
