// pathname: a ustring that holds a file system path, separator "/".
#pragma once

#include <cstdint>

#include "engine/ustring.h"

class pathname : public ustring {
  public:
    pathname() = default;
    pathname(const char* p) : ustring(p) {}
    pathname(const std::string& p) : ustring(p) {}
    pathname(const ustring& p) : ustring(p) {}
    pathname(const pathname& p) = default;
    pathname(pathname&& p) noexcept = default;
    pathname& operator=(const pathname& p) = default;
    pathname& operator=(pathname&& p) noexcept = default;
    pathname& operator=(const ustring& p);

    // Appends `component` with exactly one "/" between (a leading "/" of the
    // component is not doubled).  Appending to an empty path gives the
    // component itself.
    pathname& operator+=(const ustring& component);
    // The same as a new path: (dir.join(x)) == (copy of dir) += x.
    pathname join(const ustring& component) const;
    // Drops the last component ("/a/b" -> "/a", "/a" -> "/", "a" -> "",
    // "/" stays "/").  Trailing slashes are ignored.
    pathname& operator--();
    pathname get_parent() const;
    // Last component ("" for "/").
    ustring get_file() const;
    // Mount point that holds the path: walk up from the path (or, when it
    // does not exist, from its nearest existing ancestor) while st_dev stays
    // the same.  "/" for paths on the root file system.  Relative paths are
    // made absolute first.
    pathname get_volume() const;
    // The path below its volume, starting with "/" ("/" for the volume
    // itself).  volume + dir gives back the absolute path.
    pathname get_dir() const;
    // True when the last component contains '*' or '?'.
    bool contains_wildcards() const;
    bool is_root() const;
    // Non-empty, no NUL characters, and no component longer than NAME_MAX
    // bytes nor a whole path longer than PATH_MAX bytes (multibyte form).
    bool is_valid() const;
    // True when this path equals `parent` or lies below it (component-wise:
    // "/ab" is not below "/a").  Both are normalized lexically first.
    bool is_subpath_of(const pathname& parent) const;
    // Absolute form: relative paths are resolved against the current
    // directory; "." and ".." components and doubled slashes are folded
    // lexically (no symbolic links are followed).
    pathname make_absolute() const;
    // Relative form: leading "/" characters are stripped ("/a/b" -> "a/b"),
    // so that root + make_relative() re-roots a path.  With `base` given, the
    // path relative to `base` when it lies below it, else unchanged.
    pathname make_relative() const;
    pathname make_relative(const pathname& base) const;
    // 32-bit hash of the text (31-polynomial over the UTF-16 units), stable
    // across runs and machines: it names check files.
    uint32_t hash_code() const;

    // Lexical normalization: folds "//", "/./" and trailing "/"; keeps "..".
    pathname normalized() const;
};
