// cm_command: the engine's command base, and command_list, the ordered list
// of owned commands that the package's top level and every composite
// command keep.
//
// A package is a tree of commands.  Its top level is a command_list held by
// the cm_package; a composite command (cm_composite_command.h) holds its
// children in a command_list of its own.  A command is in at most one list
// at a time; the list owns it (destroys it with itself) and keeps the
// command's previous/next links and its own count right on every insertion
// and removal.  A command knows the list that holds it, and the list the
// composite it belongs to, so a command can reach its parent.
//
// Sequence: the commands a run executes are the leaves of the tree (the
// commands that have no child list) in pre-order: a composite's children
// stand where the composite stands.  first_in_sequence / next_in_sequence
// follow the links as they are at the moment of the call, so commands that
// were linked in while a run goes on are met in their place.
//
// Names: a plain command's name is what set_name stored.  The commands that
// wrap an object derive their name from it: "add " + the object's get_name()
// for cm_add_object, "remove " + the object's get_name() for
// cm_remove_object, so a directory finds its own command with
// cm_package::find("add " + get_name(), 1) or ("remove " + get_name(), 1).
//
// Copies (copy constructor, clone()) carry every setting of a command
// (result, stored name, effectiveness, logging and executed state, package
// and container pointers) but are in no list.
//
// Binary form (engine field numbers; subclasses add theirs after these):
//   1 integer  result          2 string   stored name
//   3 boolean  is_effective    4 boolean  to_be_logged
#pragma once

#include <cstddef>
#include <memory>

#include "engine/codec/codable.h"
#include "engine/strings/ustring.h"

class cm_command;
class cm_package;
class pathname;
class unzipping_channel;
class zipping_channel;

// The rule by which the engine selects commands for a partial run.
class filter_command_algorithm {
  public:
    virtual ~filter_command_algorithm() = default;
    // Non-zero when `command` takes part in a run of `mode`.
    virtual int select(cm_command& command, int mode) = 0;
};

// An ordered list of owned commands.
class command_list {
  public:
    // `owner` is the composite command whose children the list holds; null
    // for the package's top level.
    explicit command_list(cm_command* owner = nullptr) : _owner(owner) {}
    // Destroys every command, last first.
    ~command_list();
    command_list(const command_list&) = delete;
    command_list& operator=(const command_list&) = delete;

    cm_command* owner() const { return _owner; }
    cm_command* first() const { return _first; }
    cm_command* last() const { return _last; }
    size_t count() const { return _count; }
    bool empty() const { return _first == nullptr; }
    // The command at index `i` (0 = first), or null.
    cm_command* at(size_t i) const;

    // Each takes ownership of `c` and returns it.  A command that is in a
    // list already is first taken out of that one.  Null is ignored (null).
    cm_command* push_back(std::unique_ptr<cm_command> c);
    cm_command* push_front(std::unique_ptr<cm_command> c);
    // Directly after `anchor` (a command of this list); a null anchor
    // places `c` first.
    cm_command* insert_after(cm_command* anchor, std::unique_ptr<cm_command> c);
    // Directly before `anchor` (a command of this list); a null anchor
    // places `c` last.
    cm_command* insert_before(cm_command* anchor, std::unique_ptr<cm_command> c);
    // Takes `c` out of the list and hands it to the caller; null when `c`
    // is not in this list.
    std::unique_ptr<cm_command> unlink(cm_command* c);
    // Destroys every command after `c` (a command of this list), so that
    // `c` ends the list.
    void truncate_after(cm_command* c);
    // Destroys every command.
    void clear();
    // Walks the list, stores the number of commands as its count and
    // returns it.
    size_t recount();

  private:
    void link(cm_command* before, cm_command* c, cm_command* after);
    cm_command* _owner;
    cm_command* _first = nullptr;
    cm_command* _last = nullptr;
    size_t _count = 0;
};

class cm_command : public codable {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmCommand";

    cm_command() = default;
    // Every setting of `other`; the copy is in no list.
    cm_command(const cm_command& other);
    cm_command& operator=(const cm_command&) = delete;
    // A command destroyed while in a list is first taken out of it.
    ~cm_command() override;

    // ---- codable ----
    cm_command* clone() const override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    long codable_version() const override { return 1; }

