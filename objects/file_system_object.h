// file_system_object: the record shared by every package object that lives
// in the file system (files, directories, links), with the default bodies of
// the engine's object operations and the machinery the subclasses share.
//
// Where each group of members is defined:
//   objects/file_system_object.cpp        record, copies, accessors, queries
//   objects/attributes.cpp                mask setters, load/write/compare attributes
//   objects/file_system_object_codec.cpp  encode_object / decode_object
//   objects/file_system_object_text.cpp   import / export_
//   objects/file_system_object_definition.cpp  set_definition
//   service/                              service area, commit, removal, locked files
//
// Ownership: the object owns every field except _container (a plain pointer
// to the command that holds the object; never deleted here).  _service_path
// belongs to one instance only: the copy constructor, operator= and clone()
// leave it empty in the copy.
#pragma once

#include <cstdint>

#include "engine/codec/codable.h"
#include "engine/run/cm_package.h"
#include "engine/run/export.h"
#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"
#include "objects/field_table.h"
#include "objects/phases.h"

class cm_command;
class file;
class vector;

class file_system_object : public cm_object {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.FileSystemObject";

    // Every constructor first gives each field its default (init()).
    file_system_object();
    file_system_object(const ustring& destination, const ustring& source);
    file_system_object(const pathname& destination, const pathname& source);
    explicit file_system_object(const ustring& destination);
    explicit file_system_object(const pathname& destination);
    // Copies the engine part, then copy_from(other); the service path stays empty.
    file_system_object(const file_system_object& other);
    // Nothing on self-assignment.  Otherwise copies the engine part, then
    // copy_from(other), and empties this object's service path.
    file_system_object& operator=(const file_system_object& other);

    // Sets every field that is not a path or a string to its default
    // (_container included); paths and strings keep their values.  The
    // engine part is not touched.
    void init();
    // A new default object, owned by the caller.
    static file_system_object* build();
    // Copies every field except _service_path; paths are assigned only when
    // they are not the same object; _container is shared as a plain pointer.
    // The engine part is not touched.
    void copy_from(const file_system_object& other);

    // ---- engine object slots (codable / cm_object), in slot order ----
    // A new file_system_object with this object's fields (empty service path).
    file_system_object* clone() const override;
    ~file_system_object() override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    int import(importer& in) override;
    int export_(exporter& out) override;
    long codable_version() const override { return 1; }
    // Re-roots _source below `data_root` (with the package's variables
    // substituted); with `apply_attributes` also sets times and mode on it.
    void set_data_source(const ustring& data_root, int apply_attributes) override;
    // Does nothing; returns the engine part's result value.
    int add(int phase) override;
    // Removal of the destination (or of staged data, per phase): a result code.
    int remove(int phase) override;
    int check_add(int) override { return 0; }
    int check_remove(int) override { return 0; }
    // RC_OK when the destination (its parent for wildcards) can be read,
    // RC_LOCKED otherwise.
    int can_read() override;
    // 1 when the path this phase works on exists.
    int is_existing(int phase) override;
    int is_identical(int) override { return 0; }
    // 1 when the target on disk is newer than the object.
    int is_newer() override;
    int get_undo_replace_if_newer() override { return 1; }
    // No undo snapshot at this level.
    cm_object* get_object() override { return nullptr; }
    using cm_object::save;
    // Returns the engine part's result value.
    int save(zipping_channel* to) override;
    int load() override;
    // The destination's text.
    ustring get_name() override;
    // The record's text definition keys (record_fields()), and "source"
    // for _source.  Attribute keys take the attribute strings and raise
    // their override flag as the mask setters do.
    int set_definition(const ustring& key, const ustring& text) override;

