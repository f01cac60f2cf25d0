// pathname: a ustring that holds a file system path, separator "/".
#pragma once

#include <cstdint>
#include <utility>

#include "engine/strings/ustring.h"

class pathname : public ustring {
  public:
    pathname() = default;
    pathname(const char* p) : ustring(p) {}
    pathname(const std::string& p) : ustring(p) {}
    pathname(const ustring& p) : ustring(p) {}
    pathname(ustring&& p) noexcept : ustring(std::move(p)) {}
    pathname(const pathname& p) = default;
    pathname(pathname&& p) noexcept = default;
    pathname& operator=(const pathname& p) = default;
    pathname& operator=(pathname&& p) noexcept = default;
    pathname& operator=(const ustring& p);
    pathname& operator=(ustring&& p) noexcept {
        ustring::operator=(std::move(p));
        return *this;
    }
    pathname& operator=(const char* p) { return *this = ustring(p); }
    pathname& operator=(const std::string& p) { return *this = ustring(p); }

    // Appends `component` with exactly one "/" between (leading "/" of the
    // component are not doubled).  Appending to an empty path gives the
    // component itself; appending "" or "/" changes nothing.
    pathname& operator+=(const ustring& component);
    // The same as a new path: (dir.join(x)) == (copy of dir) += x.
    pathname join(const ustring& component) const;
    // Drops the last component ("/a/b" -> "/a", "/a" -> "/", "a" -> "",
    // "/" stays "/").  Trailing slashes are ignored.
    pathname& operator--();
    pathname get_parent() const;
    // Last component, trailing slashes ignored ("/a/b/" -> "b", "" for "/").
    ustring get_file() const;
    // Mount point that holds the path: walk up from the path (or, when it
    // does not exist, from its nearest existing ancestor) while st_dev stays
    // the same.  "/" for paths on the root file system.  Relative paths are
    // made absolute first.  The path itself is looked at with lstat (a final
    // symbolic link counts where the link lives), its ancestors with stat.
    // Empty when the path is empty or cannot be made absolute.  A bind mount
    // of a directory of the same file system has the same st_dev and is not
    // seen as a mount point.
    pathname get_volume() const;
    // The path below its volume, starting with "/" ("/" for the volume
    // itself).  volume + dir gives back the absolute path.  Empty when the
    // path is empty or cannot be made absolute.
    pathname get_dir() const;
    // True when the last component contains '*' or '?'.
    bool contains_wildcards() const;
    // True for "/" (and spellings of it such as "//", "/." or "/..").
    bool is_root() const;
    // Non-empty, no NUL characters, and no component longer than NAME_MAX
    // bytes, and the whole path with its final NUL within PATH_MAX bytes
    // (multibyte form).
    bool is_valid() const;
    // True when this path equals `parent` or lies below it (component-wise:
    // "/ab" is not below "/a").  Both are normalized lexically first, ".."
    // folded as make_absolute does ("/a/../etc" is below "/etc", not "/a").
    // An empty parent contains nothing.
    bool is_subpath_of(const pathname& parent) const;
    // Absolute form: relative paths are resolved against the current
    // directory; "." and ".." components, doubled and trailing slashes are
    // folded lexically (no symbolic links are followed; ".." at the root
    // stays at the root).  Empty for an empty path, or when the current
    // directory cannot be read.
    pathname make_absolute() const;
    // Relative form: leading "/" characters are stripped ("/a/b" -> "a/b"),
    // so that root + make_relative() re-roots a path.  With `base` given, the
    // path relative to `base` when it lies below it (both folded as in
    // is_subpath_of; "" when it is `base` itself), else unchanged.
    pathname make_relative() const;
    pathname make_relative(const pathname& base) const;
    // 32-bit hash of the text (31-polynomial over the UTF-16 units), stable
    // across runs and machines: it names check files.
    uint32_t hash_code() const;

    // Lexical normalization: folds "//", "/./", a leading "./" and trailing
    // "/"; keeps "..".  A relative path that folds to nothing is ".".
    pathname normalized() const;
};
