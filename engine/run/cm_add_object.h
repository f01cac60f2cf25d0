// cm_add_object and cm_remove_object: the engine's commands that install,
// resp. remove, one package object, and cm_object_command, what the two
// share.
//
// Each owns the object it wraps: destroying the command destroys the
// object, copying the command clones the object (through its virtual
// clone()), and set_object replaces (and destroys) the one held before.
//
// What each operation does with the object:
//
//   operation            cm_add_object              cm_remove_object
//   can_execute(phase)   check_add(phase)           check_remove(phase)
//   do_execute(phase)    add(phase)                 remove(phase)
//   can_backup()         1 when is_existing(PHASE_EXECUTE)
//   do_backup()          add(PHASE_BACKUP) when can_backup(), else RC_OK
//   get_undo_command()   when the object exists     when the object exists
//                        (is_existing(EXECUTE)):    an add command wrapping
//                        an add command wrapping    the snapshot; else null
//                        its snapshot (get_object());
//                        else a remove command wrapping a clone
//   save_command(...)    save / delta_save          nothing (RC_OK): a removal
//                                                   ships no data
//   load_command(depth)  result = load()            result = 0 (nothing to
//                                                   read: no source)
//   skip_data()          skip_data()                RC_OK (no data)
//   set_data_source      passed on                  passed on
//   get_name()           "add " + get_name()        "remove " + get_name()
//   get_log(detail)      the object's get_log(detail)
//   set_package(p)       stored, and the object's set_package(p)
//   set_container(c)     stored, and the object's set_container(c)
//   get_size()           the object's get_size()    0
// Without an object every operation answers RC_OK (0) and the name is the
// stored name.
//
// Binary form: the cm_command fields, then
//   10 object   the wrapped object (created through the factories)
// and for cm_remove_object also
//   11 boolean  undo_replace_if_existing   12 boolean  undo_replace_if_newer
#pragma once

#include <memory>

#include "engine/run/cm_command.h"

// The part of the two commands that holds the object.
class cm_object_command : public cm_command {
  public:
    ~cm_object_command() override;

    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    // Text form: the object's keys, in the command's section
    // (engine/text/command_text.cpp).  1 without an object.
    int import(importer& in) override;
    int export_(exporter& out) override;
    void set_data_source(const ustring& data_root, int apply_attributes) override;
    void set_package(cm_package* package) override;
    void set_container(cm_command* container) override;
    ustring get_log(int detail) override;

    cm_object* get_object() const override { return _object.get(); }
    // Replaces (and destroys) the object held before; adopts `object`.
    void set_object(cm_object* object);
    // Hands the object to the caller; the command then holds none.
    cm_object* release_object() { return _object.release(); }

  protected:
    // Adopts `object` (may be null); the caller gives up ownership.
    explicit cm_object_command(cm_object* object);
    // Every setting of `settings` (as a copy has them, in no list), wrapping
    // `object` (adopted).
    cm_object_command(const cm_command& settings, cm_object* object);
    // Every setting of `other`, and a clone of its object (none when it
    // has none).
    cm_object_command(const cm_object_command& other);
    // `verb` followed by the object's name; the stored name without object.
    ustring name_with(const char* verb) const;
    // 1 when the object exists (is_existing(PHASE_EXECUTE)).
    int object_exists() const;

    std::unique_ptr<cm_object> _object;
};

class cm_add_object : public cm_object_command {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmAddObject";

    // Adopts `object` (may be null); the caller gives up ownership.
    explicit cm_add_object(cm_object* object = nullptr) : cm_object_command(object) {}
    // Every setting of `settings` (as a copy has them, in no list), wrapping
    // `object` (adopted).  The way to build a command for an object found
    // while a package runs, like the command that found it.
    cm_add_object(const cm_command& settings, cm_object* object)
        : cm_object_command(settings, object) {}
    // Every setting of `other`, and a clone of its object (none when it
    // has none).
    cm_add_object(const cm_add_object& other) = default;

    cm_add_object* clone() const override;
    const char* codable_name() const override { return cod_name; }

    int can_execute(int phase) override;
    int do_execute(int phase) override;
    int can_backup() override { return object_exists(); }
    int do_backup() override;
    cm_command* get_undo_command() override;
    // The undo command get_undo_command gives when the object is not
    // there (a removal of a copy of it), for a caller that knows it is not
    // there without looking (its destination's parent is missing).
    cm_command* get_undo_command_when_absent();
    long get_size() override;
    int delta_save_command(pathname* base, unzipping_channel* from, zipping_channel* to) override;
    int save_command(unzipping_channel* from, zipping_channel* to) override;
    int save_command(zipping_channel* to) override;
    void load_command(int depth) override;
    int skip_data() override;
    ustring get_name() const override { return name_with("add "); }

    // Sharing control of shared objects (the object's shared flag and
    // reference count).  Both answer 1 when the command is to act on the
    // object, 0 when it is to leave it.
    //
    // The default control counts users: for a shared object, in the phases
    // that reach the destination (PHASE_EXECUTE, PHASE_COMMIT,
    // PHASE_AFTER_REBOOT), adding (`removing` 0) raises the count and acts;
    // removing lowers it (never below 0) and acts only when no user is
    // left.  Objects that are not shared, and every other phase: 1.
    int do_default_sharing_control(int phase, int removing);
    // No sharing control: always 1, nothing counted.  Commands that count
    // users override it with the default control.
    virtual int do_sharing_control(int phase, int removing);
};

class cm_remove_object : public cm_object_command {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmRemoveObject";

    explicit cm_remove_object(cm_object* object = nullptr) : cm_object_command(object) {}
    // Also takes the undo settings of a remove command.
    cm_remove_object(const cm_command& settings, cm_object* object);
    cm_remove_object(const cm_remove_object& other) = default;

    cm_remove_object* clone() const override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;

    int can_execute(int phase) override;
    int do_execute(int phase) override;
    int can_backup() override { return object_exists(); }
    int do_backup() override;
    cm_command* get_undo_command() override;
    void load_command(int depth) override;
    ustring get_name() const override { return name_with("remove "); }

    // Whether an undo may replace what exists (resp. what is newer) on the
    // target; both 1 by default.
    void set_undo_replace_if_existing(int v) { _undo_replace_if_existing = v; }
    int get_undo_replace_if_existing() const { return _undo_replace_if_existing; }
    void set_undo_replace_if_newer(int v) { _undo_replace_if_newer = v; }
    int get_undo_replace_if_newer() const { return _undo_replace_if_newer; }

  private:
    int _undo_replace_if_existing = 1;
    int _undo_replace_if_newer = 1;
};