    // ---- slots introduced here, in slot order ----
    void set_container(cm_command* container) override { _container = container; }
    // The destination, and the service path, base path and (for a remote
    // object) source when set.
    void get_carried_paths(std::vector<carried_path>& out) const override;
    long long get_declared_size() const override { return _file_size > 0 ? _file_size : 0; }
    virtual vector* get_ref_count_table() { return nullptr; }
    virtual bool is_object_directory() const { return false; }
    // Reference counting is not kept at this level: each answers 0 and
    // changes nothing.
    virtual int increment_reference_count() { return 0; }
    virtual int decrement_reference_count() { return 0; }
    virtual int get_reference_count() { return 0; }
    virtual int set_reference_count(int) { return 0; }
    // load_attributes(_destination) with the four override flags lowered
    // for the duration of the call (restored afterwards).  Returns what
    // load_attributes returned.
    virtual int load_target_attributes();
    // Reads times and size of `path`, and unless _override_unix is set its
    // UNIX mask, uid and gid.  1, or 0 with message 20 (missing) or 117.
    virtual int load_attributes(const pathname& path);
    // Default masks of the class; nothing here.
    virtual void set_default_attributes() {}

    // ---- attributes ----
    // Each stores the mask and raises the family's override flag and
    // returns 1 when the mask has no bit outside the family's valid bits
    // (FAT 0xF, NTFS 0x1F, NetWare 0x3FEF, UNIX 0x03FFC000); otherwise
    // returns 0 and changes nothing.
    int set_fat_attributes(unsigned long mask);
    int set_ntfs_attributes(unsigned long mask);
    int set_netware_attributes(unsigned long mask);
    int set_unix_attributes(unsigned long mask);
    unsigned long get_fat_attributes() const { return _fat_file_attributes; }
    unsigned long get_ntfs_attributes() const { return _ntfs_file_attributes; }
    unsigned long get_netware_attributes() const { return _netware_file_attributes; }
    unsigned long get_unix_attributes() const { return _unix_file_attributes; }
    // Applies times (not to directories), owner, group and UNIX mask to
    // _destination, resolving the owner and group names through the user
    // and group databases (fallbacks: the numeric id, then root / gid 0,
    // reported once with message 303).  A zero mask is read back from disk
    // instead.  1 or 0.
    int write_attributes();
    // The same, applied through `target` (the destination, or a file bound
    // to the destination's open descriptor, which saves resolving the path
    // for every call).
    int write_attributes_to(file& target);
    // 1 when the UNIX masks and ids agree; an id of -1 here takes the other's.
    int equal_attributes(const file_system_object& other) const;
    // Unless _override_unix is set: FAT, NTFS and NetWare masks whose
    // override flag is 0 get the archive bit, and read-only too when the
    // UNIX mask lacks owner write.
    void set_default_platform_specific_attributes();

    // ---- service area, commit, removal, locked files ----
    // The service path, set to the service area of the destination's volume
    // when empty.  Creates nothing.
    pathname& init_service_path();
    // Stages the object: service directory, control-file line, staging path.
    // 1 or 0.
    int prepare();
    // Removes the package's service directory and its control-file line.
    // 1 (also when there was nothing to remove) or 0.
    int commit_cleanup();
    // Commits now when the destination is not locked, else schedules it.
    int before_reboot_action(int for_remove);
    int prepare_move_file(int for_remove);
    int prepare_restart_file();
    int clean_restart_file();
    // Moves a locked destination aside (prefix "BK"); 1 or 0.
    int backup_locked_file();
    // Deletes what backup_locked_file moved aside; 1 or 0.
    int cleanup_locked_file();
    // Scheduling a removal at reboot is not possible here: 0.
    int remove_locked_file();

    // ---- queries ----
    // A destination, and a source too when `need_source` is non-zero.
    bool is_valid(int need_source) const;
    // The destination exists as a regular file.
    bool is_file() const;

    // ---- accessors ----
    void set_destination(const ustring& p) { _destination = p; }
    void set_destination(const pathname& p) {
        if (&p != &_destination)
            _destination = p;
    }
    void set_destination(const char* p) { set_destination(pathname(p)); }
    const pathname& get_destination() const { return _destination; }
    void set_base_path(const ustring& p) { _base_path = p; }
    void set_base_path(const pathname& p) {
        if (&p != &_base_path)
            _base_path = p;
    }
    void set_base_path(const char* p) { set_base_path(pathname(p)); }
    const pathname& get_base_path() const { return _base_path; }
    void set_source(const ustring& p) { _source = p; }
    void set_source(const pathname& p) {
        if (&p != &_source)
            _source = p;
    }
    void set_source(const char* p) { set_source(pathname(p)); }
    const pathname& get_source() const { return _source; }
    void set_service_path(const pathname& p) {
        if (&p != &_service_path)
            _service_path = p;
    }
    const pathname& get_service_path() const { return _service_path; }
    const pathname& get_locked_backup() const { return _locked_backup; }

