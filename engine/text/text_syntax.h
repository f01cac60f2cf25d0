// The syntax of text definitions: parsing a definition into a tree of
// sections, and the quoted form of values.
//
// A definition is read line by line (LF or CR LF):
//   # comment                 a line whose first non-blank character is '#'
//   keyword                   opens a section (letters, digits, '_'; not
//                             starting with a digit)
//   end                       closes the innermost open section
//   key = value               an entry of the innermost open section
// Blank lines are ignored; blanks and tabs around the parts do not matter.
// A key is a bare word (letters, digits, '_', '.', '-') or a quoted text.
// A value is either quoted ("..."), or bare: the rest of the line, blanks
// at both ends removed, up to a '#' that follows a blank (a comment).  A
// bare value is taken as it stands, without escapes.  After a quoted
// value only blanks and a comment may follow.
//
// Quoted texts take these escapes:
//   \\  \"  \n  \t  \r      backslash, quote, line feed, tab, carriage return
//   \xHH                    the byte HH
//   \uHHHH                  the UTF-16 unit HHHH, as it stands
// Bytes (those of the line and those of \x escapes) are read as UTF-8; a
// byte that is not part of valid UTF-8 becomes the escape U+DC80..U+DCFF of
// ustring, so the quoted form can carry any file name.  quote() writes the
// form that reads back to exactly the same UTF-16 text.
//
// Bounds: a line may hold at most max_line_bytes bytes, sections nest at
// most max_depth deep, a definition holds at most max_input_bytes bytes; a
// quoted text must end on its line.  Beyond them parsing stops with an
// error; memory stays proportional to the input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/strings/ustring.h"

namespace text_syntax {

inline constexpr size_t max_line_bytes = 64 * 1024;
inline constexpr int max_depth = 64;
inline constexpr size_t max_input_bytes = 64 * 1024 * 1024;

struct entry {
    ustring key;
    ustring value;
    int line = 0;
    // Set when a reader asked for the entry (or chose to ignore it).
    bool used = false;
};

struct section {
    ustring keyword;  // empty for the definition's top level
    int line = 0;     // the line that opened it (0 for the top level)
    std::vector<entry> entries;
    std::vector<std::unique_ptr<section>> children;
    // The entry for `key`, or null.
    entry* find(const ustring& key);
    const entry* find(const ustring& key) const;

    // Key -> index into entries.
    std::unordered_map<std::u16string, size_t> index;
};

struct parse_error {
    int line = 0;
    std::string what;
};

// Parses `text`.  On success `top` holds the top level and true is
// returned; otherwise `error` says where and why (nothing else is kept).
// A key given twice in one section is an error.
bool parse(std::string_view text, section& top, parse_error& error);

// The quoted form of `value`, quotes included.
std::string quote(const ustring& value);
// A key as written: bare when it is a bare word, quoted otherwise.
std::string key_text(const ustring& key);
// Reads one quoted text starting at `text[pos]` (a '"'); on success sets
// `out`, moves `pos` past the closing quote and returns true; otherwise
// `why` says what is wrong.
bool unquote(std::string_view text, size_t& pos, ustring& out, std::string& why);

// Whether `word` can stand as a bare key, resp. as a section keyword.
bool is_bare_key(std::string_view word);
bool is_keyword(std::string_view word);

}  // namespace text_syntax
