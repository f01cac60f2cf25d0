/*
 * Turns the parsed section tree into commands. The constructor parses the text, pushes a frame for
 * the top section and reads the header; import_package then goes through the top-level sections.
 * For each one import_child creates the command, pushes a frame and calls the command's import,
 * which reads its keys through the read_ methods and may call import_child again for nested
 * sections. The read_ methods always look in the innermost frame. Entries that are read get
 * marked, so those left over can be reported once the section is done.
 */
#include "engine/text/importer.h"

#include <climits>
#include <cstdint>
#include <string>

#include "engine/codec/factory.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"
#include "engine/text/section_keywords.h"

namespace {

const ustring& empty_text() {
    static const ustring empty;
    return empty;
}

// The section's name in messages.
std::string shown(const ustring& keyword) {
    return keyword.is_empty() ? std::string("(top level)") : keyword.to_mbcs();
}

// Folds only `a` to lower case, so `b` has to be given in lower case.
bool ascii_equal_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i])
            return false;
    }
    // The loop stops at the end of the shorter text; both must end here, so "ye" does not match
    // "yes".
    return i == a.size() && b[i] == '\0';
}

bool boolean_text(const ustring& text, int& value) {
    const std::string t = text.to_mbcs();
    for (const char* yes : {"y", "yes", "1"}) {
        if (ascii_equal_ignoring_case(t, yes)) {
            value = 1;
            return true;
        }
    }
    for (const char* no : {"n", "no", "0"}) {
        if (ascii_equal_ignoring_case(t, no)) {
            value = 0;
            return true;
        }
    }
    return false;
}

// A signed 32-bit number in decimal, or in hexadecimal after "0x".
bool integer_text(const ustring& text, long& value) {
    const std::string t = text.to_mbcs();
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
        negative = t[i] == '-';
        ++i;
    }
    int base = 10;
    if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses an empty text, a lone sign and a bare "0x", which have no digits.
    if (i >= t.size())
        return false;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        // Checking the bound after each digit keeps v far below the 64-bit limit however long the
        // text is. One more than INT32_MAX has to pass here, because "-2147483648" reaches
        // 2147483648 before its sign is applied.
        v = v * base + d;
        if (v > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    // Without a minus sign 2147483648 is refused here, and so is "0x80000000"; hexadecimal is not
    // taken as a bit pattern.
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<long>(v);
    return true;
}

}  // namespace

importer::importer(std::string_view text, int has_source) : _has_source(has_source) {
    _format_version = ustring(text_format_version);
    text_syntax::parse_error error;
    _parsed = text_syntax::parse(text, _top, error);
    // Pushed even when parsing failed, since the accessors use _frames.back() without a check. A
    // failed parse leaves _top empty, so later reads find nothing.
    _frames.push_back({&_top, false, 0});
    if (!_parsed) {
        report(600, {std::to_string(error.line), error.what}, import_status_syntax);
        _line = error.line;
        return;
    }
    read_header();
}

importer::~importer() = default;

// The messages add up, while the status keeps only the value set last.
void importer::report(int number, std::vector<std::string> args, uint32_t status) {
    _messages.add_list(number, std::move(args));
    _status = status;
}

void importer::read_header() {
    ustring version;
    if (read_string("format_version", version))
        _format_version = version;
    read_string("package", _package_name);
    read_string("version", _package_version);
    // Starts from the constructor's value, which therefore stands when the header has no usable
    // "source_side".
    int source = _has_source;
    if (read_boolean("source_side", source))
        _has_source = source != 0 ? 1 : 0;
    // Several "variables" sections are all collected, in the order they stand in.
    for (const auto& child : _top.children) {
        if (child->keyword != ustring("variables"))
            continue;
        for (auto& e : child->entries) {
            e.used = true;
            _variables.emplace_back(e.key, e.value);
        }
        for (const auto& nested : child->children)
            report(603, {std::to_string(nested->line), nested->keyword.to_mbcs()},
                   import_status_syntax);
    }
}

int importer::has_source() const {
    // The constructor's frame for the top section is never popped, so back() is always valid.
    return _has_source != 0 && !_frames.back().removal ? 1 : 0;
}

const ustring& importer::section_name() const {
    return _frames.back().section->keyword;
}

const ustring& importer::enclosing_section_name() const {
    return _frames.size() >= 2 ? _frames[_frames.size() - 2].section->keyword : empty_text();
}

cm_object_container* importer::current_container() const {
    return _containers.empty() ? nullptr : _containers.back();
}

// The read_ methods all come through here, which marks the entry as used for report_unused and
// moves _line to it, so that a message raised right after a read names the right line.
const text_syntax::entry* importer::take(const char* key) {
    text_syntax::entry* e = _frames.back().section->find(ustring(key));
    if (e == nullptr) {
        // What is missing is the section's.
        _line = _frames.back().section->line;
        return nullptr;
    }
    e->used = true;
    _line = e->line;
    return e;
}

namespace {

// Reads the text of a present entry into `value` with `convert`; a text
// that does not convert is reported (601) and counts as absent.
template <typename Value, typename Convert>
int read_converted(const text_syntax::entry* e, const char* key, Value& value, Convert convert,
                   const char* expected, spmessage& messages, uint32_t& status) {
    if (e == nullptr)
        return 0;
    // Converts into a local first, so a text that fails leaves the caller's value untouched.
    Value v{};
    if (!convert(e->value, v)) {
        messages.add_list(601, {std::to_string(e->line), key, expected});
        status = import_status_syntax;
        return 0;
    }
    value = v;
    return 1;
}

}  // namespace