    void set_descend_dirs(int v) { _descend_dirs = v; }
    int get_descend_dirs() const { return _descend_dirs; }
    void set_user_id(int uid) { _unix_uid = uid; }
    int get_user_id() const { return _unix_uid; }
    void set_group_id(int gid) { _unix_gid = gid; }
    int get_group_id() const { return _unix_gid; }
    void set_owner_name(const ustring& name) { _unix_owner_name = name; }
    const ustring& get_owner_name() const { return _unix_owner_name; }
    void set_group_name(const ustring& name) { _unix_group_name = name; }
    const ustring& get_group_name() const { return _unix_group_name; }
    void set_modification_time(int32_t t) { _last_write_time = t; }
    int32_t get_file_size() const { return _file_size; }
    void set_file_size(int32_t size) { _file_size = size; }
    void set_override_fat(int v) { _override_fat = v; }
    int get_override_fat() const { return _override_fat; }
    void set_override_ntfs(int v) { _override_ntfs = v; }
    int get_override_ntfs() const { return _override_ntfs; }
    void set_override_netware(int v) { _override_netware = v; }
    int get_override_netware() const { return _override_netware; }
    void set_override_unix(int v) { _override_unix = v; }
    int get_override_unix() const { return _override_unix; }
    void set_remote(int v) { _remote = v; }
    int get_remote() const { return _remote; }
    void set_crc(uint32_t crc) { _crc = crc; }
    uint32_t get_crc() const { return _crc; }
    void set_base_crc(uint32_t crc) { _base_crc = crc; }
    uint32_t get_base_crc() const { return _base_crc; }
    void set_create_dirs(int v) { _create_dirs = v; }
    int get_create_dirs() const { return _create_dirs; }
    void set_remove_empty_dirs(int v) { _remove_empty_dirs = v; }
    int get_remove_empty_dirs() const { return _remove_empty_dirs; }
    void set_compression_method(int16_t m) { _compression_method = m; }
    int16_t get_compression_method() const { return _compression_method; }
    cm_command* get_container() const { return _container; }
    void set_compute_crc(int v) { _compute_crc = v; }
    int get_compute_crc() const { return _compute_crc; }
    void set_verify_crc(int v) { _verify_crc = v; }
    int get_verify_crc() const { return _verify_crc; }
    void set_temporary(int v) { _temporary = v; }
    int get_temporary() const { return _temporary; }
    void set_substitute_variables(int v) { _substitute_variables = v; }
    int get_substitute_variables() const { return _substitute_variables; }
    void set_remove_extraneous(int v) { _remove_extraneous = v; }
    int get_remove_extraneous() const { return _remove_extraneous; }
    void set_rename_if_locked(int v) { _rename_if_locked = v; }
    int get_rename_if_locked() const { return _rename_if_locked; }
    void set_delta_compressible(yes_no_default v) { _delta_compressible = v; }
    yes_no_default get_delta_compressible() const { return _delta_compressible; }
    void set_is_signature(yes_no_default v) { _is_signature = v; }
    yes_no_default get_is_signature() const { return _is_signature; }
    void set_inventory_description(const ustring& s) { _inventory_description = s; }
    const ustring& get_inventory_description() const { return _inventory_description; }
    void set_inventory_version(const ustring& s) { _inventory_version = s; }
    const ustring& get_inventory_version() const { return _inventory_version; }
    void set_time(const time_values& t) {
        _creation_time = t.creation_time;
        _last_access_time = t.last_access_time;
        _last_archive_time = t.last_archive_time;
        _last_write_time = t.last_write_time;
    }
    void get_time(time_values& t) const {
        t.creation_time = _creation_time;
        t.last_access_time = _last_access_time;
        t.last_archive_time = _last_archive_time;
        t.last_write_time = _last_write_time;
    }

  protected:
    // Text form (objects/file_system_object_text.cpp): the directory that
    // encloses the section being read (the object of the root command of
    // the importer's current container), or null at the top level.
    static const file_system_object* enclosing_directory(const importer& in);
    // Reads the keys of the source side (attributes, flags, owner,
    // inventory data) with their checks, then forces the corequisite values.
    void import_source_side(importer& in);

