// cm_package: the package that owns and drives the objects, and the run
// state they share.
#pragma once

#include <memory>
#include <vector>

#include "engine/run/cm_command.h"
#include "engine/run/message.h"
#include "engine/run/variable_list.h"
#include "engine/strings/pathname.h"

class input_channel;
class kmv_inv_data;
class unzipping_channel;
class write_behind;

class cm_package {
  public:
    cm_package();
    ~cm_package();
    cm_package(const cm_package&) = delete;
    cm_package& operator=(const cm_package&) = delete;

    spmessage& get_messages() { return _messages; }
    const spmessage& get_messages() const { return _messages; }
    variable_list& get_variables() { return _variables; }
    const variable_list& get_variables() const { return _variables; }

    const ustring& get_name() const { return _name; }
    void set_name(const ustring& name) { _name = name; }
    const ustring& get_version() const { return _version; }
    void set_version(const ustring& version) { _version = version; }
    // "prepare" while the package is being built on the preparation host.
    const ustring& get_operation_name() const { return _operation; }
    void set_operation_name(const ustring& name) { _operation = name; }

    // The raw package stream (owned by the package).  A replaced stream is
    // kept alive with the package, like replaced readers, because readers
    // built over it still refer to it; the front end gives the package a
    // new reader over the new stream.
    input_channel* get_raw_stream() const { return _raw.get(); }
    void set_raw_stream(std::unique_ptr<input_channel> raw);
    // The current archive reader.  The package owns every reader it was
    // given and keeps replaced ones alive until it is destroyed, because
    // objects may still hold pointers to their entry headers.
    unzipping_channel* get_reader() const { return _reader; }
    void set_reader(std::unique_ptr<unzipping_channel> reader);

    // Run state.
    int get_connected() const { return _connected; }
    void set_connected(int v) { _connected = v; }
    int get_skipping() const { return _skipping; }
    void set_skipping(int v) { _skipping = v; }
    long get_current_offset() const { return _current_offset; }
    void set_current_offset(long v) { _current_offset = v; }
    // The three lock-deferral flags: when any is set, a destination that
    // cannot be opened is taken as locked and left to later handling.
    int get_lock_deferral(int i) const { return _lock_deferral[i]; }
    void set_lock_deferral(int i, int v) { _lock_deferral[i] = v; }
    bool any_lock_deferral() const {
        return _lock_deferral[0] != 0 || _lock_deferral[1] != 0 || _lock_deferral[2] != 0;
    }
    int get_is_delta() const { return _is_delta; }
    void set_is_delta(int v) { _is_delta = v; }
    int get_signatures() const { return _signatures; }
    void set_signatures(int v) { _signatures = v; }
    cm_package* get_base_package() const { return _base; }
    void set_base_package(cm_package* base) { _base = base; }
    int get_base_built() const { return _base_built; }
    void set_base_built(int v) { _base_built = v; }
    // An object's entry may deliver no more bytes than the object declares
    // (its size field): on by default.  Objects built by hand that declare
    // no size need it off.
    int get_bounded_entries() const { return _bounded_entries; }
    void set_bounded_entries(int v) { _bounded_entries = v; }
    int get_cen_mark() const { return _cen_mark; }
    void set_cen_mark(int v) { _cen_mark = v; }
    // The inventory collector while a build wants one (not owned), or
    // null; signature files found without one set the signature warning.
    kmv_inv_data* get_inventory() const { return _inventory; }
    void set_inventory(kmv_inv_data* inventory) { _inventory = inventory; }
    // The workers that may finish this run's operations while the driver
    // reads on (not owned); null when every operation finishes in its
    // command.  The driver sets it for each command it lets leave its work
    // to them, and clears it after that command.
    write_behind* get_write_behind() const { return _write_behind; }
    void set_write_behind(write_behind* w) { _write_behind = w; }
    int get_signature_warning() const { return _signature_warning; }
    void set_signature_warning(int v) { _signature_warning = v; }

    // The package's command tree: its top-level commands, owned by the
    // package (cm_command.h).  add_command appends `c`, attaches it (and
    // all it holds) to this package with set_package, and returns it.
    cm_command* add_command(std::unique_ptr<cm_command> c);
    command_list& get_commands() { return _commands; }
    const command_list& get_commands() const { return _commands; }
    // The first command of the whole tree, in pre-order (each top-level
    // command, then what it holds), whose get_name() equals `name`: `exact`
    // 1 compares exactly, 0 ignores ASCII case.  Root directory commands of
    // containers are prototypes and not searched.  Null when none.
    cm_command* find(const ustring& name, int exact) const;

    // Destinations that the package itself adds or removes, filled by the
    // containers' prepare_remove_extraneous_vector (empty until then).
    std::vector<pathname>& get_remove_extraneous_vector() { return _remove_extraneous; }

    // The CRC-32 that the package archive's central directory records for
    // the entry `name`; set `found` to 0 when there is none.  The archive is
    // the file named by set_archive_path.
    unsigned long get_crc_from_CEN(const ustring& name, int* found = nullptr);
    const pathname& get_archive_path() const { return _archive_path; }
    void set_archive_path(const pathname& p) { _archive_path = p; }

  private:
    spmessage _messages;
    variable_list _variables;
    ustring _name, _version, _operation;
    std::unique_ptr<input_channel> _raw;
    std::vector<std::unique_ptr<input_channel>> _retired_raw;
    unzipping_channel* _reader = nullptr;
    std::vector<std::unique_ptr<unzipping_channel>> _readers;
    int _connected = 0;
    int _skipping = 0;
    long _current_offset = 0;
    int _lock_deferral[3] = {0, 0, 0};
    int _is_delta = 0;
    int _signatures = 0;
    cm_package* _base = nullptr;
    int _base_built = 0;
    int _cen_mark = 0;
    int _bounded_entries = 1;
    kmv_inv_data* _inventory = nullptr;
    int _signature_warning = 0;
    write_behind* _write_behind = nullptr;
    std::vector<pathname> _remove_extraneous;
    pathname _archive_path;
    // Destroyed first (declared last): commands and their objects may refer
    // to the package's readers.
    command_list _commands;
};
