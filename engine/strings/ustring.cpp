#include "engine/strings/ustring.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

bool is_high(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
// Low surrogates that stand for one raw byte 0x80..0xFF.
bool is_escape(char32_t u) {
    return u >= 0xDC80 && u <= 0xDCFF;
}
bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// What one position of a byte string decodes to.
enum class seq_kind {
    scalar,    // a strict UTF-8 sequence of a non-surrogate code point
    enc_high,  // ED A0..AF xx: a high surrogate in three bytes
    enc_low,   // ED B0..B1 / B4..BF xx: a low surrogate (not an escape)
    invalid,   // anything else: the first byte is escaped
};

struct seq {
    seq_kind kind;
    size_t length;  // bytes taken (1 for invalid)
    char32_t value;
};

// Strict UTF-8 at `p`: shortest form only, no code points above U+10FFFF.
// Encoded surrogates are reported apart so that the caller can decide; an
// encoded surrogate in DC80..DCFF is invalid because that range is the
// escape of raw bytes.
seq classify(const unsigned char* p, size_t n) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
        return {seq_kind::scalar, 1, b0};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (n >= 2 && is_cont(p[1]))
            return {seq_kind::scalar, 2, char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F))};
        return {seq_kind::invalid, 1, 0};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3 || !is_cont(p[1]) || !is_cont(p[2]))
            return {seq_kind::invalid, 1, 0};
        const char32_t v = char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        if (v < 0x800)
            return {seq_kind::invalid, 1, 0};  // overlong
        if (is_high(v))
            return {seq_kind::enc_high, 3, v};
        if (is_low(v))
            return is_escape(v) ? seq{seq_kind::invalid, 1, 0} : seq{seq_kind::enc_low, 3, v};
        return {seq_kind::scalar, 3, v};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3]))
            return {seq_kind::invalid, 1, 0};
        const char32_t v =
            char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
        if (v < 0x10000 || v > 0x10FFFF)
            return {seq_kind::invalid, 1, 0};
        return {seq_kind::scalar, 4, v};
    }
    return {seq_kind::invalid, 1, 0};  // 80..C1, F5..FF
}

void put_unit(std::u16string& out, char32_t v) {
    if (v >= 0x10000) {
        v -= 0x10000;
        out.push_back(char16_t(0xD800 + (v >> 10)));
        out.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    } else {
        out.push_back(char16_t(v));
    }
}

