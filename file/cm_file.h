// cm_file: the package object for one regular file.
//
// Where the members are defined:
//   file/cm_file.cpp          class, constructors, copies, defaults, accessors, make_CmFile
//   file/cm_file_add.cpp      add in every phase and its building blocks
//   file/cm_file_restart.cpp  skip_data and the restart state
//   file/cm_file_codec.cpp    encode_object / decode_object (fields 303 to 307)
//   file/cm_file_delta.cpp    delta reconstruction hooks
//   file/cm_file_verify.cpp   checks and queries (check_add, is_existing, ...)
//   file/cm_file_save.cpp     load, save and put_entry (building a package)
//
// Copies: the copy constructor, operator= and clone() copy the engine part,
// the base record (file_system_object::copy_from, so without _service_path)
// and every own field except _restart_file.  add relies on this: its working
// copies start with an empty service path and an empty restart file.
//
// Restart state (_restart_file, _restart_flag, _restart_entry): kept between
// attempts of an interrupted transfer and serialised, so the engine can keep
// it with the object.  The restart entry header is shared by the object and
// its copies; set_restart_entry stores a pointer it does not own, while a
// header saved by add or read by decode_object is kept alive by the object
// (and by its copies) for as long as they refer to it.
#pragma once

#include <memory>
#include <string>

#include "engine/archive/zip_entry.h"
#include "engine/run/write_behind.h"
#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"
#include "objects/file_system_object.h"

struct entry_write;
class input_channel;
class output_channel;
class unzipping_channel;
class zipping_channel;

// Reads `reader`'s entries in order up to the first one whose name, taken
// as a path, names `path` (a leading "/" and doubled separators do not
// count); the reader is then at that entry's data.  Null, with the reader
// at its end, when none does.
zip_entry* find_path_occurence(unzipping_channel* reader, pathname& path);

// 1 when `destination` (as written in the definition, variables not
// expanded) lies below one of the system paths that keep a file from being
// a delta or a signature: "$(common_files)", "$(system_root)",
// "$(system_dir)", "$(system16_dir)", "$(WINDIR)", "$(SYSTEMROOT)".
bool below_system_path(const pathname& destination);

class file_output_channel;

class cm_file : public file_system_object, public write_behind_object {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmFile";

    cm_file();
    // Destination first, source second.
    cm_file(const ustring& destination, const ustring& source);
    cm_file(const pathname& destination, const pathname& source);
    cm_file(const cm_file& other);
    // The engine part and the base record of `other` as copy_from copies
    // it; own fields at their defaults.
    explicit cm_file(const file_system_object& other);
    cm_file(const file_system_object& other, const pathname& destination, const pathname& source);
    // Nothing on self-assignment; otherwise as the copy constructor (the
    // service path and the restart file of this object are emptied).
    cm_file& operator=(const cm_file& other);

    // Own fields to their defaults, and _descend_dirs to 0.
    void init();
    // Every own field of `other` except _restart_file.
    void copy_from(const cm_file& other);
    static cm_file* build();