    // ---- running (results are the phase result codes, RC_OK = 0) ----
    // Whether the command can run in `phase` (the object's check); RC_OK here.
    virtual int can_execute(int phase);
    // Runs the command in `phase`; RC_OK here.
    virtual int do_execute(int phase);
    // 1 when there is something to back up before the command runs.
    virtual int can_backup();
    // Keeps a backup of what the command is about to change; RC_OK here.
    virtual int do_backup();
    // A new command that undoes this one (caller owns), or null.
    virtual cm_command* get_undo_command();
    // Bytes of data the command ships; 0 here.
    virtual long get_size();
    virtual int get_timeout() { return 0; }
    // Building: the command's data into the package archive.  RC_OK here.
    virtual int delta_save_command(pathname* base, unzipping_channel* from, zipping_channel* to);
    virtual int save_command(unzipping_channel* from, zipping_channel* to);
    virtual int save_command(zipping_channel* to);
    // Loads the command at build time and sets its result (0 success).
    // `depth` is the nesting depth of directory expansion.  Result 0 here.
    virtual void load_command(int depth);
    // Passes over the command's data in the package stream; RC_OK here.
    virtual int skip_data();
    virtual void set_data_source(const ustring& data_root, int apply_attributes);
    virtual int is_bootable() { return 0; }
    // Attaches the owning package (and passes it on to what the command holds).
    virtual void set_package(cm_package* package) { _package = package; }
    cm_package* get_package() const { return _package; }
    void set_executed(int executed) { _executed = executed; }
    int get_executed() const { return _executed; }
    // The executed state of this command and of all it holds.
    virtual void set_executed_all(int executed) { _executed = executed; }
    // Result and executed state back to 0 (with all the command holds).
    virtual void reset_command_status();
    // Whether a run executes the command: effective, or
    // override_is_effective() says so.
    virtual int is_to_be_executed() { return _is_effective || override_is_effective(); }
    // Stores the container (and passes it on to what the command holds).
    virtual void set_container(cm_command* container) { _container = container; }
    cm_command* get_container() const { return _container; }
    virtual void set_name(const ustring& name) { _command_name = name; }
    virtual ustring get_name() const { return _command_name; }
    // The command's line for the package log; its name here.
    virtual ustring get_log(int detail);
    // The first command of this subtree (this one first, then what it
    // holds, pre-order) whose get_name() equals `name`: exactly when
    // `exact` is non-zero, ignoring ASCII case otherwise.  Null when none.
    virtual cm_command* find(const ustring& name, int exact);
    // Asks `filter` whether the command takes part in a run of `mode`:
    // marks the command effective or not accordingly and returns 1 or 0.
    virtual int select_commands(filter_command_algorithm& filter, int mode);
    // True when the command runs even though it is not effective; 0 here.
    virtual int override_is_effective() { return 0; }
    int is_to_be_logged() const { return _to_be_logged; }
    void set_to_be_logged(int v) { _to_be_logged = v; }
    void set_is_effective(int effective) { _is_effective = effective; }
    int get_is_effective() const { return _is_effective; }
    int get_result() const { return _result; }
    void set_result(int result) { _result = result; }

    // This command when its codable_name() equals `class_identifier`, else
    // null.
    cm_command* find_by_codable_name(const char* class_identifier);

    // The object the command wraps (not handed over), or null.
    virtual cm_object* get_object() const { return nullptr; }
    // The child list of a composite command; null for every other command.
    virtual command_list* get_children() { return nullptr; }
    const command_list* get_children() const {
        return const_cast<cm_command*>(this)->get_children();
    }

    // ---- place in the tree ----
    cm_command* get_previous() const { return _previous; }
    cm_command* get_next() const { return _next; }
    // The list that holds the command, or null.
    command_list* get_list() const { return _list; }
    // The composite command whose child this is, or null (top level, or in
    // no list).
    cm_command* get_parent() const { return _list != nullptr ? _list->owner() : nullptr; }
    // Links `c` directly after (before) this command in the list that holds
    // this command; that list takes ownership and keeps its count.  Returns
    // `c`; null when this command is in no list (then `c` is destroyed).
    cm_command* insert_after(std::unique_ptr<cm_command> c);
    cm_command* insert_before(std::unique_ptr<cm_command> c);

    // The first leaf of `list` in sequence order (see above), or null.
    static cm_command* first_in_sequence(const command_list& list);
    // The leaf that follows this command in sequence order, or null.
    cm_command* next_in_sequence() const;
    // The same, but never leaving `top`: null at the end of `top`.
    cm_command* next_in_sequence(const command_list* top) const;

  protected:
    int _result = 0;
    ustring _command_name;
    int _is_effective = 1;
    int _to_be_logged = 1;
    int _executed = 0;
    cm_package* _package = nullptr;
    cm_command* _container = nullptr;  // not owned

  private:
    friend class command_list;
    cm_command* _previous = nullptr;
    cm_command* _next = nullptr;
    command_list* _list = nullptr;
};