void put_utf8(std::string& out, char32_t v) {
    if (v < 0x80) {
        out.push_back(char(v));
    } else if (v < 0x800) {
        out.push_back(char(0xC0 | (v >> 6)));
        out.push_back(char(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
        out.push_back(char(0xE0 | (v >> 12)));
        out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(char(0x80 | (v & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (v >> 18)));
        out.push_back(char(0x80 | ((v >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(char(0x80 | (v & 0x3F)));
    }
}

char16_t fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

}  // namespace

// Decoding rules (the encoder below is their inverse):
//  - strict UTF-8 sequences give their code point (surrogate pairs above
//    U+FFFF);
//  - every other byte 0xXY gives the escape U+DCXY;
//  - a surrogate written in three bytes (as encode_mbcs writes a lone
//    surrogate) gives that surrogate, except where the result would not
//    encode back to the same bytes: escapes (DC80..DCFF) are never taken
//    from three bytes, and a high surrogate is taken only when what follows
//    does not decode to a low surrogate (it would pair with it).  A run of
//    encoded high surrogates is taken or escaped as a whole, depending on
//    what follows the run.
std::u16string ustring::decode_mbcs(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    // Leading ASCII (most paths are all ASCII) is copied in one go.
    while (i < n && p[i] < 0x80)
        ++i;
    std::u16string out(p, p + i);
    if (i == n)
        return out;
    out.reserve(n);
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(char16_t(p[i]));
            ++i;
            continue;
        }
        seq s = classify(p + i, n - i);
        switch (s.kind) {
            case seq_kind::scalar:
                put_unit(out, s.value);
                i += s.length;
                break;
            case seq_kind::enc_low:
                // A preceding high surrogate would pair with it.
                if (!out.empty() && is_high(out.back())) {
                    out.push_back(char16_t(0xDC00 + p[i]));
                    i += 1;
                } else {
                    out.push_back(char16_t(s.value));
                    i += 3;
                }
                break;
            case seq_kind::enc_high: {
                size_t end = i;
                while (end < n && classify(p + end, n - end).kind == seq_kind::enc_high)
                    end += 3;
                const bool take = end == n || classify(p + end, n - end).kind == seq_kind::scalar;
                if (take) {
                    for (; i < end; i += 3)
                        put_unit(out, classify(p + i, n - i).value);
                } else {
                    // Escaping the first byte; the rest of the run is looked at
                    // again from its next byte (continuation bytes escape too).
                    out.push_back(char16_t(0xDC00 + p[i]));
                    i += 1;
                }
                break;
            }
            case seq_kind::invalid:
                out.push_back(char16_t(0xDC00 + p[i]));
                i += 1;
                break;
        }
    }
    return out;
}

namespace {

// Units narrowed at once while they are all ASCII: the fixed-size loops
// below compile to vector instructions.
constexpr size_t ascii_block = 16;

// UTF-8 of the text into `out` (replacing what it held, reusing its
// storage); a valid surrogate pair gives four bytes, an escape
// U+DC80..U+DCFF gives its raw byte, and any other lone surrogate gives its
// three-byte form (ED xx xx), which decode_mbcs turns back into the same
// surrogate.  So text without escapes survives encode then decode, and any
// byte string survives decode then encode.
void encode_into(std::u16string_view text, std::string& out) {
    const size_t n = text.size();
    const char16_t* t = text.data();
    out.resize(n);
    char* o = out.data();
    size_t i = 0;
    // Leading ASCII (most paths are all ASCII) is narrowed a block at a
    // time, through local arrays that the compiler knows nothing else uses.
    for (; i + ascii_block <= n; i += ascii_block) {
        char16_t units[ascii_block];
        std::memcpy(units, t + i, sizeof units);
        unsigned any = 0;
        for (size_t k = 0; k < ascii_block; ++k)
            any |= units[k];
        if (any >= 0x80)
            break;
        char bytes[ascii_block];
        for (size_t k = 0; k < ascii_block; ++k)
            bytes[k] = static_cast<char>(units[k]);
        std::memcpy(o + i, bytes, sizeof bytes);
    }
    for (; i < n && t[i] < 0x80; ++i)
        o[i] = static_cast<char>(t[i]);
    if (i == n)
        return;
    out.resize(i);
    out.reserve(i + (n - i) * 3);
    for (; i < n; ++i) {
        const char32_t u = t[i];
        if (u < 0x80) {
            out.push_back(char(u));
        } else if (is_high(u) && i + 1 < n && is_low(t[i + 1])) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(t[i + 1]) - 0xDC00));
            ++i;
        } else if (is_escape(u)) {
            out.push_back(char(u - 0xDC00));
        } else {
            put_utf8(out, u);
        }
    }
}

}  // namespace

std::string ustring::encode_mbcs(std::u16string_view text) {
    std::string out;
    encode_into(text, out);
    return out;
}

ustring::ustring(const char* mbcs) {
    if (mbcs)
        _text = decode_mbcs(mbcs);
}
ustring::ustring(const std::string& mbcs) : _text(decode_mbcs(mbcs)) {}
ustring::ustring(std::string_view mbcs) : _text(decode_mbcs(mbcs)) {}
ustring::ustring(const char16_t* text) {
    if (text)
        _text = text;
}

ustring& ustring::operator=(const ustring& other) {
    if (this != &other) {
        _text = other._text;
        changed();
    }
    return *this;
}

ustring& ustring::operator=(ustring&& other) noexcept {
    if (this != &other) {
        _text = std::move(other._text);
        other._text.clear();
        other.changed();
        changed();
    }
    return *this;
}

void ustring::assign_utf16le(const char* bytes, size_t units) {
    _text.resize(units);
    if constexpr (std::endian::native == std::endian::little) {
        if (units != 0)
            std::memcpy(_text.data(), bytes, units * 2);
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < units; ++i)
            _text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    changed();
}

const char* ustring::mbcs_str() const {
    if (!_mbcs_valid) {
        encode_into(_text, _mbcs);
        _mbcs_valid = true;
    }
    return _mbcs.c_str();
}

std::string ustring::to_mbcs() const {
    return encode_mbcs(_text);
}

int ustring::compare(const ustring& other, int ignore_case) const {
    const size_t n = std::min(_text.size(), other._text.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t a = _text[i];
        char16_t b = other._text[i];
        if (ignore_case) {
            a = fold(a);
            b = fold(b);
        }
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (_text.size() == other._text.size())
        return 0;
    return _text.size() < other._text.size() ? -1 : 1;
}

size_t ustring::find(char16_t c, size_t from) const {
    return _text.find(c, from);
}

size_t ustring::find(const ustring& s, size_t from) const {
    return _text.find(s._text, from);
}

size_t ustring::rfind(char16_t c, size_t from) const {
    return _text.rfind(c, from);
}

// Greedy matching with one resume point: on a mismatch after a '*', the
// last '*' absorbs one more character and matching resumes behind it.
// Earlier stars never need to be revisited (a later star can absorb
// whatever an earlier one would have), so the work is bounded by
// length() * pattern.length(), never exponential.
bool ustring::matches_pattern(const ustring& pattern, int ignore_case) const {
    const std::u16string& t = _text;
    const std::u16string& p = pattern._text;
    size_t ti = 0;
    size_t pi = 0;
    size_t star = std::u16string::npos;  // position after the last '*'
    size_t resume = 0;                   // text position that star matched up to
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            star = ++pi;
            resume = ti;
        } else if (pi < p.size() && (p[pi] == u'?' || p[pi] == t[ti] ||
                                     (ignore_case && fold(p[pi]) == fold(t[ti])))) {
            ++pi;
            ++ti;
        } else if (star != std::u16string::npos) {
            pi = star;
            ti = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    return pi == p.size();
}

bool ustring::starts_with(const ustring& prefix) const {
    return std::u16string_view(_text).starts_with(prefix._text);
}

bool ustring::ends_with(const ustring& suffix) const {
    return std::u16string_view(_text).ends_with(suffix._text);
}

ustring ustring::substr(size_t pos, size_t count) const {
    if (pos >= _text.size())
        return ustring();
    return ustring(_text.substr(pos, count));
}

ustring& ustring::append(const ustring& s) {
    _text.append(s._text);
    changed();
    return *this;
}

ustring& ustring::append(char16_t c) {
    _text.push_back(c);
    changed();
    return *this;
}

ustring& ustring::remove(size_t pos, size_t count) {
    if (pos < _text.size()) {
        _text.erase(pos, count);
        changed();
    }
    return *this;
}

void ustring::clear() {
    _text.clear();
    changed();
}

ustring operator+(const ustring& a, const ustring& b) {
    ustring r(a);
    r.append(b);
    return r;
}