    // ---- engine object slots, in slot order ----
    cm_file* clone() const override;
    ~cm_file() override;
    const char* codable_name() const override { return cod_name; }
    codable* decode_object(decoder& d, long version) override;
    // Brings _base_crc up to date (set_base_crc_value) first.
    void encode_object(encoder& e) const override;
    // Text form (file/cm_file_text.cpp): the record's keys, then "name"
    // (the source, below the enclosing directory's; message 99 when it is
    // missing), "translate" (the enclosing directory's when absent) and
    // "destination" (below the enclosing directory's).  Inside a
    // "corequisite_files" section, and in a section of its own at the top
    // level, "name" and "destination" are whole paths.
    int import(importer& in) override;
    int export_(exporter& out) override;
    long codable_version() const override { return 1; }
    // Size of the source file; 0 when unknown.
    long get_size() override;
    // Installs the file in `phase`: RC_OK, RC_NETWORK_ERROR (restart data or
    // a skipping mark left for the next attempt), RC_FAILED, RC_BAD_PHASE (an
    // archive entry could not be read), or the result of the nested add or
    // remove of the transactional phases.  Unknown phases change nothing and
    // give RC_OK.
    int add(int phase) override;
    int check_add(int phase) override;
    int check_remove(int phase) override;
    int is_existing(int phase) override;
    int is_identical(int phase) override;
    ustring get_difference() const override { return _difference; }
    int is_newer() override;
    long load_modification_time() const override;
    // Snapshot of the file on disk for an undo package; caller owns.
    cm_object* get_object() override;
    // Copies the file's entry from the archive of a package built earlier
    // (`from`, read on in package order up to the entry whose name is the
    // source path) to `to`, recompressed as _compression_method says, and
    // takes the new entry's CRC-32 into _crc.  Without a writer it only
    // reads the old entry through and takes its CRC-32.  RC_OK, or RC_FAILED: message 20 when no
    // entry matches, or the messages of put_entry.  A remote file has no
    // entry: RC_OK.  `from` is left just past the entry, not closed.
    int save(unzipping_channel* from, zipping_channel* to) override;
    // Adds the source file (variables substituted) as one entry named by
    // its path without the leading "/", deflated when _compression_method
    // is 8, its UTF-8 conversion when _translate is set; _crc becomes the
    // entry's CRC-32.  RC_OK, or RC_FAILED with message 20 (missing source,
    // failed conversion), 33 (no temporary file), 356 (the archive would
    // pass 2 GB) or 282 (any other refusal).  A remote file: RC_OK, nothing
    // written.
    int save(zipping_channel* to) override;
    // Reads the source's attributes (and its CRC-32 when _compute_crc or
    // _verify_crc is set) and sets the platform defaults.  RC_OK or
    // RC_FAILED; a remote file: RC_OK.
    int load() override;
    // Passes over this object's archive entry: RC_OK, RC_NETWORK_ERROR (for
    // a stored entry the package gets the skipping mark and the offset past
    // the entry) or RC_FAILED (message 82).  A remote file has no entry.
    int skip_data() override;
    ustring get_name() override;
    ustring get_log(int detail) override;
    // _restart_flag.
    int is_during_a_restart() override { return _restart_flag; }
    // The record's paths and the restart file, when one is set.
    void get_carried_paths(std::vector<carried_path>& out) const override;
    // UNIX 0x0029C000 (rwx,rx,), NetWare 0x2000, FAT 0, NTFS 0.
    void set_default_attributes() override;
    // "translate", then the record's keys.
    int set_definition(const ustring& key, const ustring& text) override;

    // ---- building blocks of add ----
    // Copies `in` to `out` in 4096-byte pieces until the input ends or the
    // output reports an error, with the check file of _destination present
    // meanwhile; message 233 when the input ends with a read error.  Returns
    // the number of bytes written.
    int copy_stream(input_channel* in, output_channel* out) const;
    // Compresses the whole 4096-byte pieces of `in` into `out` (compressor
    // (-1, 0), the archive writer's settings, a sync flush after every
    // piece); stops at the first shorter piece without writing it and leaves
    // the compressed stream unfinished, so that it joins the rest of the
    // original entry's data.  Returns the number of input bytes compressed.
    int save_compressed_stream(input_channel* in, output_channel* out) const;
    // CRC-32 of the file's content; 0 (the CRC of no data) when it cannot be
    // read.
    long perform_crc(const pathname& path) const;
    // 1 when perform_crc(_destination) equals _crc.
    int check_crc();
    // Loads the source file's attributes (variables substituted in the path),
    // its CRC when asked for and its version.  1 or 0.
    int load_source_attributes();
    // A locked file cannot be moved aside on this platform: messages 309 and
    // 358, result 0.
    int rename_locked_file();
    // Whether the destination is locked: message 116 then, as a check
    // refuses it.
    bool refuse_if_locked();
    // Whether add_execute makes the destination's missing parents only when
    // opening the destination finds them missing (plain data, as a worker
    // may write it): most parents are there, and a look at each costs a
    // call per file.
    bool makes_parents_on_open() const;
    // Data from the package as it stands, to be written as it comes: no
    // remote source, translation, substitution, delta, restart or earlier
    // staging to clean up.
    bool is_plain_data() const;
    // Opens the destination into `out` (in `open_mode`), making its
    // parents first when the open finds them missing and
    // makes_parents_on_open().  False, with message 25 for the parent,
    // when they cannot be made (`out` then holds nothing).
    bool open_making_parents(std::unique_ptr<file_output_channel>& out, int open_mode);
    // Whether add_execute will read the entry whole and leave the rest to
    // the package's write_behind (can_write_behind, from a bounded package).
    bool writes_behind() const;

