/*
 * Builds the text by appending lines to _text, with the stack _open tracking the sections that are
 * open. The depth of that stack sets the indentation, and its top entry answers has_source and
 * section_name for the commands while they write themselves. export_package writes the header
 * first and then lets each top-level command export itself, so keys land in whichever section is
 * open at that moment.
 */
#include "engine/text/exporter.h"

#include "engine/run/cm_command.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/variable_list.h"
#include "engine/text/importer.h"
#include "engine/text/section_keywords.h"
#include "engine/text/text_syntax.h"

namespace {

const ustring& empty_text() {
    static const ustring empty;
    return empty;
}

}  // namespace

// The indent follows from the open sections: with two open, a line starts with four blanks.
void exporter::line(const std::string& s) {
    _text.append(2 * _open.size(), ' ');
    _text += s;
    _text += '\n';
}

void exporter::entry(const char* key, const std::string& value) {
    line(text_syntax::key_text(ustring(key)) + " = " + value);
}

void exporter::write_header(const ustring& name, const ustring& version,
                            const variable_list* variables) {
    _text += "# fsdeploy package definition\n";
    entry("format_version", text_syntax::quote(ustring(text_format_version)));
    entry("package", text_syntax::quote(name));
    entry("version", text_syntax::quote(version));
    entry("source_side", _has_source != 0 ? "y" : "n");
    if (variables != nullptr && variables->count() != 0) {
        line("variables");
        // Pushed directly, only to indent the entries: begin_section would also put a blank line
        // before the section.
        _open.push_back({ustring("variables"), false});
        for (const auto& [n, v] : variables->all())
            line(text_syntax::key_text(n) + " = " + text_syntax::quote(v));
        _open.pop_back();
        line("end");
    }
}

int exporter::has_source() const {
    return _has_source != 0 && (_open.empty() || !_open.back().removal) ? 1 : 0;
}

const ustring& exporter::section_name() const {
    return _open.empty() ? empty_text() : _open.back().keyword;
}

const ustring& exporter::enclosing_section_name() const {
    return _open.size() >= 2 ? _open[_open.size() - 2].keyword : empty_text();
}

// The keyword is written before the push and "end" after the pop, so both stand at the indent of
// the enclosing section.
void exporter::begin_section(const char* keyword) {
    if (_open.empty())
        _text += '\n';
    line(keyword);
    const ustring k(keyword);
    // Removal is inherited: an "add_file" inside a "remove_directory" still counts as removal, so
    // has_source answers 0 there.
    const bool removal = (!_open.empty() && _open.back().removal) || is_removal_section(k);
    _open.push_back({k, removal});
}

void exporter::end_section() {
    if (_open.empty())
        return;
    _open.pop_back();
    line("end");
}

void exporter::write_boolean(const char* key, int value) {
    entry(key, value != 0 ? "y" : "n");
}

void exporter::write_integer(const char* key, long value) {
    entry(key, std::to_string(value));
}

void exporter::write_string(const char* key, const ustring& value) {
    entry(key, text_syntax::quote(value));
}

void exporter::write_path(const char* key, const pathname& value) {
    entry(key, text_syntax::quote(value));
}

int exporter::export_package(cm_package& package) {
    write_header(package.get_name(), package.get_version(), &package.get_variables());
    int result = 1;
    for (cm_command* c = package.get_commands().first(); c != nullptr; c = c->get_next()) {
        auto* composite = dynamic_cast<cm_composite_command*>(c);
        if (composite != nullptr && composite->get_kind() == corequisite_container_kind) {
            // The scope's destructor writes the matching "end" before the loop goes on to the next
            // command.
            section_scope scope(*this, corequisite_section);
            if (c->export_(*this) == 0)
                result = 0;
        } else if (c->export_(*this) == 0) {
            // A failed command only changes the answer; the commands after it are still written.
            result = 0;
        }
    }
    return result;
}