    // Every field of the record, one line each (objects/field_table.h), in
    // the order of the binary form; fields that are not stored last.
    // init(), copy_from, the copies and the binary form are driven from it.
    static const auto& record_fields();

    // Adds message `number` with the given text arguments (and the list's
    // terminator) to the owning package's message list; nothing without a
    // package.
    template <typename... Args>
    void log_message(int number, const Args&... args) const {
        if (_package != nullptr)
            _package->get_messages().add(number, args..., nullptr);
    }
    // Message `number` with a path and an error number (the system's errno,
    // or a channel error code), the number's meaning kept beside it in words.
    // A channel that knows the system's reason (`err`) gives that instead of
    // the code's meaning.
    void log_system_error(int number, const pathname& path, int err) const;
    void log_channel_error(int number, const pathname& path, int code, int err = 0) const;

    // Defaults, numbers, keys and copy rules: record_fields() below.
    pathname _destination;
    pathname _source;
    pathname _locked_backup;
    int32_t _creation_time;
    pathname _service_path;
    int32_t _last_access_time;
    int32_t _last_archive_time;
    int32_t _last_write_time;
    uint32_t _fat_file_attributes;
    uint32_t _netware_file_attributes;
    uint32_t _ntfs_file_attributes;
    uint32_t _unix_file_attributes;
    ustring _unix_owner_name;
    ustring _unix_group_name;
    int32_t _unix_uid;  // -1: not set
    int32_t _unix_gid;  // -1: not set
    int _create_dirs;
    int _remove_empty_dirs;
    int _remote;
    int32_t _file_size;
    int16_t _compression_method;
    int _compute_crc;
    int _verify_crc;
    uint32_t _crc;
    int _substitute_variables;
    int _remove_extraneous;
    int _descend_dirs;
    int _temporary;
    int _override_fat;
    int _override_netware;
    int _override_ntfs;
    int _override_unix;
    int _rename_if_locked;
    uint32_t _base_crc;   // 0: the data is not a delta
    pathname _base_path;  // empty: the destination
    int _base_moved;
    pathname _delta_file;
    yes_no_default _delta_compressible;
    yes_no_default _is_signature;
    ustring _inventory_description;
    ustring _inventory_version;
    cm_command* _container;  // not owned
};