int importer::read_boolean(const char* key, int& value) {
    return read_converted(take(key), key, value, boolean_text, "y or n", _messages, _status);
}

int importer::read_integer(const char* key, long& value) {
    return read_converted(take(key), key, value, integer_text, "a 32-bit number", _messages,
                          _status);
}

int importer::read_string(const char* key, ustring& value) {
    // This conversion accepts every text, so message 601 cannot arise and the empty "expected"
    // text is never shown.
    auto as_is = [](const ustring& text, ustring& out) {
        out = text;
        return true;
    };
    return read_converted(take(key), key, value, as_is, "", _messages, _status);
}

int importer::read_path(const char* key, pathname& value) {
    auto as_is = [](const ustring& text, pathname& out) {
        out = text;
        return true;
    };
    return read_converted(take(key), key, value, as_is, "", _messages, _status);
}

// Unlike take, this leaves _line alone.
int importer::ignore_key(const char* key) {
    text_syntax::entry* e = _frames.back().section->find(ustring(key));
    if (e == nullptr)
        return 0;
    e->used = true;
    return 1;
}

// With the base "/build", "bin/tool" becomes a path under "/build", while "/opt/tool" is left as
// it is.
void importer::resolve_source(pathname& source) const {
    if (_source_base.is_empty() || source.is_empty() || source[0] == u'/')
        return;
    source = _source_base.join(source);
}

size_t importer::child_count() const {
    return _frames.back().section->children.size();
}

void importer::report_unused(const text_syntax::section& s) {
    // Tests the flag of the whole definition, not has_source(): unread keys in a removal section
    // are still reported when the definition carries the source side.
    if (_has_source == 0)
        return;
    for (const auto& e : s.entries) {
        if (!e.used)
            report(602, {std::to_string(e.line), e.key.to_mbcs(), shown(s.keyword)},
                   import_status_syntax);
    }
}

std::unique_ptr<cm_command> importer::import_child(size_t i) {
    if (i >= child_count())
        return nullptr;
    // The tree owns its sections through pointers, so `s` stays valid while nested imports push
    // more frames.
    text_syntax::section* s = _frames.back().section->children[i].get();
    const char* id = class_for_section(s->keyword);
    std::unique_ptr<codable> made(id != nullptr ? factory_registry::instance().create(id)
                                                : nullptr);
    // An unknown keyword, a factory that gives nothing and an object that is not a cm_command all
    // end as null here and share message 603.
    auto* command = dynamic_cast<cm_command*>(made.get());
    if (command == nullptr) {
        report(603, {std::to_string(s->line), s->keyword.to_mbcs()}, import_status_syntax);
        return nullptr;
    }
    // Ownership moves only after the cast has succeeded; until then `made` deletes the object on
    // the early return.
    made.release();
    std::unique_ptr<cm_command> owned(command);
    // "add_directory" and "corequisite_files" name the same class, so the kind is what tells them
    // apart afterwards. It is set before the import, so the command already has it while reading
    // its keys.
    if (s->keyword == ustring(corequisite_section)) {
        if (auto* composite = dynamic_cast<cm_composite_command*>(command))
            composite->set_kind(corequisite_container_kind);
    }

    // The section is the one being read while the command imports it.
    struct enter {
        importer& in;
        enter(importer& i, text_syntax::section* s) : in(i) {
            // A section inside a removal section counts as removal too, whatever its own keyword.
            const bool removal = in._frames.back().removal || is_removal_section(s->keyword);
            in._frames.push_back({s, removal, in._line});
            in._line = s->line;
        }
        ~enter() {
            // The saved line must be taken from the frame before it is popped. The enclosing
            // section then gets back the line it had before this child.
            in._line = in._frames.back().saved_line;
            in._frames.pop_back();
        }
    } scope(*this, s);
    // The return value is not used: a command whose import answers 0 is still returned, and ok()
    // goes by the status.
    command->import(*this);
    // Runs after the import, when each key the command wanted has been marked.
    report_unused(*s);
    return owned;
}

// Containers form a stack, so when a nested directory is done the enclosing one is current again.
// Scopes have to end in the reverse order of their creation.
importer::container_scope::container_scope(importer& in, cm_object_container* container) : _in(in) {
    _in._containers.push_back(container);
}

importer::container_scope::~container_scope() {
    _in._containers.pop_back();
}

int importer::import_package(cm_package& package) {
    // After a syntax error the package is left untouched.
    if (!_parsed)
        return 0;
    package.set_name(_package_name);
    package.set_version(_package_version);
    for (const auto& [name, value] : _variables)
        package.get_variables().set(name, value);
    for (size_t i = 0; i < _top.children.size(); ++i) {
        // read_header has already taken these entries, and the keyword names no command in the
        // built-in table.
        if (_top.children[i]->keyword == ustring("variables"))
            continue;
        // A section that gives no command is skipped and the rest are still imported, so one run
        // can report several faults. The package may thus hold part of the commands when the
        // answer is 0.
        if (std::unique_ptr<cm_command> c = import_child(i))
            package.add_command(std::move(c));
    }
    // Catches top-level keys other than those read_header took, such as a misspelt "pakage".
    report_unused(_top);
    return ok() ? 1 : 0;
}
