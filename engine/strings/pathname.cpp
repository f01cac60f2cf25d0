#include "engine/strings/pathname.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <vector>

#include "engine/files/env.h"

namespace {

constexpr char16_t sep = u'/';

std::vector<std::u16string_view> split(std::u16string_view s) {
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(sep, i);
        if (j == std::u16string_view::npos)
            j = s.size();
        if (j > i)
            parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// True when `s` (not empty) is its own normal form either way: no empty,
// "." or ".." components and no trailing "/" (or just "/").  Most paths a
// run meets are, and are then taken as they stand.
bool already_normal(std::u16string_view s) {
    size_t i = s.front() == sep ? 1 : 0;
    if (i == s.size())
        return true;  // "/"
    for (;;) {
        const size_t j = s.find(sep, i);
        const size_t end = j == std::u16string_view::npos ? s.size() : j;
        const size_t length = end - i;
        if (length == 0 || (s[i] == u'.' && (length == 1 || (length == 2 && s[i + 1] == u'.'))))
            return false;
        if (j == std::u16string_view::npos)
            return true;
        i = j + 1;
    }
}

// Lexical normal form: no empty or "." components, no trailing "/".  With
// `fold_dotdot`, ".." removes the component before it (and is dropped at the
// root of an absolute path); a relative path keeps the ".." it cannot fold.
// An empty path stays empty; a relative path that folds to nothing is ".".
std::u16string normal_form(std::u16string_view s, bool fold_dotdot) {
    if (s.empty())
        return {};
    if (already_normal(s))
        return std::u16string(s);
    const bool absolute = s.front() == sep;
    std::vector<std::u16string_view> out;
    for (std::u16string_view part : split(s)) {
        if (part == u".")
            continue;
        if (fold_dotdot && part == u"..") {
            if (!out.empty() && out.back() != u"..") {
                out.pop_back();
                continue;
            }
            if (absolute)
                continue;
        }
        out.push_back(part);
    }
    std::u16string r;
    if (absolute)
        r.push_back(sep);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i)
            r.push_back(sep);
        r.append(out[i]);
    }
    if (r.empty())
        r.push_back(u'.');
    return r;
}

// Length of `t` without its trailing slashes.
size_t trimmed_end(const std::u16string& t) {
    size_t end = t.size();
    while (end > 0 && t[end - 1] == sep)
        --end;
    return end;
}

// True when normal form `path` equals normal form `parent` or lies below it.
bool below(const std::u16string& path, const std::u16string& parent) {
    if (parent.empty() || path.empty())
        return false;
    if (path == parent)
        return true;
    if (parent == u"/")
        return path.front() == sep;
    if (parent == u".")
        return path.front() != sep && path != u".." && !path.starts_with(u"../");
    return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == sep;
}

}  // namespace

pathname& pathname::operator=(const ustring& p) {
    if (&p != this) {
        _text = p.text();
        changed();
    }
    return *this;
}

pathname& pathname::operator+=(const ustring& component) {
    const std::u16string& c = component.text();
    if (c.empty())
        return *this;
    if (_text.empty()) {
        _text = c;
    } else {
        size_t skip = 0;
        while (skip < c.size() && c[skip] == sep)
            ++skip;
        if (skip == c.size())
            return *this;
        if (_text.back() != sep)
            _text.push_back(sep);
        _text.append(c, skip, std::u16string::npos);
    }
    changed();
    return *this;
}

pathname pathname::join(const ustring& component) const {
    pathname r(*this);
    r += component;
    return r;
}

pathname& pathname::operator--() {
    if (_text.empty())
        return *this;
    const size_t end = trimmed_end(_text);
    if (end == 0) {
        _text = u"/";
    } else {
        const size_t slash = _text.rfind(sep, end - 1);
        if (slash == std::u16string::npos) {
            _text.clear();
        } else {
            size_t keep = slash;
            while (keep > 0 && _text[keep - 1] == sep)
                --keep;
            _text = keep == 0 ? std::u16string(u"/") : _text.substr(0, keep);
        }
    }
    changed();
    return *this;
}

