// The two containers of file system object commands: a package definition
// section becomes one container holding the add (resp. remove) commands of
// its objects, in order.
//
// cm_add_file_system_object_container holds cm_add_file, cm_add_directory
// and cm_add_link commands and nested add containers.  Its name (set_name:
// the first non-empty name given stays its own, while every call renames
// the children) is what the objects of the section read through their
// container (notify_all_objects makes it their container); "commit" and
// "verify" change how staged data is committed.  Its root directory command
// is a cm_add_directory wrapping a default cm_directory.
//
// cm_remove_file_system_object_container holds the remove commands and
// nested remove containers; its root is a cm_remove_directory.
//
// Both answer, for the removal of extraneous files, which destinations the
// package itself adds or removes (prepare_remove_extraneous_vector).
#pragma once

#include <vector>

#include "engine/run/cm_composite_command.h"
#include "engine/run/export.h"
#include "engine/strings/pathname.h"

class cm_add_file_system_object_container : public cm_add_object_container {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmAddFSObjectsContainer";
    // 1 while the text form is read or written inside a "corequisite_files"
    // section.
    static inline int is_corequisite_context = 0;

    // Composite kind 1, root command a new default cm_add_directory, empty
    // name.
    cm_add_file_system_object_container();
    // The composite part and a clone of the root command; the name starts
    // empty.
    cm_add_file_system_object_container(const cm_add_file_system_object_container& other);
    ~cm_add_file_system_object_container() override;

    cm_add_file_system_object_container* clone() const override;
    const char* codable_name() const override { return cod_name; }
    long codable_version() const override { return 1; }
    static cm_add_file_system_object_container* build();

    // Text form (commands/cm_file_system_object_containers_text.cpp).
    // Import: the engine's container import (the root directory's keys,
    // one command per child section); outside "corequisite_files" a clone
    // of the root directory command then becomes the first child and the
    // root is made effective.  Inside "corequisite_files" the corequisite
    // flag is 1 for the whole section and restored afterwards, also when
    // the import is left early.  Export: an "add_directory" section; inside
    // a "corequisite_files" section (flag 0) the children alone, with the
    // flag 1 meanwhile.
    int import(importer& in) override;
    int export_(exporter& out) override;

    // The children's data, in list order (cm_composite_command's; the root
    // command's data is not saved: the section's directory is a child).
    int delta_save_command(pathname* base, unzipping_channel* from, zipping_channel* to) override;
    int save_command(unzipping_channel* from, zipping_channel* to) override;
    int save_command(zipping_channel* to) override;
    // Loads the children at build time, driving the expansion of directory
    // commands:
    //   - a first child that is an add-directory command whose directory
    //     has _descend_dirs set makes the container drop every other child
    //     first (the expansion builds them anew from the source tree);
    //   - each child present before the walk is loaded once, in list order,
    //     with `depth`; the commands a child's expansion inserts after it
    //     were loaded by the expansion and are not loaded again;
    //   - the first child whose result is not 0 gives the container its
    //     result and ends the walk.
    // The count is recounted at the end.  A container's result is never
    // reset here.
    void load_command(int depth) override;
    // Passes `container` to every child, in list order; keeps nothing.
    void set_container(cm_command* container) override;
    void set_name(const ustring& name) override;
    ustring get_name() const override { return _name; }

    // Makes this container the container of every child (and so of their
    // objects).
    void notify_all_objects();
    // Appends to `destinations` the _destination of the object of every
    // add-directory, add-file and add-link command, depth first through
    // nested add containers, in list order.  Other children add nothing.
    void prepare_remove_extraneous_vector(std::vector<pathname>* destinations);

  private:
    ustring _name;
};

class cm_remove_file_system_object_container : public cm_remove_object_container {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmRemoveFSObjectsContainer";

    // Composite kind 1, root command a new default cm_remove_directory.
    cm_remove_file_system_object_container();
    cm_remove_file_system_object_container(const cm_remove_file_system_object_container& other);
    ~cm_remove_file_system_object_container() override;

    cm_remove_file_system_object_container* clone() const override;
    const char* codable_name() const override { return cod_name; }
    long codable_version() const override { return 1; }
    static cm_remove_file_system_object_container* build();

    // Text form: a "remove_directory" section.  Import: the engine's
    // container import; outside "corequisite_files" a clone of the root
    // directory command then becomes the last child (the directory goes
    // after its contents) and the root is made effective.
    int import(importer& in) override;
    int export_(exporter& out) override;

    // As the add container's, with the remove commands and containers.
    void prepare_remove_extraneous_vector(std::vector<pathname>* destinations);
};

FSD_EXPORT codable* make_CmAddFSObjectsContainer();
FSD_EXPORT codable* make_CmRemoveFSObjectsContainer();
