// ustring: the runtime's 16-bit text.
//
// Text is held as UTF-16.  Its multibyte form (mbcs_str) is UTF-8.  Byte
// strings that are not valid UTF-8 (Linux file names are arbitrary bytes) map
// each offending byte 0xXY to the lone surrogate U+DCXY and back, so every
// byte string survives ustring(bytes).mbcs_str() unchanged.  Offending bytes
// are those outside strict UTF-8: stray continuation bytes, overlong forms,
// truncated sequences, code points above U+10FFFF and bytes 0xF5..0xFF.
//
// Lone surrogates in the text that are not escapes (outside DC80..DCFF) are
// written in their three-byte form (ED xx xx) and read back as the same
// surrogate, so text without escapes also survives mbcs_str() then
// ustring(mbcs).  Text that holds escapes only round-trips when the escaped
// bytes do not themselves form valid UTF-8 (that is, when it came from bytes).
//
// mbcs_str() fills a cache on a const object: a ustring is not safe to share
// between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

class ustring {
  public:
    using char_type = char16_t;
    static constexpr size_t npos = std::u16string::npos;

    ustring() = default;
    // From the multibyte (UTF-8, surrogate-escaped) form.  Null is empty.
    ustring(const char* mbcs);
    ustring(const std::string& mbcs);
    ustring(std::string_view mbcs);
    ustring(const char16_t* text);
    ustring(std::u16string text) : _text(std::move(text)) {}
    ustring(const ustring& other) : _text(other._text) {}
    ustring(ustring&& other) noexcept : _text(std::move(other._text)) {}
    ustring& operator=(const ustring& other);
    ustring& operator=(ustring&& other) noexcept;
    virtual ~ustring() = default;

    // The multibyte form.  The pointer stays valid until the string changes.
    const char* mbcs_str() const;
    std::string to_mbcs() const;

    const std::u16string& text() const { return _text; }
    // Replaces the text with `units` UTF-16 code units little-endian at
    // `bytes` (2 * units bytes), reusing the storage the string has.
    void assign_utf16le(const char* bytes, size_t units);
    size_t length() const { return _text.size(); }
    bool is_empty() const { return _text.empty(); }
    char16_t operator[](size_t i) const { return _text[i]; }

    // <0, 0, >0 like strcmp; `ignore_case` folds ASCII letters only.
    int compare(const ustring& other, int ignore_case = 0) const;
    // Position of `c` or `s` at or after `from`, or npos.  Exact match.
    size_t find(char16_t c, size_t from = 0) const;
    size_t find(const ustring& s, size_t from = 0) const;
    size_t rfind(char16_t c, size_t from = npos) const;
    // Whole-string match against a pattern with '*' (any run, also empty)
    // and '?' (any one UTF-16 unit).  `ignore_case` folds ASCII letters.
    // There is no escape: '*' and '?' in the pattern are always wildcards.
    // Greedy with a single resume point: at most length() * pattern.length()
    // steps, never exponential backtracking on hostile patterns.
    bool matches_pattern(const ustring& pattern, int ignore_case = 0) const;
    bool starts_with(const ustring& prefix) const;
    bool ends_with(const ustring& suffix) const;

    // Empty when `pos` is past the end (no exception).
    ustring substr(size_t pos, size_t count = npos) const;
    ustring& append(const ustring& s);
    ustring& append(char16_t c);
    // Removes `count` characters from `pos` (clamped to the string).
    ustring& remove(size_t pos, size_t count = npos);
    ustring& operator+=(const ustring& s) { return append(s); }
    ustring& operator+=(char16_t c) { return append(c); }
    void clear();

    friend ustring operator+(const ustring& a, const ustring& b);
    friend bool operator==(const ustring& a, const ustring& b) { return a._text == b._text; }
    friend std::strong_ordering operator<=>(const ustring& a, const ustring& b) {
        return a._text <=> b._text;
    }

    // UTF-8 (surrogate-escaped) <-> UTF-16 conversions used above.
    static std::u16string decode_mbcs(std::string_view bytes);
    static std::string encode_mbcs(std::u16string_view text);

  protected:
    void changed() { _mbcs_valid = false; }
    std::u16string _text;

  private:
    mutable std::string _mbcs;
    mutable bool _mbcs_valid = false;
};