    // ---- writing behind (engine/run/write_behind.h) ----
    // PHASE_EXECUTE and PHASE_PREPARE: `deferred`, keyed by the hash that
    // names the destination's check file: a file reads and writes only its
    // own destination (or its own staged copy) and check file.  Whether add leaves the writing to a
    // worker is its own choice (can_write_behind).  Other phases: `none`.
    mode write_behind_mode(int phase, size_t& key) override;
    // Whether add_execute may read the entry whole and leave the rest to
    // `behind`: plain data (no translation, substitution, delta, restart or
    // earlier staging to clean up) of at most write_behind_limit bytes,
    // from the package.
    bool can_write_behind(const write_behind* behind) const;
    static constexpr int32_t write_behind_limit = 1 << 20;
    // What add_execute (or write_entry) of a working copy that stages the
    // object gives when the staging path is taken (never a result of add's
    // own).
    static constexpr int staging_path_taken = -2;
    // On a worker: what add_execute does once the entry's `size` bytes
    // (`data`) are read.  When `how.probe_lock`, a locked destination is
    // refused first (message 116, RC_LOCKED, `refused` set).  The
    // destination is opened into `out` when it is null (in `how.open_mode`,
    // its parents made as open_making_parents makes them; a failure adds
    // message 25 unless `how.quiet_open_failure`; a staging path found
    // taken gives staging_path_taken), and written while its check file
    // stands; then the attributes are set
    // through the descriptor, the file is read back against `entry_crc`
    // when `how.check_through_fd` (the CRC is checked by path otherwise,
    // when _compute_crc asks for it) and closed.  Messages go to the
    // object's package, which is the work's own meanwhile.
    int write_entry(std::unique_ptr<file_output_channel>& out, const entry_write& how,
                    const unsigned char* data, size_t size, uint32_t entry_crc, bool& refused);
    // On the driver's thread, when the staging path `copy` was to write
    // the entry's `size` bytes (`data`) to is taken: settled as add_prepare
    // settles it, then the data is written there as `how` says, but not as
    // a new file.  The result.
    int stage_at_settled_path(cm_file& copy, const entry_write& how, const unsigned char* data,
                              size_t size, uint32_t entry_crc);
    // The end of PHASE_PREPARE once `copy` staged the file with result `r`:
    // what the staged copy found comes back to this object.  The result.
    int finish_prepare(cm_file& copy, int r);

    // ---- building a package ----
    // Writes a copy of `old_entry` (the entry `from` is positioned in) and
    // its data to `to`: named by the source path, stored or deflated as
    // `deflate` says, no extra field, the old entry's size and time stamp;
    // the entry is closed, so its CRC-32 is final.  RC_OK, or RC_FAILED with
    // message 27 (no entry), 125 (the old data cannot be read) or 282 / 356
    // (the writer refused).
    int put_entry(zip_entry* old_entry, unzipping_channel* from, zipping_channel* to, int deflate);
    // A new, empty temporary file in the working directory whose name
    // starts with `prefix`, into `name`.  1, or 0 with message 33.
    int get_temp_file(pathname& name, const ustring& prefix);