pathname pathname::get_parent() const {
    pathname r(*this);
    --r;
    return r;
}

ustring pathname::get_file() const {
    const size_t end = trimmed_end(_text);
    if (end == 0)
        return ustring();
    const size_t slash = _text.rfind(sep, end - 1);
    const size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    return ustring(_text.substr(start, end - start));
}

pathname pathname::get_volume() const {
    pathname cur = make_absolute();
    if (cur.is_empty())
        return cur;
    env* e = env::current();
    struct stat st;
    // The path itself is looked at without following a final symbolic link:
    // it is the entry that gets replaced, and the entry lives where its
    // parent directory is.
    if (e->lstat(cur.mbcs_str(), &st) != 0) {
        for (;;) {
            if (cur.is_root())
                return cur;
            --cur;
            if (e->stat(cur.mbcs_str(), &st) == 0)
                break;
        }
    }
    const dev_t dev = st.st_dev;
    while (!cur.is_root()) {
        pathname parent = cur.get_parent();
        if (e->stat(parent.mbcs_str(), &st) != 0 || st.st_dev != dev)
            break;
        cur = std::move(parent);
    }
    return cur;
}

pathname pathname::get_dir() const {
    pathname abs = make_absolute();
    if (abs.is_empty())
        return abs;
    const pathname volume = abs.get_volume();
    if (volume.is_root())
        return abs;
    pathname rest(ustring(abs.text().substr(volume.length())));
    if (rest.is_empty())
        rest = pathname("/");
    return rest;
}

bool pathname::contains_wildcards() const {
    const ustring file = get_file();
    return file.text().find_first_of(u"*?") != std::u16string::npos;
}

bool pathname::is_root() const {
    return normal_form(_text, true) == u"/";
}

bool pathname::is_valid() const {
    if (_text.empty() || _text.find(u'\0') != std::u16string::npos)
        return false;
    const std::string bytes = to_mbcs();
    if (bytes.size() >= PATH_MAX)
        return false;  // PATH_MAX counts the final NUL
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t slash = bytes.find('/', start);
        if (slash == std::string::npos)
            slash = bytes.size();
        if (slash - start > NAME_MAX)
            return false;
        start = slash + 1;
    }
    return true;
}

bool pathname::is_subpath_of(const pathname& parent) const {
    return below(normal_form(_text, true), normal_form(parent._text, true));
}

pathname pathname::make_absolute() const {
    if (_text.empty())
        return pathname();
    if (_text.front() == sep)
        return pathname(ustring(normal_form(_text, true)));
    std::vector<char> buf(PATH_MAX);
    while (env::current()->getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() >= (size_t(1) << 20))
            return pathname();
        buf.resize(buf.size() * 2);
    }
    std::u16string joined = ustring(buf.data()).text();
    joined.push_back(sep);
    joined.append(_text);
    return pathname(ustring(normal_form(joined, true)));
}

pathname pathname::make_relative() const {
    size_t skip = 0;
    while (skip < _text.size() && _text[skip] == sep)
        ++skip;
    return pathname(ustring(_text.substr(skip)));
}

pathname pathname::make_relative(const pathname& base) const {
    const std::u16string path = normal_form(_text, true);
    const std::u16string root = normal_form(base._text, true);
    if (!below(path, root))
        return *this;
    if (path == root)
        return pathname();
    if (root == u".")
        return pathname(ustring(path));
    const size_t cut = root == u"/" ? 1 : root.size() + 1;
    return pathname(ustring(path.substr(cut)));
}

uint32_t pathname::hash_code() const {
    // h = h * 31 + c for each unit, taken four units a step (31^2 = 961,
    // 31^3 = 29791, 31^4 = 923521; all modulo 2^32 as before), so that the
    // products of one step need not wait for each other.
    const char16_t* t = _text.data();
    const size_t n = _text.size();
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        h = h * 923521u + t[i] * 29791u + t[i + 1] * 961u + t[i + 2] * 31u + t[i + 3];
    for (; i < n; ++i)
        h = h * 31u + t[i];
    return h;
}

pathname pathname::normalized() const {
    return pathname(ustring(normal_form(_text, false)));
}
