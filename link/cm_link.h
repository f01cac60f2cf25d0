// cm_link: the package object for one link at `_destination` that leads to
// `_source`.
//
// Two flags choose the mode:
//   _follow_links 0, _hard_link 0   symbolic link: the package carries only the
//                                   definition; installing makes a symbolic
//                                   link whose text is _source (any text: a
//                                   relative, absolute or dangling target)
//   _follow_links 0, _hard_link 1   hard link: installing gives the existing
//                                   file _source (variables substituted; a
//                                   relative path is taken from the link's
//                                   directory) a second name at _destination
//   _follow_links 1, _hard_link 0   followed link: what the link found at
//                                   _follow_links_source on the preparation
//                                   host leads to is packaged and installed as
//                                   a regular file, with every behaviour of
//                                   cm_file (the operations copy
//                                   _follow_links_source into _source first,
//                                   and the copy stays)
//   both set                        invalid: installing, checking and loading
//                                   refuse with message 178 and RC_FAILED
//
// Symbolic and hard links never use the service area: they are made
// directly in the phases that act on the destination (PHASE_EXECUTE,
// PHASE_COMMIT and the reboot phases), so a transactional install makes
// them in its commit, after the files staged before them are in place.
// Whatever stands at the link's path is replaced as a name, never written
// through: an existing symbolic link is removed (not what it points at) and
// the new link made in its place.  Every call goes through the env seam, so
// a confined run resolves the link's parent beneath its root and refuses a
// path that a link planted earlier leads out of it.
//
// Where the members are defined:
//   link/cm_link.cpp          class, constructors, copies, accessors, make_CmLink
//   link/cm_link_add.cpp      check_add, add, check_remove, remove, is_existing,
//                             can_read, load, setup_follow_links_source
//   link/cm_link_verify.cpp   packaging, skip_data, is_identical, is_newer,
//                             get_object, get_name
//   link/cm_link_codec.cpp    encode_object / decode_object (fields 101 to 103)
//   link/cm_link_text.cpp     import / export_ (the text definition form)
#pragma once

#include <vector>

#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"
#include "file/cm_file.h"

class trace_scope;

class cm_link : public cm_file {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmLink";

    enum class mode { symbolic, hard, followed, invalid };

    cm_link();
    // Target (the link's _source) first, the link's path second: the
    // reverse of the order of the file constructors.
    cm_link(const pathname& source, const pathname& destination);
    cm_link(const ustring& source, const ustring& destination);
    // The engine part, the record, the file fields (without the restart
    // file) and the link fields; the service path stays empty.
    cm_link(const cm_link& other);
    // The engine part and the record of `other`; file and link fields at
    // their defaults.
    explicit cm_link(const file_system_object& other);
    // Nothing on self-assignment; otherwise as the copy constructor.
    cm_link& operator=(const cm_link& other);

    // _follow_links and _hard_link to 0.
    void init();
    // The three link fields of `other` (nothing when it is this object).
    void copy_from(const cm_link& other);
    static cm_link* build();

    // ---- engine object slots, in slot order ----
    cm_link* clone() const override;
    // Equal definitions (operator== below) when `other` is a link.
    bool operator==(const codable& other) const override;
    ~cm_link() override;
    const char* codable_name() const override { return cod_name; }
    // A hard link's source is a path on the target, like a destination: it
    // is read again with the decoder's string processing on (variables
    // substituted), while other sources come back as stored.
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;
    // Text form (link/cm_link_text.cpp): "source_file" into _source (a
    // whole path), "destination" below the enclosing directory's (whole at
    // the top level and inside "corequisite_files"), "follow_links",
    // "hard_link", "translate".  Message 99 (status 0x50000) when the
    // destination is missing, or the source, which the source side and a
    // hard link need.  The record's keys are neither read nor written.
    int import(importer& in) override;
    int export_(exporter& out) override;
    long codable_version() const override { return 1; }
    int add(int phase) override;
    // `none` in every phase: a link may name, or be made from, a file
    // written just before it, so what earlier commands left to the
    // workers is finished first.
    write_behind_object::mode write_behind_mode(int phase, size_t& key) override {
        (void)phase;
        (void)key;
        return write_behind_object::none;
    }
    int remove(int phase) override;
    int check_add(int phase) override;
    int check_remove(int phase) override;
    int can_read() override;
    int is_existing(int phase) override;
    int is_identical(int phase) override;
    // What the last is_identical found different: for a symbolic or hard
    // link in words of its own ("the link holds ...", "a regular file
    // stands ...", "not the same file as ..."), for a followed link the
    // file's.
    ustring get_difference() const override;
    int is_newer() override;
    // Undo snapshot (caller owns): a followed link that packages the file
    // now at the destination; the symbolic link on disk with the text it
    // holds; the hard link on disk with its attributes; null for a
    // symbolic or hard link that is not on disk.
    cm_object* get_object() override;
    using cm_file::save;
    int save(unzipping_channel* from, zipping_channel* to) override;
    int delta_save(pathname* base_in, unzipping_channel* vers_in, zipping_channel* to) override;
    int save(zipping_channel* to) override;
    // Build side.  A followed link finds its followed source when it has
    // none (setup_follow_links_source), takes it as its source and loads
    // the attributes of that file: RC_OK, or RC_FAILED (message 180, or 20
    // when the link leads to no file).  Other links load nothing.
    int load() override;
    // Only a followed link has an entry in the package stream.  A link with
    // both flags set wrote none (save writes nothing for it), so it skips
    // nothing either.
    int skip_data() override;
    // "symblink " (symbolic, hard or invalid) or "file " (followed),
    // followed by the service path while the package prepares and the
    // object has one, by the destination otherwise.
    ustring get_name() override;
    ustring get_log(int detail) override;
    // The destination; a hard link's source too (it must lie beneath a
    // target); a followed link carries what a file carries.  The text of
    // a symbolic link is no path the run acts on.
    void get_carried_paths(std::vector<carried_path>& out) const override;
    // "follow_links", "hard_link", "source_file" (the target), then the
    // keys of files.
    int set_definition(const ustring& key, const ustring& text) override;