    // ---- delta reconstruction (a file shipped as a delta) ----
    // 0 (nothing to do, or ready) or RC_FAILED.
    int prepare_delta_reconstruction();
    // -1 on failure, otherwise non-negative (0: nothing to do).
    int complete_delta_reconstruction();
    void cleanup_delta_reconstruction();
    // Brings _base_crc up to date before encoding; always 1.
    int set_base_crc_value();
    // The object that adds the same destination in the base package of a
    // delta package (owned by that package), or null.
    file_system_object* base_package_lookup();
    // 1 when the file may be shipped as a delta: _delta_compressible YES,
    // or DEFAULT for a file that is not remote, temporary, shared,
    // substituted or translated, lies below none of the system paths and
    // is_executable().
    int is_delta_compressible();
    // 1 for "*.exe", "*.dll", "*.nlm" or a UNIX mask with an execute bit.
    int is_executable();
    // Writes this file's entry of a delta package: the delta against the
    // base package's file when there is one (from the base package's
    // archive `base_in` or the file system), the whole file otherwise (from
    // the version package's reader `vers_in` or the file system).  RC_OK or
    // RC_FAILED (messages 301, 430, 282, 356, 423, 33), or put_entry's
    // result.  A remote file: RC_OK, nothing written.
    int delta_save(pathname* base_in, unzipping_channel* vers_in, zipping_channel* to) override;
    // ---- signatures and inventory ----
    // 1 when the file may serve as a signature file: not temporary, shared
    // or substituted, and below none of the system paths.
    int is_allowed_signature();
    // Records the file in the package's inventory (when it has one):
    // `size` bytes, or the source file's size when negative.  A signature
    // file that may not be one is reported as skipped; a signature file in
    // a package without an inventory sets the package's signature warning.
    void handle_signature(long size);
    // handle_signature(-1) unless this object already reported itself.
    void report_inventory() override;
    // What the last failed reconstruction said (empty when none failed).
    const std::string& get_delta_error() const { return _delta_error; }
    // 0 good or not a delta, 1 destination missing, 2 no CRC, 3 CRC differs.
    int check_base_file_crc();
    // PHASE_EXECUTE: the base file of a delta is the one the delta was made
    // against (check_base_file_crc; messages 434 and 430 as check_add
    // gives them).  Every other phase, and a file that is no delta: RC_OK.
    int check_before_changes(int phase) override;

    // ---- accessors ----
    bool get_installed_crc(uint32_t& crc) const override;
    bool get_staged_crc(uint32_t& crc) const override;
    int get_error() const { return _error; }
    int get_translate() const { return _translate; }
    void set_translate(int v) { _translate = v; }
    const ustring& get_file_version() const { return _file_version; }
    int get_do_not_delta() const { return _do_not_delta; }
    void set_do_not_delta(int v) { _do_not_delta = v; }
    pathname& get_restart_file() { return _restart_file; }
    void set_restart_file(const pathname& p) {
        if (&p != &_restart_file)
            _restart_file = p;
    }
    int get_restart_flag() const { return _restart_flag; }
    void set_restart_flag(int v) { _restart_flag = v; }
    zip_entry* get_restart_entry() const { return _restart_entry; }
    // Stores the pointer; the header is neither copied nor owned.
    void set_restart_entry(zip_entry* entry);

  protected:
    // The own fields, one line each (objects/field_table.h), in the order of
    // the binary form after the record's; fields that are not stored last.
    static const auto& file_fields();