inline const auto& file_system_object::record_fields() {
    using self = file_system_object;
    using namespace field_table;
    constexpr auto copied = copy_rule::copied;
    constexpr auto keeps = decode_rule::keeps;
    constexpr auto empties = decode_rule::empties;
    constexpr auto none = decode_rule::keeps;  // not stored
    // clang-format off
    static const auto table = std::make_tuple(
        //    member                                 number  kind           decode   text key                  key kind       default      copy
        entry(FSD_FIELD(_destination),               200, wire::string,  empties, "destination",           text::path,    {},          copied),
        entry(FSD_FIELD(_service_path),              201, wire::string,  empties, nullptr,                 text::none,    {},          copy_rule::instance),
        entry(FSD_FIELD(_creation_time),             202, wire::integer, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_last_access_time),          203, wire::integer, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_last_archive_time),         204, wire::integer, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_last_write_time),           205, wire::integer, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_fat_file_attributes),       206, wire::integer, keeps,   "fat_attributes",        text::string,  0,           copied),
        entry(FSD_FIELD(_netware_file_attributes),   207, wire::integer, keeps,   "netware_attributes",    text::string,  0,           copied),
        entry(FSD_FIELD(_ntfs_file_attributes),      208, wire::integer, keeps,   "ntfs_attributes",       text::string,  0,           copied),
        entry(FSD_FIELD(_unix_file_attributes),      209, wire::integer, keeps,   "unix_attributes",       text::string,  0,           copied),
        entry(FSD_FIELD(_unix_owner_name),           210, wire::string,  keeps,   "unix_owner",            text::string,  {},          copied),
        entry(FSD_FIELD(_unix_group_name),           211, wire::string,  keeps,   "unix_group",            text::string,  {},          copied),
        entry(FSD_FIELD(_create_dirs),               212, wire::boolean, keeps,   "create_dirs",           text::boolean, 1,           copied),
        entry(FSD_FIELD(_remove_empty_dirs),         213, wire::boolean, keeps,   "remove_empty_dirs",     text::boolean, 1,           copied),
        entry(FSD_FIELD(_remote),                    214, wire::boolean, keeps,   "remote",                text::boolean, 0,           copied),
        entry(FSD_FIELD(_file_size),                 215, wire::long_,   keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_compression_method),        216, wire::short_,  keeps,   "compression_method",    text::integer, 0,           copied),
        entry(FSD_FIELD(_compute_crc),               217, wire::boolean, keeps,   "compute_crc",           text::boolean, 0,           copied),
        entry(FSD_FIELD(_crc),                       218, wire::long_,   keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_override_fat),              219, wire::boolean, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_override_netware),          220, wire::boolean, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_override_ntfs),             221, wire::boolean, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_override_unix),             222, wire::boolean, keeps,   nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_unix_uid),                  223, wire::long_,   keeps,   "unix_user_id",          text::integer, -1,          copied),
        entry(FSD_FIELD(_unix_gid),                  224, wire::long_,   keeps,   "unix_group_id",         text::integer, -1,          copied),
        entry(FSD_FIELD(_verify_crc),                225, wire::boolean, keeps,   "verify_crc",            text::boolean, 0,           copied),
        // The text key of the source is the class's ("name", "location", "source_file").
        entry(FSD_FIELD(_source),                    226, wire::string,  decode_rule::empties_as_stored_unless_remote,
                                                                                  nullptr,                 text::none,    {},          copied),
        entry(FSD_FIELD(_substitute_variables),      227, wire::boolean, keeps,   "substitute_variables",  text::boolean, 0,           copied),
        entry(FSD_FIELD(_temporary),                 228, wire::boolean, keeps,   "temporary",             text::boolean, 0,           copied),
        entry(FSD_FIELD(_remove_extraneous),         229, wire::boolean, keeps,   "remove_extraneous",     text::boolean, 0,           copied),
        entry(FSD_FIELD(_descend_dirs),              230, wire::boolean, keeps,   "descend_dirs",          text::boolean, 0,           copied),
        entry(FSD_FIELD(_rename_if_locked),          231, wire::boolean, keeps,   "rename_if_locked",      text::boolean, 0,           copied),
        entry(FSD_FIELD(_base_crc),                  232, wire::long_,   keeps,   nullptr,                 text::none,    0,           copied),
        // Read as "delta_compressable" from definitions of format version 4.1.
        entry(FSD_FIELD(_delta_compressible),        233, wire::integer, keeps,   "delta_compressible",    text::integer, YND_DEFAULT, copied),
        entry(FSD_FIELD(_is_signature),              234, wire::integer, keeps,   "is_signature",          text::integer, YND_NO,      copied),
        entry(FSD_FIELD(_inventory_description),     235, wire::string,  empties, "inventory_description", text::string,  {},          copied),
        entry(FSD_FIELD(_inventory_version),         236, wire::string,  empties, "inventory_version",     text::string,  {},          copied),
        entry(FSD_FIELD(_locked_backup),               0, wire::none,    none,    nullptr,                 text::none,    {},          copied),
        entry(FSD_FIELD(_base_path),                   0, wire::none,    none,    nullptr,                 text::none,    {},          copied),
        entry(FSD_FIELD(_base_moved),                  0, wire::none,    none,    nullptr,                 text::none,    0,           copied),
        entry(FSD_FIELD(_delta_file),                  0, wire::none,    none,    nullptr,                 text::none,    {},          copied),
        // Shared as a plain pointer: both objects then refer to the same container.
        entry(FSD_FIELD(_container),                   0, wire::none,    none,    nullptr,                 text::none,    nullptr,     copied));
    // clang-format on
    return table;
}

// Removes the parents of `path` that are empty, walking up until the first
// one that is missing or not empty; `path` ends as that parent.
void remove_empty_directory(pathname& path);

// Factory of "com.varnok.dq.cmObjects.FileSystemObject": a new default
// object, owned by the caller.
FSD_EXPORT codable* make_FileSystemObject();
