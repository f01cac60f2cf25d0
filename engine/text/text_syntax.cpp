/*
 * Reads and writes the line-based text form. parse cuts the input into lines and hands each to a
 * line_parser, which adds entries to the innermost open section, opens a child on a keyword and
 * closes it on "end"; the first fault stops the parse and leaves the tree empty. In the other
 * direction quote and key_text produce texts that unquote and the line parser read back as the
 * same value. quote checks this itself by calling unquote on its result.
 */
#include "engine/text/text_syntax.h"

#include <cstdio>

namespace text_syntax {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Keys may also hold '.' and '-', which section keywords may not.
bool is_word_char(char c, bool key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return key && (c == '.' || c == '-');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `count` hex digits at text[pos]; -1 when they are not there.
long hex_at(std::string_view text, size_t pos, int count) {
    // Checked up front, so the loop below cannot read past the end of the text.
    if (pos + static_cast<size_t>(count) > text.size())
        return -1;
    long v = 0;
    for (int i = 0; i < count; ++i) {
        const int d = hex_value(text[pos + static_cast<size_t>(i)]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

size_t skip_blanks(std::string_view s, size_t pos) {
    while (pos < s.size() && is_blank(s[pos]))
        ++pos;
    return pos;
}

// Only blanks, or blanks and a comment, from `pos` on.
bool rest_is_empty(std::string_view s, size_t pos) {
    pos = skip_blanks(s, pos);
    return pos == s.size() || s[pos] == '#';
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    // Pads with zeros to the fixed width hex_at expects: 7 with two digits gives "07".
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

// An ASCII unit (below 0x80) as it stands in a quoted text.
void append_ascii(std::string& out, char16_t c) {
    if (c == u'"' || c == u'\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c == u'\n') {
        out += "\\n";
    } else if (c == u'\t') {
        out += "\\t";
    } else if (c == u'\r') {
        out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
        // Control characters are escaped so that they stay visible and cannot break the line.
        append_hex(out, "\\x", c, 2);
    } else {
        out += static_cast<char>(c);
    }
}

// The quoted form with every non-ASCII unit written as \uHHHH: always
// reads back exactly.
std::string quote_units(const ustring& value) {
    std::string out = "\"";
    for (char16_t c : value.text()) {
        if (c < 0x80)
            append_ascii(out, c);
        else
            append_hex(out, "\\u", c, 4);
    }
    out += '"';
    return out;
}

class line_parser {
  public:
    // The first element is the top section and stays there for the parser's whole life, so
    // _open.back() is always valid.
    line_parser(section& top, parse_error& error) : _error(error) { _open.push_back(&top); }

    bool line(std::string_view s, int number);
    bool finish(int last_line);

  private:
    // Returns false so that callers can report and leave in one statement.
    bool fail(int line, std::string what) {
        _error.line = line;
        _error.what = std::move(what);
        return false;
    }
    bool add_entry(int number, ustring key, ustring value);

    parse_error& _error;
    std::vector<section*> _open;
};

bool line_parser::add_entry(int number, ustring key, ustring value) {
    section& s = *_open.back();
    if (s.index.count(key.text()) != 0)
        return fail(number, "the key \"" + key.to_mbcs() + "\" is given twice in this section");
    // The index holds positions, not pointers, because `entries` may move its elements as it
    // grows. The size before the push is the new entry's position, and the key is copied here
    // before it is moved away below.
    s.index.emplace(key.text(), s.entries.size());
    s.entries.push_back(entry{std::move(key), std::move(value), number, false});
    return true;
}

bool line_parser::line(std::string_view s, int number) {
    size_t pos = skip_blanks(s, 0);
    if (pos == s.size() || s[pos] == '#')
        return true;

    ustring key;
    std::string word;
    // A quoted key leaves `word` empty, which is how the code below tells the two spellings apart.
    if (s[pos] == '"') {
        std::string why;
        if (!unquote(s, pos, key, why))
            return fail(number, why);
    } else {
        const size_t start = pos;
        // A '#' ends a bare word even without a blank before it; in a bare value it needs one.
        while (pos < s.size() && !is_blank(s[pos]) && s[pos] != '=' && s[pos] != '#')
            ++pos;
        word.assign(s.substr(start, pos - start));
    }
    pos = skip_blanks(s, pos);

    if (pos == s.size() || s[pos] == '#') {
        // A keyword line: "end" or a section keyword.
        if (!key.is_empty() || word.empty())
            return fail(number, "a quoted text needs \"= value\" after it");
        // Tested before is_keyword, which would accept "end" as a section. A line "end = 1" does
        // not come here and is an ordinary entry.
        if (word == "end") {
            if (_open.size() == 1)
                return fail(number, "\"end\" without an open section");
            _open.pop_back();
            return true;
        }
        if (!is_keyword(word))
            return fail(number,
                        "\"" + word + "\" is neither a section keyword nor \"key = value\"");
        // _open also counts the top section, so exactly max_depth nested sections are allowed.
        if (static_cast<int>(_open.size()) > max_depth)
            return fail(number,
                        "sections are nested more than " + std::to_string(max_depth) + " deep");
        auto child = std::make_unique<section>();
        child->keyword = ustring(word);
        child->line = number;
        // The section lives on the heap and its parent owns it, so this pointer stays valid when
        // `children` grows.
        section* opened = child.get();
        _open.back()->children.push_back(std::move(child));
        _open.push_back(opened);
        return true;
    }

    if (s[pos] != '=')
        return fail(number, "expected \"=\" after the key");
    if (key.is_empty()) {
        if (word.empty())
            return fail(number, "an entry needs a key before \"=\"");
        // A bare key is limited to word characters, '.' and '-'; other keys, such as one with a
        // blank, have to be quoted.
        if (!is_bare_key(word))
            return fail(number, "\"" + word + "\" is not a valid key (quote it)");
        key = ustring(word);
    }
    pos = skip_blanks(s, pos + 1);

    ustring value;
    if (pos < s.size() && s[pos] == '"') {
        std::string why;
        if (!unquote(s, pos, value, why))
            return fail(number, why + " (key \"" + key.to_mbcs() + "\")");
        // A comment may follow the closing quote directly, without a blank.
        if (!rest_is_empty(s, pos))
            return fail(number, "text after the closing quote (key \"" + key.to_mbcs() + "\")");
    } else {
        // Bare: up to a comment that follows a blank, blanks trimmed.
        size_t end = pos;
        // For `k = a#b # note` the value is "a#b": the first '#' has no blank before it. A '#'
        // that begins the value belongs to it, so `k = #1` gives "#1".
        while (end < s.size() && !(s[end] == '#' && end > pos && is_blank(s[end - 1])))
            ++end;
        while (end > pos && is_blank(s[end - 1]))
            --end;
        // Escapes are not decoded in a bare value, so a backslash stands for itself. Nothing after
        // '=' gives an empty value.
        value = ustring(s.substr(pos, end - pos));
    }
    return add_entry(number, std::move(key), std::move(value));
}

bool line_parser::finish(int last_line) {
    // With several sections open, the message names the innermost one.
    if (_open.size() > 1) {
        const section& s = *_open.back();
        return fail(last_line, "the section \"" + s.keyword.to_mbcs() + "\" opened on line " +
                                   std::to_string(s.line) + " is not closed");
    }
    return true;
}

}  // namespace

entry* section::find(const ustring& key) {
    auto it = index.find(key.text());
    // Points into `entries`, so it holds only until another entry is added to this section.
    return it == index.end() ? nullptr : &entries[it->second];
}

const entry* section::find(const ustring& key) const {
    // The other overload changes nothing, so casting const away is harmless here.
    return const_cast<section*>(this)->find(key);
}

bool is_bare_key(std::string_view word) {
    if (word.empty())
        return false;
    for (char c : word) {
        if (!is_word_char(c, true))
            return false;
    }
    return true;
}

bool is_keyword(std::string_view word) {
    // A keyword may not start with a digit, though a bare key may.
    if (word.empty() || (word[0] >= '0' && word[0] <= '9'))
        return false;
    for (char c : word) {
        if (!is_word_char(c, false))
            return false;
    }
    return true;
}

// `pos` must be at the opening quote. On success it moves just past the closing one; on failure
// `pos` and `out` are unchanged and `why` says what is wrong.
bool unquote(std::string_view text, size_t& pos, ustring& out, std::string& why) {
    std::u16string units;
    // Decoding waits until a run of bytes is complete, since one character may be spread over
    // several of them: "\xC3\xA9" gives the single character U+00E9.
    std::string bytes;  // pending bytes, read as UTF-8 together
    auto flush = [&] {
        if (!bytes.empty()) {
            units += ustring::decode_mbcs(bytes);
            bytes.clear();
        }
    };
    size_t i = pos + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            flush();
            out = ustring(std::move(units));
            pos = i + 1;
            return true;
        }
        if (c != '\\') {
            bytes += c;
            ++i;
            continue;
        }
        // A backslash at the very end of the line has nothing to escape and is reported as a
        // missing closing quote.
        if (i + 1 >= text.size())
            break;
        const char e = text[i + 1];
        switch (e) {
            case '\\':
            case '"':
                bytes += e;
                i += 2;
                break;
            case 'n':
                bytes += '\n';
                i += 2;
                break;
            case 't':
                bytes += '\t';
                i += 2;
                break;
            case 'r':
                bytes += '\r';
                i += 2;
                break;
            case 'x': {
                const long v = hex_at(text, i + 2, 2);
                if (v < 0) {
                    why = "\\x needs two hex digits";
                    return false;
                }
                bytes += static_cast<char>(v);
                i += 4;
                break;
            }
            case 'u': {
                const long v = hex_at(text, i + 2, 4);
                if (v < 0) {
                    why = "\\u needs four hex digits";
                    return false;
                }
                // Pending bytes come earlier in the text, so they have to be decoded before this
                // unit is added.
                flush();
                // The unit is taken as it is, even half of a surrogate pair; two such escapes in a
                // row can form a pair.
                units += static_cast<char16_t>(v);
                i += 6;
                break;
            }
            default:
                why = std::string("unknown escape \\") + e;
                return false;
        }
    }
    why = "the quoted text does not end on its line";
    return false;
}

std::string quote(const ustring& value) {
    std::string out = "\"";
    for (size_t i = 0; i < value.length(); ++i) {
        const char16_t c = value[i];
        if (c < 0x80) {
            append_ascii(out, c);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // A byte that was not UTF-8.
            append_hex(out, "\\x", c & 0xFF, 2);
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.length() && value[i + 1] >= 0xDC00 &&
                   value[i + 1] <= 0xDFFF) {
            // Both halves are encoded together as one character, and the extra step skips the
            // second.
            out += ustring::encode_mbcs(value.text().substr(i, 2));
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c < 0xA0) {
            // Lone surrogates and C1 controls.
            append_hex(out, "\\u", c, 4);
        } else {
            out += ustring::encode_mbcs(value.text().substr(i, 1));
        }
    }
    out += '"';
    // Escaped bytes that happen to form UTF-8 together (or with the
    // characters beside them) would read back as other text: then write
    // the units one by one.
    size_t pos = 0;
    ustring back;
    std::string why;
    if (!unquote(out, pos, back, why) || !(back == value))
        return quote_units(value);
    return out;
}

std::string key_text(const ustring& key) {
    const std::string k = key.to_mbcs();
    // Written bare only when the parser would accept it and the converted text gives the same key
    // again; an empty key is therefore quoted.
    return is_bare_key(k) && ustring(k) == key ? k : quote(key);
}

bool parse(std::string_view text, section& top, parse_error& error) {
    // Drops whatever the caller's section held, so no earlier entries mix with the new ones.
    top = section{};
    if (text.size() > max_input_bytes) {
        error = {0, "the definition is larger than " + std::to_string(max_input_bytes) + " bytes"};
        return false;
    }
    line_parser p(top, error);
    int number = 0;
    size_t start = 0;
    // A final newline does not start another line, and an empty text parses to an empty section.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        ++number;
        std::string_view s = text.substr(start, end - start);
        // Lines ending in CR LF read the same as those ending in LF alone.
        if (!s.empty() && s.back() == '\r')
            s.remove_suffix(1);
        if (s.size() > max_line_bytes) {
            error = {number,
                     "the line is longer than " + std::to_string(max_line_bytes) + " bytes"};
            top = section{};
            return false;
        }
        if (!p.line(s, number)) {
            // Clearing the tree destroys the sections the parser points to, so `p` must not be
            // used after this.
            top = section{};
            return false;
        }
        start = end + 1;
    }
    // Runs after the last line, because only then is it known that a section was left open; the
    // error carries the last line's number.
    if (!p.finish(number)) {
        top = section{};
        return false;
    }
    return true;
}

}  // namespace text_syntax
