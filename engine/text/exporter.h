// exporter: writes a package's commands and objects as a text definition
// (engine/text/text_syntax.h), the form the importer reads back.
//
// Layout: a header (format version, package name and version, whether the
// source side is written, the variables section), then one section per
// top-level command, separated by blank lines.  Sections are indented by
// two blanks per level; booleans are written y / n, integers in decimal,
// strings and paths quoted (text_syntax::quote), so any path can be written
// and reads back exactly.  The same commands always give the same text.
#pragma once

#include <string>
#include <vector>

#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"

class cm_package;
class variable_list;

class exporter {
  public:
    // `has_source` 0 writes only the destination side of the objects.
    explicit exporter(int has_source = 1) : _has_source(has_source) {}

    // The header; `variables` may be null.
    void write_header(const ustring& name, const ustring& version, const variable_list* variables);

    // Non-zero when the section being written carries the source side:
    // the definition does, and it is not a removal section (or inside one).
    int has_source() const;
    // Keyword of the section being written ("" at the top level).
    const ustring& section_name() const;
    // Keyword of the section that encloses it ("" when none).
    const ustring& enclosing_section_name() const;

    void begin_section(const char* keyword);
    // Closes the innermost section; nothing when none is open.
    void end_section();
    // Opens a section while alive.
    class section_scope {
      public:
        section_scope(exporter& out, const char* keyword) : _out(out) {
            _out.begin_section(keyword);
        }
        ~section_scope() { _out.end_section(); }
        section_scope(const section_scope&) = delete;
        section_scope& operator=(const section_scope&) = delete;

      private:
        exporter& _out;
    };

    void write_boolean(const char* key, int value);
    void write_integer(const char* key, long value);
    void write_string(const char* key, const ustring& value);
    void write_path(const char* key, const pathname& value);

    // The header and every top-level command (a container of
    // corequisite_container_kind inside a "corequisite_files" section).
    // 1, or 0 when a command could not be written (the text then lacks it).
    int export_package(cm_package& package);

    const std::string& text() const { return _text; }

  private:
    struct open_section {
        ustring keyword;
        bool removal;
    };
    void line(const std::string& s);
    void entry(const char* key, const std::string& value);

    int _has_source;
    std::vector<open_section> _open;
    std::string _text;
};
