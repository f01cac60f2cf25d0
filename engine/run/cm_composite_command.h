// cm_composite_command: a command made of an ordered list of child commands
// (owned), and the engine's two object containers built on it,
// cm_add_object_container and cm_remove_object_container, which also own a
// root directory command: the command that stands for the section's own
// directory (a prototype; it is not one of the children and a run does not
// execute it).
//
// The composite passes to its children, in list order: set_package,
// set_executed_all, reset_command_status, set_data_source and the building
// operations (save_command, delta_save_command, load_command: stopping at
// the first child that fails, whose result becomes the composite's).
// can_execute / do_execute run the children in order and answer the first
// result that is not RC_OK (every child gets its turn).  find looks at the
// composite itself, then at its children.  select_commands asks every child
// and selects the composite when it selects any.  The containers pass
// set_package on to their root command too.
//
// Copies clone every child (in order) and, for the containers, the root
// command; the copy itself is in no list.
//
// Binary form: the cm_command fields, then
//   20 integer  the constructor's kind       21 integer  number of children
//   1000 + i    object: child i (i from 0), created through the factories
// and for the containers
//   30 object   the root directory command (or null)
#pragma once

#include <memory>

#include "engine/run/cm_command.h"

class cm_composite_command : public cm_command {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmCompositeCommand";
    static constexpr int first_child_field = 1000;

    // `kind` is kept and serialised; the engine's containers use 1.
    explicit cm_composite_command(int kind = 1);
    cm_composite_command(const cm_composite_command& other);
    ~cm_composite_command() override;

    cm_composite_command* clone() const override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;

    // Adds `child` so that it stands at index `position` (0 = first); a
    // negative position or one past the end appends it.  A composite that
    // belongs to a package attaches the child to it.  Returns the child.
    cm_command* add(std::unique_ptr<cm_command> child, int position);
    // Takes `child` out of the list and hands it to the caller (null when
    // it is not a child).
    std::unique_ptr<cm_command> remove(cm_command* child);
    size_t get_count() const { return _children.count(); }
    int get_kind() const { return _kind; }
    void set_kind(int kind) { _kind = kind; }

    int can_execute(int phase) override;
    int do_execute(int phase) override;
    long get_size() override;
    int delta_save_command(pathname* base, unzipping_channel* from, zipping_channel* to) override;
    int save_command(unzipping_channel* from, zipping_channel* to) override;
    int save_command(zipping_channel* to) override;
    void load_command(int depth) override;
    int skip_data() override;
    void set_data_source(const ustring& data_root, int apply_attributes) override;
    void set_package(cm_package* package) override;
    void set_executed_all(int executed) override;
    void reset_command_status() override;
    cm_command* find(const ustring& name, int exact) override;
    int select_commands(filter_command_algorithm& filter, int mode) override;

    using cm_command::get_children;
    command_list* get_children() override { return &_children; }

  protected:
    // Decodes the children into this composite; false when one is missing
    // or not a command.
    bool decode_children(decoder& d);

  private:
    int _kind;
    command_list _children{this};
};

// Common part of the two containers: the root directory command.
class cm_object_container : public cm_composite_command {
  public:
    explicit cm_object_container(int kind = 1) : cm_composite_command(kind) {}
    // The composite part as cm_composite_command copies it, and a clone of
    // the root command (none when `other` has none).
    cm_object_container(const cm_object_container& other);
    ~cm_object_container() override;

    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    // Text form (engine/text/command_text.cpp): the root command's keys in
    // the container's section, then one section per child.  The import
    // reads the root with the enclosing container current and the children
    // with this one current.  The export writes, in place of the root, the
    // child that stands for it when there is one (the first child of an
    // add container, the last of a remove container, when it is of the
    // root's class), and every other child after it.
    int import(importer& in) override;
    int export_(exporter& out) override;
    void set_package(cm_package* package) override;

    cm_command* get_root() const { return _root.get(); }
    // The child that stands for the root (see export_), or null.
    cm_command* root_stand_in() const;
    // Replaces (and destroys) the root command held before.
    void set_root(std::unique_ptr<cm_command> root);

  private:
    std::unique_ptr<cm_command> _root;
};

class cm_add_object_container : public cm_object_container {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmAddObjectContainer";
    explicit cm_add_object_container(int kind = 1) : cm_object_container(kind) {}
    cm_add_object_container(const cm_add_object_container& other) = default;
    cm_add_object_container* clone() const override;
    const char* codable_name() const override { return cod_name; }
    // The root command's data first, then the children's.
    int save_command(zipping_channel* to) override;
    int save_command(unzipping_channel* from, zipping_channel* to) override;
    int delta_save_command(pathname* base, unzipping_channel* from, zipping_channel* to) override;
};

class cm_remove_object_container : public cm_object_container {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.CmRemoveObjectContainer";
    explicit cm_remove_object_container(int kind = 1) : cm_object_container(kind) {}
    cm_remove_object_container(const cm_remove_object_container& other) = default;
    cm_remove_object_container* clone() const override;
    const char* codable_name() const override { return cod_name; }
};