    // Reads the link at _source (followed-link mode only) and takes what
    // it leads to into _follow_links_source: its text, taken from the
    // link's directory when relative.  1, or 0 (message 180 when _source
    // is no symbolic link).
    int setup_follow_links_source();

    // Definitions compare equal when destination, source and both flags
    // do; _follow_links_source and the attributes do not count.
    bool operator==(const cm_link& other) const;

    mode get_mode() const;
    void set_follow_links(int v) { _follow_links = v; }
    int get_follow_links() const { return _follow_links; }
    void set_hard_link(int v) { _hard_link = v; }
    int get_hard_link() const { return _hard_link; }
    void set_follow_links_source(const pathname& p) {
        if (&p != &_follow_links_source)
            _follow_links_source = p;
    }
    pathname get_follow_links_source() const { return _follow_links_source; }

  protected:
    // The own fields, one line each (objects/field_table.h), in the order
    // of the binary form after the file's.
    static const auto& link_fields();

  private:
    // Warning trace, message 178: the answer to both flags set.
    void refuse_invalid(const trace_scope& trace_scope_) const;
    // Followed-link mode: _follow_links_source becomes the path file
    // operations read.
    void take_follow_links_source();
    // A hard link's file: _source with the package's variables substituted,
    // taken from the link's directory when relative.
    pathname hard_link_source() const;
    // Whatever stands at _destination is of this link's own kind, so that
    // installing may replace it: a symbolic link for a symbolic link, a
    // regular file (one name of a file) for a hard link.
    bool own_kind_at_destination() const;
    // Removes the link at _destination so that the path is free (a free
    // path is already); never anything but a link of the object's kind.
    // 1 or 0 (errno kept in `err`).
    int free_link_path(int& err) const;
    // Creates the missing parents of _destination when _create_dirs is set
    // (message 25 on failure).  1 or 0.
    int create_link_parents();
    // Creates the link itself.  1 or 0 (errno in `err`).
    int create_link(int& err) const;
    // Removes empty parents of a removed link when _remove_empty_dirs is set.
    void remove_link_parents() const;
    // What stands at _destination instead of the link, in words, for
    // get_difference; "missing" when nothing does.
    ustring describe_destination() const;

    // Defaults, numbers, keys and copy rules: link_fields() below.
    int _follow_links;
    pathname _follow_links_source;
    int _hard_link;
    // What the last is_identical of a symbolic or hard link found (not part
    // of the record: neither stored nor copied), and whether it is the
    // answer of get_difference (else the file's is).
    ustring _link_difference;
    bool _link_difference_set = false;
};

inline const auto& cm_link::link_fields() {
    using self = cm_link;
    using namespace field_table;
    constexpr auto copied = copy_rule::copied;
    constexpr auto keeps = decode_rule::keeps;
    // clang-format off
    static const auto table = std::make_tuple(
        //    member                          number  kind           decode                text key        key kind       default  copy
        entry(FSD_FIELD(_follow_links),         101, wire::boolean, keeps,                "follow_links", text::boolean, 0,       copied),
        entry(FSD_FIELD(_follow_links_source),  102, wire::string,  decode_rule::empties, nullptr,        text::none,    {},      copied),
        entry(FSD_FIELD(_hard_link),            103, wire::boolean, keeps,                "hard_link",    text::boolean, 0,       copied));
    // clang-format on
    return table;
}

// Factory of "com.varnok.dq.cmObjects.CmLink": a new default link, owned by
// the caller.
FSD_EXPORT codable* make_CmLink();
