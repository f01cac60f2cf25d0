// codable and cm_object: the engine's base classes of serialisable classes
// and of package objects.  The virtual slots are declared in the order the
// plug-in relies on; the defaults below are the engine's "inherited" bodies.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/files/run_roots.h"
#include "engine/strings/ustring.h"

class encoder;
class decoder;
class importer;
class exporter;
class cm_package;
class cm_object;
class cm_command;
class unzipping_channel;
class zipping_channel;
class pathname;

class codable {
  public:
    codable() = default;
    codable(const codable&) = default;
    codable& operator=(const codable&) = default;

    virtual long hash_code() const;
    // A new object of the same class, owned by the caller.  Null when the
    // class cannot be cloned.
    virtual codable* clone() const { return nullptr; }
    virtual bool operator==(const codable& other) const { return this == &other; }
    virtual ~codable() = default;
    // The class identifier used by the factories; null for classes that are
    // not registered.
    virtual const char* codable_name() const { return nullptr; }
    // Reads the object's fields; returns the object itself (null on failure).
    virtual codable* decode_object(decoder& d, long version);
    virtual void encode_object(encoder& e) const;
    // Text definition form: 1 (or a status) on success, 0 on failure.
    virtual int import(importer& in);
    virtual int export_(exporter& out);
    virtual long codable_version() const { return 1; }
};

// Engine part of every package object.
class cm_object : public codable {
  public:
    cm_object() = default;
    cm_object(const cm_object&) = default;
    cm_object& operator=(const cm_object&) = default;

    // Engine fields first (numbers 1 to 4), then nothing else.
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    int import(importer& in) override;
    int export_(exporter& out) override;

    virtual void set_data_source(const ustring& data_root, int apply_attributes);
    virtual long get_size() { return 0; }
    virtual int add(int phase);
    virtual int remove(int phase);
    virtual int check_add(int phase);
    virtual int check_remove(int phase);
    virtual int can_read() { return 0; }
    virtual int is_existing(int phase);
    virtual int is_identical(int phase);
    virtual int is_newer() { return 0; }
    virtual long load_modification_time() const { return 0; }
    virtual int get_undo_replace_if_newer() { return 1; }
    // Undo snapshot of what is on disk; caller owns; null for none.
    virtual cm_object* get_object() { return nullptr; }
    virtual int save(unzipping_channel* from, zipping_channel* to);
    virtual int delta_save(pathname* base, unzipping_channel* from, zipping_channel* to);
    virtual int save(zipping_channel* to);
    virtual int load() { return _result; }
    virtual int skip_data() { return 0; }
    virtual ustring get_name() { return ustring(); }
    virtual ustring get_log(int detail);
    virtual int get_ref_count() { return _shared_counter; }
    virtual void set_ref_count(int count) { _shared_counter = count; }
    virtual void set_package(cm_package* package) { _package = package; }
    // The container command that holds the object (not owned); the engine's
    // object commands pass theirs on.  Nothing is kept here.
    virtual void set_container(cm_command* container) { (void)container; }
    virtual int is_during_a_restart() { return 0; }
    // Every path the object carries that a run would act on, each with its
    // role (destination, remote source, restart file, ...), so that a run
    // can check them all against its roots before it changes anything.
    virtual void get_carried_paths(std::vector<carried_path>& out) const { (void)out; }
    // The bytes the object's data takes once installed, as its definition
    // declares them (0 for none).
    virtual long long get_declared_size() const { return 0; }
    // What the last is_identical that answered 0 found different, in a few
    // words for people ("size 12 bytes, the package has 10"); empty when
    // it did not say.
    virtual ustring get_difference() const { return ustring(); }
    // The CRC-32 of what the last direct add of the object wrote to its
    // destination, when that add checked the written content against it:
    // true with `crc` set.  False
    // when it wrote nothing, checked nothing or has no content of its own;
    // a caller then reads the destination.
    virtual bool get_installed_crc(uint32_t& crc) const {
        (void)crc;
        return false;
    }
    // The same for the staged copy the last PHASE_PREPARE add of the object
    // wrote into the service area and checked.
    virtual bool get_staged_crc(uint32_t& crc) const {
        (void)crc;
        return false;
    }
    // What the object needs of the target before any object of a direct
    // run changes anything (`phase` PHASE_EXECUTE): answered from the
    // target as it stands, without touching it, so it never depends on an
    // earlier object of the run having been installed.  A refusal adds its
    // message and returns the check's result code; 0 (RC_OK) by default.
    virtual int check_before_changes(int phase) {
        (void)phase;
        return 0;
    }
    // Build side: reports the object to the package's inventory collector
    // (cm_package::get_inventory), once however often it is asked, for an
    // object whose load did not (a file that a directory's expansion made
    // loads only its attributes).  Nothing for objects outside the
    // inventory, and nothing by default.
    virtual void report_inventory() {}
    // Sets one setting of the object's definition, named by its text
    // definition key ("destination", "source", "descend_dirs",
    // "compute_crc", ...), from its text: booleans "y" or "n", numbers in
    // decimal, paths and strings as they stand.  1 when the object has the
    // key and the text is of the key's kind; else 0 and nothing changes.
    // A front end defines objects this way without knowing their classes.
    virtual int set_definition(const ustring& key, const ustring& text) {
        (void)key;
        (void)text;
        return 0;
    }

    cm_package* get_package() const { return _package; }
    int get_shared() const { return _shared; }
    void set_shared(int shared) { _shared = shared; }
    int get_detail() const { return _detail; }
    void set_detail(int detail) { _detail = detail; }
    int get_result() const { return _result; }
    void set_result(int result) { _result = result; }

  protected:
    int _shared = 0;
    int _shared_counter = 0;
    int _detail = 0;
    cm_package* _package = nullptr;
    int _result = 0;
};
