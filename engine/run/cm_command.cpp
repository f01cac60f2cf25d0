#include "engine/run/cm_command.h"

#include <cstring>

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"

// ------------------------------------------------------------ command_list

command_list::~command_list() {
    clear();
}

cm_command* command_list::at(size_t i) const {
    cm_command* c = _first;
    for (; c != nullptr && i != 0; --i)
        c = c->_next;
    return c;
}

void command_list::link(cm_command* before, cm_command* c, cm_command* after) {
    c->_previous = before;
    c->_next = after;
    c->_list = this;
    if (before != nullptr)
        before->_next = c;
    else
        _first = c;
    if (after != nullptr)
        after->_previous = c;
    else
        _last = c;
    ++_count;
}

cm_command* command_list::insert_after(cm_command* anchor, std::unique_ptr<cm_command> c) {
    if (!c || (anchor != nullptr && anchor->_list != this))
        return nullptr;
    if (c->_list != nullptr)
        c->_list->unlink(c.get()).release();
    cm_command* raw = c.release();
    link(anchor, raw, anchor != nullptr ? anchor->_next : _first);
    return raw;
}

cm_command* command_list::insert_before(cm_command* anchor, std::unique_ptr<cm_command> c) {
    if (!c || (anchor != nullptr && anchor->_list != this))
        return nullptr;
    if (c->_list != nullptr)
        c->_list->unlink(c.get()).release();
    cm_command* raw = c.release();
    link(anchor != nullptr ? anchor->_previous : _last, raw, anchor);
    return raw;
}

cm_command* command_list::push_back(std::unique_ptr<cm_command> c) {
    return insert_before(nullptr, std::move(c));
}

cm_command* command_list::push_front(std::unique_ptr<cm_command> c) {
    return insert_after(nullptr, std::move(c));
}

std::unique_ptr<cm_command> command_list::unlink(cm_command* c) {
    if (c == nullptr || c->_list != this)
        return nullptr;
    if (c->_previous != nullptr)
        c->_previous->_next = c->_next;
    else
        _first = c->_next;
    if (c->_next != nullptr)
        c->_next->_previous = c->_previous;
    else
        _last = c->_previous;
    c->_previous = c->_next = nullptr;
    c->_list = nullptr;
    --_count;
    return std::unique_ptr<cm_command>(c);
}

void command_list::truncate_after(cm_command* c) {
    if (c == nullptr || c->_list != this)
        return;
    while (_last != c)
        unlink(_last).reset();
}

void command_list::clear() {
    while (_last != nullptr)
        unlink(_last).reset();
}

size_t command_list::recount() {
    size_t n = 0;
    for (cm_command* c = _first; c != nullptr; c = c->_next)
        ++n;
    _count = n;
    return n;
}

// ---------------------------------------------------------------- cm_command

cm_command::cm_command(const cm_command& other)
    : codable(other),
      _result(other._result),
      _command_name(other._command_name),
      _is_effective(other._is_effective),
      _to_be_logged(other._to_be_logged),
      _executed(other._executed),
      _package(other._package),
      _container(other._container) {}

cm_command::~cm_command() {
    if (_list != nullptr)
        _list->unlink(this).release();
}

cm_command* cm_command::clone() const {
    return new cm_command(*this);
}

codable* cm_command::decode_object(decoder& d, long) {
    d.decode_integer_field(1, _result);
    ustring name;
    if (d.decode_string_field(2, name))
        _command_name = name;
    d.decode_boolean_field(3, _is_effective);
    d.decode_boolean_field(4, _to_be_logged);
    return d.ok() ? this : nullptr;
}

void cm_command::encode_object(encoder& e) const {
    e.encode_integer_field(1, _result);
    e.encode_string_field(2, _command_name);
    e.encode_boolean_field(3, _is_effective);
    e.encode_boolean_field(4, _to_be_logged);
}

int cm_command::can_execute(int) {
    return 0;
}
int cm_command::do_execute(int) {
    return 0;
}
int cm_command::can_backup() {
    return 0;
}
int cm_command::do_backup() {
    return 0;
}
cm_command* cm_command::get_undo_command() {
    return nullptr;
}
long cm_command::get_size() {
    return 0;
}
int cm_command::delta_save_command(pathname*, unzipping_channel*, zipping_channel*) {
    return 0;
}
int cm_command::save_command(unzipping_channel*, zipping_channel*) {
    return 0;
}
int cm_command::save_command(zipping_channel*) {
    return 0;
}
void cm_command::load_command(int) {
    _result = 0;
}
int cm_command::skip_data() {
    return 0;
}
void cm_command::set_data_source(const ustring&, int) {}

void cm_command::reset_command_status() {
    _result = 0;
    _executed = 0;
}

ustring cm_command::get_log(int) {
    return get_name();
}

cm_command* cm_command::find(const ustring& name, int exact) {
    return get_name().compare(name, exact ? 0 : 1) == 0 ? this : nullptr;
}

int cm_command::select_commands(filter_command_algorithm& filter, int mode) {
    _is_effective = filter.select(*this, mode) != 0 ? 1 : 0;
    return _is_effective;
}

cm_command* cm_command::find_by_codable_name(const char* class_identifier) {
    const char* mine = codable_name();
    if (mine == nullptr || class_identifier == nullptr)
        return nullptr;
    return std::strcmp(mine, class_identifier) == 0 ? this : nullptr;
}

cm_command* cm_command::insert_after(std::unique_ptr<cm_command> c) {
    if (_list == nullptr)
        return nullptr;
    return _list->insert_after(this, std::move(c));
}

cm_command* cm_command::insert_before(std::unique_ptr<cm_command> c) {
    if (_list == nullptr)
        return nullptr;
    return _list->insert_before(this, std::move(c));
}

namespace {

// The first leaf at or below `c`, walking on through siblings (and up, not
// beyond `top`) past composites that hold nothing.
cm_command* leaf_from(cm_command* c, const command_list* top);

// The node after `c` in pre-order without descending into `c`: its next
// sibling, or the next sibling of the nearest ancestor that has one.
cm_command* after_subtree(const cm_command* c, const command_list* top) {
    while (c != nullptr) {
        if (c->get_next() != nullptr)
            return c->get_next();
        if (c->get_list() == top)
            return nullptr;
        c = c->get_parent();
    }
    return nullptr;
}

cm_command* leaf_from(cm_command* c, const command_list* top) {
    while (c != nullptr) {
        const command_list* children = c->get_children();
        if (children == nullptr)
            return c;
        if (!children->empty())
            c = children->first();
        else
            c = after_subtree(c, top);
    }
    return nullptr;
}

}  // namespace

cm_command* cm_command::first_in_sequence(const command_list& list) {
    return leaf_from(list.first(), &list);
}

cm_command* cm_command::next_in_sequence() const {
    return next_in_sequence(nullptr);
}

cm_command* cm_command::next_in_sequence(const command_list* top) const {
    // A composite's leaves come before what follows it.
    if (const command_list* children = get_children(); children != nullptr && !children->empty())
        return leaf_from(children->first(), top);
    return leaf_from(after_subtree(this, top), top);
}

namespace {
codable* make_CmCommand() {
    return new cm_command();
}
const factory_registration command_factory("make_CmCommand", &make_CmCommand);
}  // namespace
