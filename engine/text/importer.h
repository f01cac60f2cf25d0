// importer: reads a text definition (engine/text/text_syntax.h) into a
// package's commands and objects.
//
// The definition is parsed whole when the importer is built; then each
// command and object reads the keys of the section it stands for through
// read_boolean / read_integer / read_string / read_path, while the importer
// knows which section is being read, which one encloses it and which
// container (cm_object_container) the section belongs to.
//
// Header (top-level entries, before or between the sections):
//   format_version = "5.0"    the definition's format version (default the
//                             current one, text_format_version)
//   package = "NAME"          the package's name
//   version = "VERSION"       the package's version
//   source_side = y           whether the definition carries the source side
//                             of the objects (the keys needed to build them);
//                             default y
//   variables ... end         a section of NAME = VALUE entries
// Every other top-level section is a command, created through the factory
// registry from its keyword (engine/text/section_keywords.h).
//
// Reads: a present key stores its value in the target and answers 1; an
// absent key leaves the target as it was given and answers 0.  A value of
// the wrong kind (a boolean that is not y / n / yes / no / 1 / 0, a number
// that is not a 32-bit decimal or 0x hexadecimal) adds message 601 naming
// the line and the key, sets the status and counts as absent.
//
// Faults: the status word (0 when the definition is sound) and the message
// list.  The importer itself sets import_status_syntax: a syntax error
// (message 600 with the line and what is wrong: parsing stops there), an
// unknown section keyword (603), a key that nothing in its section reads
// (602) unless the definition has no source side (then keys of the source
// side are skipped by rule).  The objects set theirs (99, 476, 479 with
// their own status values).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/run/message.h"
#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"
#include "engine/text/text_syntax.h"

class cm_command;
class cm_object_container;
class cm_package;

inline constexpr const char* text_format_version = "5.0";
inline constexpr uint32_t import_status_syntax = 0x10000;

class importer {
  public:
    // Parses `text`; `has_source` is what the definition says when its
    // header does not say it.
    explicit importer(std::string_view text, int has_source = 1);
    ~importer();
    importer(const importer&) = delete;
    importer& operator=(const importer&) = delete;

    // False when the definition could not be parsed (message 600).
    bool parsed() const { return _parsed; }

    // ---- header ----
    const ustring& format_version() const { return _format_version; }
    const ustring& package_name() const { return _package_name; }
    const ustring& package_version() const { return _package_version; }
    // In the order of the definition.
    const std::vector<std::pair<ustring, ustring>>& variables() const { return _variables; }

    // ---- what is being read ----
    // Whether the definition as a whole carries the source side (its
    // header's "source_side", else what the constructor was given).
    int source_side() const { return _has_source; }
    // Non-zero when the section being read carries the source side: the
    // definition does, and the section is not a removal section
    // ("remove_directory", "remove_file", "remove_link", or inside one),
    // which names only what to remove.
    int has_source() const;
    // Keyword of the section being read ("" at the top level).
    const ustring& section_name() const;
    // Keyword of the section that encloses it ("" when none).
    const ustring& enclosing_section_name() const;
    // The container whose section encloses the object being read; null at
    // the top level.
    cm_object_container* current_container() const;
    // The line of the key read last in the section being read; the line
    // that opened the section when that key was absent or none was read.
    long line_number() const { return _line; }

    // ---- faults ----
    uint32_t get_status() const { return _status; }
    void set_status(uint32_t status) { _status = status; }
    spmessage& messages() { return _messages; }
    const spmessage& messages() const { return _messages; }
    // Parsed and nothing was reported.
    bool ok() const { return _parsed && _status == 0; }

    // ---- keys of the section being read ----
    int read_boolean(const char* key, int& value);
    int read_integer(const char* key, long& value);
    int read_string(const char* key, ustring& value);
    int read_path(const char* key, pathname& value);
    // Marks a key that is read by no one on purpose (a spelling the
    // format version leaves out) as used; 1 when it was present.
    int ignore_key(const char* key);

    // ---- sources ----
    // Relative sources are taken from `base` (the definition's directory).
    void set_source_base(const pathname& base) { _source_base = base; }
    // Makes a relative `source` absolute against the source base, when
    // there is one; absolute and empty paths stay as they are.
    void resolve_source(pathname& source) const;

    // ---- driving ----
    // Child sections of the section being read.
    size_t child_count() const;
    // Imports child section `i` into a new command of its keyword's class;
    // null (message 603) when the keyword names no command or the class
    // cannot be created.
    std::unique_ptr<cm_command> import_child(size_t i);
    // Makes `container` the current container while alive.
    class container_scope {
      public:
        container_scope(importer& in, cm_object_container* container);
        ~container_scope();
        container_scope(const container_scope&) = delete;
        container_scope& operator=(const container_scope&) = delete;

      private:
        importer& _in;
    };

    // The whole definition into `package`: its name, version and
    // variables, and one top-level command per top-level section (attached
    // to the package).  1 when ok() afterwards, else 0.
    int import_package(cm_package& package);

  private:
    struct frame {
        text_syntax::section* section;
        bool removal;
        long saved_line;
    };
    const text_syntax::entry* take(const char* key);
    void report_unused(const text_syntax::section& s);
    void read_header();
    void report(int number, std::vector<std::string> args, uint32_t status);

    bool _parsed = false;
    int _has_source = 1;
    text_syntax::section _top;
    std::vector<frame> _frames;
    std::vector<cm_object_container*> _containers;
    ustring _format_version;
    ustring _package_name;
    ustring _package_version;
    std::vector<std::pair<ustring, ustring>> _variables;
    pathname _source_base;
    uint32_t _status = 0;
    spmessage _messages;
    long _line = 0;
};
