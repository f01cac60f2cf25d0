#include "engine/run/cm_add_object.h"

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/phases.h"

namespace {

cm_object* clone_of(const cm_object* o) {
    if (o == nullptr)
        return nullptr;
    std::unique_ptr<codable> c(o->clone());
    auto* object = dynamic_cast<cm_object*>(c.get());
    if (object != nullptr)
        c.release();
    return object;
}

bool reaches_destination(int phase) {
    return phase == PHASE_EXECUTE || phase == PHASE_COMMIT || phase == PHASE_AFTER_REBOOT;
}

}  // namespace

// --------------------------------------------------------- cm_object_command

cm_object_command::cm_object_command(cm_object* object) : _object(object) {}

cm_object_command::cm_object_command(const cm_command& settings, cm_object* object)
    : cm_command(settings), _object(object) {}

cm_object_command::cm_object_command(const cm_object_command& other)
    : cm_command(other), _object(clone_of(other._object.get())) {}

cm_object_command::~cm_object_command() = default;

// Field 10: a present object replaces the one held (a present null leaves
// none); an absent field keeps it.  A field that holds something other than
// a package object fails the decode.
codable* cm_object_command::decode_object(decoder& d, long version) {
    if (cm_command::decode_object(d, version) == nullptr)
        return nullptr;
    codable* value = nullptr;
    if (!d.decode_object_field(10, value))
        return d.ok() ? this : nullptr;
    std::unique_ptr<codable> owned(value);
    auto* o = dynamic_cast<cm_object*>(value);
    if (value != nullptr && o == nullptr)
        return nullptr;
    owned.release();
    _object.reset(o);
    return this;
}

void cm_object_command::encode_object(encoder& e) const {
    cm_command::encode_object(e);
    e.encode_object_field(10, _object.get());
}

void cm_object_command::set_object(cm_object* object) {
    _object.reset(object);
}

void cm_object_command::set_data_source(const ustring& data_root, int apply_attributes) {
    if (_object)
        _object->set_data_source(data_root, apply_attributes);
}

void cm_object_command::set_package(cm_package* package) {
    cm_command::set_package(package);
    if (_object)
        _object->set_package(package);
}

void cm_object_command::set_container(cm_command* container) {
    cm_command::set_container(container);
    if (_object)
        _object->set_container(container);
}

ustring cm_object_command::get_log(int detail) {
    return _object ? _object->get_log(detail) : get_name();
}

ustring cm_object_command::name_with(const char* verb) const {
    if (!_object)
        return _command_name;
    ustring name(verb);
    name += _object->get_name();
    return name;
}

int cm_object_command::object_exists() const {
    return _object && _object->is_existing(PHASE_EXECUTE) ? 1 : 0;
}

// ------------------------------------------------------------- cm_add_object

cm_add_object* cm_add_object::clone() const {
    return new cm_add_object(*this);
}

int cm_add_object::can_execute(int phase) {
    return _object ? _object->check_add(phase) : 0;
}

int cm_add_object::do_execute(int phase) {
    return _object ? _object->add(phase) : 0;
}

int cm_add_object::do_backup() {
    return can_backup() ? _object->add(PHASE_BACKUP) : 0;
}

cm_command* cm_add_object::get_undo_command() {
    if (!_object)
        return nullptr;
    // What was there before comes back; when nothing was, what the command
    // adds goes again.
    if (object_exists()) {
        if (cm_object* snapshot = _object->get_object())
            return new cm_add_object(*this, snapshot);
    }
    return get_undo_command_when_absent();
}

cm_command* cm_add_object::get_undo_command_when_absent() {
    if (!_object)
        return nullptr;
    return new cm_remove_object(*this, clone_of(_object.get()));
}

long cm_add_object::get_size() {
    return _object ? _object->get_size() : 0;
}

int cm_add_object::delta_save_command(pathname* base, unzipping_channel* from,
                                      zipping_channel* to) {
    return _object ? _object->delta_save(base, from, to) : 0;
}

int cm_add_object::save_command(unzipping_channel* from, zipping_channel* to) {
    return _object ? _object->save(from, to) : 0;
}

int cm_add_object::save_command(zipping_channel* to) {
    return _object ? _object->save(to) : 0;
}

void cm_add_object::load_command(int) {
    _result = _object ? _object->load() : 0;
}

int cm_add_object::skip_data() {
    return _object ? _object->skip_data() : 0;
}

int cm_add_object::do_default_sharing_control(int phase, int removing) {
    if (!_object || !_object->get_shared() || !reaches_destination(phase))
        return 1;
    const int users = _object->get_ref_count();
    if (!removing) {
        _object->set_ref_count(users + 1);
        return 1;
    }
    const int left = users > 0 ? users - 1 : 0;
    _object->set_ref_count(left);
    return left == 0 ? 1 : 0;
}

int cm_add_object::do_sharing_control(int, int) {
    return 1;
}

// ---------------------------------------------------------- cm_remove_object

cm_remove_object::cm_remove_object(const cm_command& settings, cm_object* object)
    : cm_object_command(settings, object) {
    if (auto* remove = dynamic_cast<const cm_remove_object*>(&settings)) {
        _undo_replace_if_existing = remove->_undo_replace_if_existing;
        _undo_replace_if_newer = remove->_undo_replace_if_newer;
    }
}

cm_remove_object* cm_remove_object::clone() const {
    return new cm_remove_object(*this);
}

codable* cm_remove_object::decode_object(decoder& d, long version) {
    if (cm_object_command::decode_object(d, version) == nullptr)
        return nullptr;
    d.decode_boolean_field(11, _undo_replace_if_existing);
    d.decode_boolean_field(12, _undo_replace_if_newer);
    return d.ok() ? this : nullptr;
}

void cm_remove_object::encode_object(encoder& e) const {
    cm_object_command::encode_object(e);
    e.encode_boolean_field(11, _undo_replace_if_existing);
    e.encode_boolean_field(12, _undo_replace_if_newer);
}

int cm_remove_object::can_execute(int phase) {
    return _object ? _object->check_remove(phase) : 0;
}

int cm_remove_object::do_execute(int phase) {
    return _object ? _object->remove(phase) : 0;
}

int cm_remove_object::do_backup() {
    return can_backup() ? _object->add(PHASE_BACKUP) : 0;
}

cm_command* cm_remove_object::get_undo_command() {
    if (!object_exists())
        return nullptr;
    cm_object* snapshot = _object->get_object();
    return snapshot != nullptr ? new cm_add_object(*this, snapshot) : nullptr;
}

void cm_remove_object::load_command(int) {
    // A removal names a destination only; there is no source to read.
    _result = 0;
}

namespace {
codable* make_CmAddObject() {
    return new cm_add_object();
}
codable* make_CmRemoveObject() {
    return new cm_remove_object();
}
const factory_registration add_factory("make_CmAddObject", &make_CmAddObject);
const factory_registration remove_factory("make_CmRemoveObject", &make_CmRemoveObject);
}  // namespace
