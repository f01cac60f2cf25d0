// cm_add_directory and cm_remove_directory: the commands that add, resp.
// remove, one directory (a cm_directory).
//
// cm_add_directory expands itself when the package's commands are loaded
// at build time (load_command, commands/cm_add_directory_expansion.cpp): a
// directory shipped with its contents (_descend_dirs) or named by a pattern
// (a wildcard last component of _source) becomes, directly after its own
// command in the list that holds it, one cm_add_file per file and one
// nested add container per subdirectory (each expanded in turn, `depth` + 1;
// a subdirectory met at a depth above 29 fails with message 573).  The
// inserted commands stand in the reverse of the listing order.  Afterwards
// the command stands for the directory alone: _descend_dirs 0, no wildcard
// components, the source directory's attributes.  A wildcard last component
// of _destination renames the files (get_unique_name).  Remote directories
// are not expanded here (they expand themselves at install time).
//
// Result codes of load_command (get_result()): 0, 9, or in the simple case
// (no recursion, no pattern) what the directory's load() returned; messages
// 120 (the source is not a directory), 20 (the source directory is
// missing), 573 (too deep).  An empty source directory is not a failure:
// the directory stands alone.  Symbolic links are skipped (warning trace)
// until links can be installed.
#pragma once

#include "commands/object_command.h"
#include "directory/cm_directory.h"
#include "engine/run/export.h"

class cm_add_directory : public object_command<cm_add_object, cm_directory> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmAddDirectory";
    using object_command::object_command;
    cm_add_directory() = default;
    cm_add_directory(const cm_add_directory& other) = default;

    cm_add_directory* clone() const override { return new cm_add_directory(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_add_directory* build() { return new cm_add_directory(); }
    // Text form (commands/cm_object_commands_text.cpp), in the section of
    // the container: "add" (whether the directory itself is added; its
    // contents are in any case), then the directory's keys.  Inside
    // "corequisite_files" there is no "add" and the command is effective.
    int import(importer& in) override;
    int export_(exporter& out) override;

    // The expansion described above.
    void load_command(int depth) override;
    // cm_add_object::select_commands; a selected directory never removes
    // what the package does not name (_remove_extraneous becomes 0).  1 when
    // selected, else 0.
    int select_commands(filter_command_algorithm& filter, int mode) override;
};

class cm_remove_directory : public object_command<cm_remove_object, cm_directory> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmRemoveDirectory";
    using object_command::object_command;
    cm_remove_directory() = default;
    cm_remove_directory(const cm_remove_directory& other) = default;

    cm_remove_directory* clone() const override { return new cm_remove_directory(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_remove_directory* build() { return new cm_remove_directory(); }
    // Text form, in the section of the container: the directory's keys,
    // then "remove" (whether the directory itself is removed).
    int import(importer& in) override;
    int export_(exporter& out) override;

    // True when the directory's _destination has a wildcard last component.
    int override_is_effective() override;
};

// A target name built from the source file name `name` and the target
// pattern `pattern`: "*" copies name characters up to the one that equals
// the pattern character after it (or to the end), "?" copies one, any other
// pattern character replaces one.  The walk stops when the name is used up.
// report.txt with *.bak gives report.bak, abc gives abc, foo.c gives foo.b;
// data1.log with x?* gives xata1.log.  An empty name or pattern gives "".
ustring get_unique_name(const ustring& name, const ustring& pattern);

FSD_EXPORT codable* make_CmAddDirectory();
FSD_EXPORT codable* make_CmRemoveDirectory();