  private:
    // Own fields to their defaults; the base record is left as it is.
    void init_own_fields();
    // Ends a reconstruction: after `rebuilt` the moved base and the delta
    // are deleted; otherwise the delta is, and a base moved to its "bf"
    // name goes back to the destination.
    void release_delta_files(bool rebuilt);
    // Field 305: a present header is kept (owned, shared with copies), a
    // present null clears it, an absent field leaves it.
    void decode_restart_entry(decoder& d, int number);
    // Takes _restart_file, _restart_flag and _restart_entry of `other`.
    void take_restart_state(const cm_file& other);
    // Keeps `entry` (owned from now on, shared with copies) as the restart
    // entry header.
    void own_restart_entry(std::shared_ptr<zip_entry> entry);
    // The phases of add.
    int add_execute();
    int add_prepare(cm_file& copy);
    int add_commit(cm_file& copy);
    int add_after_reboot(cm_file& copy);
    int add_commit_end();
    int add_backup();
    // Step of add: creates the parent of _destination (message 25 on
    // failure).  1 or 0.
    int create_parent_dirs();
    // The restart save after a resumable input error: RC_NETWORK_ERROR, or
    // RC_FAILED when the restart file cannot be written.
    int save_restart_data(unzipping_channel* reader);
    // Whether the container that holds the object is named "commit" or
    // "verify".
    bool in_commit_or_verify_container() const;
    // _source with the package's variables substituted.
    pathname source_path() const;
    // Message 356 when the writer says the archive would pass 2 GB, 282
    // (the source) otherwise.
    void log_writer_failure(zipping_channel* to, const pathname& source) const;

    // Defaults, numbers, keys and copy rules: file_fields() below.
    int _error;
    pathname _restart_file;
    int _restart_flag;
    zip_entry* _restart_entry;  // not owned unless _restart_entry_owner holds it
    ustring _file_version;
    // What the last is_identical found different (not part of the record:
    // it is neither stored nor copied).
    ustring _difference;
    int _translate;
    int _do_not_delta;
    std::shared_ptr<zip_entry> _restart_entry_owner;
    // Not part of the record: neither stored nor copied.
    std::string _delta_error;
    // The last add_execute wrote the destination and checked its content
    // against the package's CRC-32, which _crc then holds.  Neither stored nor
    // copied.
    bool _installed_crc_known = false;
    // check_add(PHASE_EXECUTE) left the look for locks at the destination
    // to add_execute, which leaves it to the worker that writes the file:
    // that look is a lookup in the directory the workers are writing, and
    // the reading thread would wait for them in it.
    bool _lock_probe_left = false;
    bool _staged_crc_known = false;  // the same for the staged copy (prepare)
    // add_execute opens the destination only as a new file and, when
    // something is there, returns staging_path_taken at once (the entry is
    // left to the caller); written behind, the work finds it taken and its
    // finish settles it (stage_at_settled_path).  Set on the working copy
    // that stages the object; neither stored nor copied.
    bool _exclusive_output = false;
    // handle_signature handed this object to the inventory (a record or a
    // skipped destination).  Neither stored nor copied.
    bool _inventory_reported = false;
};

inline const auto& cm_file::file_fields() {
    using self = cm_file;
    using namespace field_table;
    constexpr auto copied = copy_rule::copied;
    constexpr auto keeps = decode_rule::keeps;
    constexpr auto none = decode_rule::keeps;  // not stored
    // clang-format off
    static const auto table = std::make_tuple(
        //    member                          number  kind           decode              text key     key kind       default  copy
        entry(FSD_FIELD(_restart_file),         303, wire::string,  decode_rule::empties, nullptr,    text::none,    {},      copy_rule::instance),
        entry(FSD_FIELD(_restart_flag),         304, wire::boolean, keeps,                nullptr,    text::none,    0,       copied),
        // Decoded by decode_restart_entry; the header is shared with copies.
        entry(FSD_FIELD(_restart_entry),        305, wire::object,  keeps,                nullptr,    text::none,    nullptr, copied),
        entry(FSD_FIELD(_file_version),         306, wire::string,  keeps,                nullptr,    text::none,    {},      copied),
        entry(FSD_FIELD(_translate),            307, wire::boolean, keeps,                "translate", text::boolean, 0,       copied),
        entry(FSD_FIELD(_error),                  0, wire::none,    none,                 nullptr,    text::none,    0,       copied),
        entry(FSD_FIELD(_do_not_delta),           0, wire::none,    none,                 nullptr,    text::none,    0,       copied),
        // Keeps _restart_entry alive when the object owns it.
        entry(FSD_FIELD(_restart_entry_owner),    0, wire::none,    none,                 nullptr,    text::none,    {},      copied));
    // clang-format on
    return table;
}
