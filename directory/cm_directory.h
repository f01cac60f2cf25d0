// cm_directory: the package object for one directory of the file system.
//
// Where the members are defined:
//   directory/cm_directory.cpp           class, constructors, copies, defaults,
//                                        tree loading, make_CmDirectory
//   directory/cm_directory_codec.cpp     encode_object / decode_object (field 501)
//   directory/cm_directory_add.cpp       add in every phase, skip_data, remote expansion
//   directory/cm_directory_verify.cpp    check_add, check_remove, is_existing,
//                                        is_identical and the small queries
//   directory/cm_directory_save.cpp      save, delta_save, load
//   directory/cm_directory_snapshot.cpp  get_object
//
// The file list (_tree) is what lets one directory object stand for a whole
// tree: load_tree fills it with one new cm_file or cm_directory per entry
// found on disk.  The directory owns the listed objects; copies (copy
// constructor, operator=, clone) hold their own clones of them.  The list
// is not part of the record: it is neither stored nor reset by init().
//
// Copies of the record follow file_system_object: the copy's _service_path
// is empty.
#pragma once

#include "engine/codec/vector.h"
#include "engine/run/export.h"
#include "engine/run/write_behind.h"
#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"
#include "objects/file_system_object.h"

class cm_command;
class unzipping_channel;
class zipping_channel;

class cm_directory : public file_system_object, public write_behind_object {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmDirectory";

    // Base record at its defaults, empty file list, _translate 0.
    cm_directory();
    // Destination first, source second.
    cm_directory(const ustring& destination, const ustring& source);
    cm_directory(const pathname& destination, const pathname& source);
    // The engine part and the base record of `other` as copy_from copies it
    // (so without its service path); empty file list, _translate 0.
    explicit cm_directory(const file_system_object& other);
    cm_directory(const file_system_object& other, const pathname& destination,
                 const pathname& source);
    // Engine part, base record, file list (cloned) and _translate.
    cm_directory(const cm_directory& other);
    // Nothing on self-assignment; otherwise as the copy constructor (this
    // object's service path is emptied, its old file list destroyed).
    cm_directory& operator=(const cm_directory& other);
    ~cm_directory() override;

    // _translate to 0; the base record and the file list are left alone.
    void init();
    using file_system_object::copy_from;
    // Copies only the file list (as clones) and _translate.
    void copy_from(const cm_directory& other);
    // A new default directory, owned by the caller.
    static cm_directory* build();

    // ---- engine object slots, in slot order ----
    cm_directory* clone() const override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    // Text form (directory/cm_directory_text.cpp): the record's keys, then
    // for a top-level directory "location" and "name" (the source; message
    // 99 when both are missing) and "destination" (the source when absent);
    // for a nested one (an "add_directory" inside an "add_directory")
    // "name" and "destination", below the enclosing directory's (the
    // destination defaults to the name); then "descend_dirs" and
    // "translate" (a nested directory takes the enclosing one's when it is
    // absent).
    int import(importer& in) override;
    int export_(exporter& out) override;
    long codable_version() const override { return 1; }
    // Installs the directory itself in `phase` (its files are objects of
    // their own): RC_OK, RC_NETWORK_ERROR, RC_FAILED, or in PHASE_COMMIT_END
    // the result of removing a temporary directory.  A remote directory
    // with contents inserts one add command per entry of its source tree
    // after its own command.
    int add(int phase) override;
    // PHASE_EXECUTE and PHASE_PREPARE of a directory from the package:
    // `beside`, since making it (or its staged copy) and giving it its
    // attributes reads nothing of the files written before it.  A remote directory reads its source
    // tree, which may be what those wrote: `none`, as in every other phase.
    mode write_behind_mode(int phase, size_t& key) override {
        (void)key;
        return (phase == PHASE_EXECUTE || phase == PHASE_PREPARE) && _remote == 0 ? beside : none;
    }
    // RC_OK or RC_FAILED; with _remove_extraneous, schedules the removal of
    // what the destination holds and the package does not name.
    int check_add(int phase) override;
    // RC_OK, RC_FAILED or RC_BAD_PHASE; a tree or a pattern is expanded into
    // remove commands ahead of the directory's own.
    int check_remove(int phase) override;
    int is_existing(int phase) override;
    int is_identical(int phase) override;
    // The last write time of the source (variables substituted).
    long load_modification_time() const override;
    // Snapshot of the directory at the destination; the caller owns it.
    cm_object* get_object() override;
    // Copies the directory's entry from an old package archive (`out` null:
    // only finds it).  RC_OK or RC_FAILED.
    int save(unzipping_channel* in, zipping_channel* out) override;
    // Directories are never deltas: save(out), or save(in, out) with `in`.
    int delta_save(pathname* base, unzipping_channel* in, zipping_channel* out) override;
    // Writes the directory's entry (a directory entry, no data).  RC_OK or
    // RC_FAILED.
    int save(zipping_channel* out) override;
    // Reads the directory's attributes from its source.  RC_OK or RC_FAILED.
    int load() override;
    // Consumes the directory's archive entry: RC_OK, RC_NETWORK_ERROR or
    // RC_FAILED.  A remote directory has none.
    int skip_data() override;
    // "directory <source> <destination>" (the service path while the package
    // is being prepared).  The commands of the directory are named "add "
    // and "remove " followed by it.
    ustring get_name() override;
    ustring get_log(int detail) override;
    // A directory has no data of its own to make room for.
    long long get_declared_size() const override { return 0; }
    bool is_object_directory() const override { return true; }
    // UNIX 0x02A9C000 (rwx,rx,rx), NetWare 0x2000, FAT 0, NTFS 0.
    void set_default_attributes() override;
    // The source (variables substituted) is a directory.
    virtual int check_if_directory();

    // ---- tree loading ----
    // Scans `directory` and appends one new object per accepted entry to
    // this object's file list (which is not emptied first): files (and
    // symbolic links, never entered) whose name matches `pattern` become
    // cm_file objects; with `descend`, every subdirectory becomes a
    // cm_directory (the pattern does not apply to it) and is scanned in
    // turn, listed before its contents (`directories_last` 0, pre-order) or
    // after them (1, post-order).  Every object copies the base record of
    // `prototype`, with the prototype's destination and source followed by
    // the entry's name as its paths; with `load_attributes`, each entry's
    // attributes are read from its source.  1, or 0 when `directory` does
    // not exist or attributes cannot be loaded (what was appended stays).
    int load_tree(const file_system_object& prototype, const pathname& directory, int descend,
                  int load_attributes, const ustring& pattern, int directories_last);
    // release_tree(), then load_tree(*this, _source, ...).  Note the order:
    // attributes first, descend second.
    int load_source_tree(int load_attributes, int descend, const ustring& pattern,
                         int directories_last);
    // The whole source tree, pre-order, without attributes.
    int load_source_tree();
    // The same over the destination.
    int load_target_tree();
    // Appends a clone of every listed object to `out` (the caller owns them).
    void get_tree(vector& out) const;
    // Destroys every listed object.
    void release_tree();
    // The file list as the last load left it.
    const vector& get_file_list() const { return _tree; }

    // ---- accessors ----
    int get_translate() const { return _translate; }
    void set_translate(int v) { _translate = v; }
    // load_attributes(_source); its result.
    int load_source_attributes();

  protected:
    // The own stored fields, one line each (objects/field_table.h), in the
    // order of the binary form after the record's.
    static const auto& directory_fields();

  private:
    // The phases of add, each with the working copy built at its start.
    int add_execute();
    int add_prepare(cm_directory& copy);
    int add_commit(cm_directory& copy);
    int add_execute_end();
    int add_commit_end();
    // Creates the parent of _destination (message 25 on failure).  1 or 0.
    int create_parent_dirs();
    // Creates _destination and gives it its attributes (reloads them from
    // disk for a root).  1 or 0 (message 25 when it cannot be created).
    // `made`: this run has just made it.
    int make_destination(bool made = false);
    // The directory of a package entry: made where nothing stands (its
    // missing parents first when the making finds them missing), or one
    // there already made writable for its contents; then given its
    // attributes.  1 or 0, as make_destination.
    int make_unpacked_destination();
    // A remote directory installed with its contents: _descend_dirs, or a
    // pattern as the last component of _source.
    bool is_remote_tree() const {
        return _remote != 0 && (_descend_dirs != 0 || _source.contains_wildcards());
    }
    // Inserts one add command per entry of the source tree after this
    // directory's own command (message 342 when the tree cannot be loaded).
    // _source loses its pattern and _descend_dirs becomes 0.  RC_OK or
    // RC_FAILED.
    int expand_remote();
    // write_attributes(), and then, until the end phase, owner write and
    // search permission as well, so that the contents can be made.  1 or 0.
    int write_attributes_for_contents();
    // Applies mode and times again once the directory's contents are
    // written (the end phases): writing files changes a directory's times,
    // and a read-only mode must wait until they are there.  1 or 0.
    int finish_attributes();
    // Whether the container that holds the object is named "commit" or
    // "verify".
    bool in_commit_or_verify_container() const;
    // The source with the package's variables substituted.
    pathname substituted_source() const;
    // Schedules a remove command for every listed object whose destination
    // the package does not name.  RC_OK or RC_FAILED.
    int schedule_extraneous_removals();

    // Not part of the record: see the class comment.
    vector _tree;
    int _translate;
};

inline const auto& cm_directory::directory_fields() {
    using self = cm_directory;
    using namespace field_table;
    // clang-format off
    static const auto table = std::make_tuple(
        //    member               number  kind           decode              text key     key kind       default  copy
        entry(FSD_FIELD(_translate), 501, wire::boolean, decode_rule::keeps, "translate", text::boolean, 0,       copy_rule::copied));
    // clang-format on
    return table;
}

// Comparison for qsort and bsearch over arrays of `const ustring*`: the
// whole first string against the whole second one (ustring::compare).
int compare_ustrings(const void* a, const void* b);

// Factory of "com.varnok.dq.cmObjects.CmDirectory": a new default
// directory, owned by the caller.
FSD_EXPORT codable* make_CmDirectory();
