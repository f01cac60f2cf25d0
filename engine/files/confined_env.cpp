/*
 * Carries out file calls given by path so that they stay beneath a set of root directories. A call
 * first turns its path into a place, a root's index and the rest below it, and checks that the
 * root allows the action. It then either acts on the last name through its parent's descriptor,
 * which parent_of caches, or opens the whole path beneath the root with open_beneath. The public
 * calls at the end pass each result on for failure notes. Root descriptors, cached directories,
 * refusals and failures are shared between threads under _mutex.
 */
#include "engine/files/confined_env.h"

#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>

#include "engine/files/hook_call.h"

namespace {

// The most links one resolution follows, as the kernel allows.
constexpr int max_links = 40;
// openat2 may ask to be called again when a rename raced its "..".
constexpr int max_retries = 4;
// Directories remembered between calls of one step (a file's parent, the
// working directory, the staging directory, ...).
constexpr size_t max_cached_dirs = 16;

// Drops empty and "." components but keeps "..", which the callers must handle: "a//./b/../c"
// gives a, b, "..", c. An empty result stands for the starting directory itself.
std::deque<std::string> split(const std::string& rest) {
    std::deque<std::string> out;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        std::string c = rest.substr(i, j - i);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        i = j + 1;
    }
    return out;
}

// Lets a call that takes only a path act on an object already resolved and held open: the kernel
// leads this path to the open object itself, without looking up its name again.
std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// O_CREAT and O_TRUNC count even with O_RDONLY, since they can change the file system without a
// write access mode.
bool writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

}  // namespace

// Holds one descriptor and closes it through the env below when it goes away. A value of -1 means
// it holds nothing, so the result of a failed open can be put in directly and tested with get().
class confined_env::owned_fd {
  public:
    // `owns` false: the descriptor belongs to someone else (a root's).
    owned_fd(env* below, int fd, bool owns = true) : _below(below), _fd(fd), _owns(owns) {}
    ~owned_fd() { reset(-1); }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    // The source is emptied so that only one object closes the descriptor. The stack in walk
    // relies on this when it grows and moves its entries.
    owned_fd(owned_fd&& o) noexcept : _below(o._below), _fd(o._fd), _owns(o._owns) { o._fd = -1; }
    int get() const { return _fd; }
    // Hands the descriptor to the caller, who must close it from then on.
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    // Keeps errno across the close, because a destructor often runs between a failed call and the
    // moment its caller reads errno.
    void reset(int fd) {
        if (_fd >= 0 && _owns) {
            int saved = errno;
            _below->close(_fd);
            errno = saved;
        }
        _fd = fd;
    }

  private:
    env* _below;
    int _fd;
    bool _owns;
};

// Root descriptors start as -1 and are opened by root_fd on first use, so a root may still be
// missing here. The list is sized from _roots, which must therefore be initialised before it.
confined_env::confined_env(run_roots roots, env* below)
    : _roots(std::move(roots)), _below(below), _root_fds(_roots.roots().size(), -1) {
    // The lock probe (file::is_locked) reads the kernel's table of locks.
    _roots.allow_read("/proc/locks");
}

// Cached directories and root descriptors are closed through _below, so that env must still be
// alive here.
confined_env::~confined_env() {
    _cache.clear();
    for (int fd : _root_fds) {
        if (fd >= 0)
            _below->close(fd);
    }
}

// Returns a copy, so the caller can read it while other threads go on adding refusals.
std::vector<confined_env::refusal> confined_env::refusals() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _refusals;
}

void confined_env::clear_refusals() {
    std::lock_guard<std::mutex> lock(_mutex);
    _refusals.clear();
}

void confined_env::refuse(const char* call, const char* path, const std::string& why, int err) {
    // A look that is refused answers "cannot tell" and changes nothing: the
    // caller goes on (a link in place of a destination is looked at before
    // it is replaced).  Only refused actions are recorded.
    const std::string c = call;
    if (c != "stat" && c != "lstat" && c != "access" && c != "statvfs") {
        if (failure_capture* capture = failure_capture::on_this_thread()) {
            // Work done for a command on another thread: its run records
            // the refusal in the command's turn.
            capture->refused().push_back({call, path, why});
        } else {
            // Runs before _mutex is taken: record_refusals locks it next, and the hook is free to
            // call back into this object.
            call_unless_running(_before_refusal, _in_before_refusal);
            record_refusals({{call, path, why}});
        }
    }
    // Set last, since the recording and the hook above may change errno.
    errno = err;
}

// The call's name is not compared. When unlink and then chmod are refused on the same path for the
// same reason, one entry remains and it names unlink.
void confined_env::record_refusals(const std::vector<refused_call>& refused) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const refused_call& n : refused) {
        // One line per path and reason is enough for the report.
        bool known = false;
        for (const refusal& r : _refusals)
            known = known || (r.path == n.path && r.why == n.why);
        if (!known)
            _refusals.push_back({n.call, n.path, n.why});
    }
}

void confined_env::set_before_refusal(std::function<void()> hook) {
    _before_refusal = std::move(hook);
}

// Joins text only: links, "." and ".." are left as they are. With the working directory "/srv",
// "a/b" becomes "/srv/a/b". An empty result means the working directory could not be read, and
// errno tells why.
std::string confined_env::absolute(const char* path) {
    if (path[0] == '/')
        return path;
    char buffer[4096];
    if (_below->getcwd(buffer, sizeof buffer) == nullptr)
        return std::string();
    std::string out = buffer;
    if (out != "/")
        out += "/";
    return out + path;
}

// Finds the deepest other root that contains this one. With the roots "/", "/srv" and "/srv/app",
// the last gets "/srv" and `rest` "app", while "/srv" gets "/" and "srv". Returns -1 and leaves
// `rest` alone when no other root contains it.
int confined_env::outer_root(int index, std::string& rest) const {
    const std::vector<run_root>& all = _roots.roots();
    const std::string& path = all[static_cast<size_t>(index)].path;
    int best = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& other = all[i].path;
        if (other == path || other.size() >= path.size())
            continue;
        // The "/" after the prefix is required, so that "/srv/ap" does not count as holding
        // "/srv/app". The length check above keeps that index inside the path.
        const bool holds = other == "/" ||
                           (path.compare(0, other.size(), other) == 0 && path[other.size()] == '/');
        if (holds && (best < 0 || other.size() > all[static_cast<size_t>(best)].path.size()))
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        const std::string& other = all[static_cast<size_t>(best)].path;
        rest = path.substr(other == "/" ? 1 : other.size() + 1);
    }
    return best;
}

// Opens a root once and keeps its descriptor until destruction, so callers borrow it and must not
// close it. The recursion ends because each outer root has a strictly shorter path. A failed open
// is not remembered and is tried again at the next call.
int confined_env::root_fd(int index) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_root_fds[static_cast<size_t>(index)] >= 0)
            return _root_fds[static_cast<size_t>(index)];
    }
    const run_root& r = _roots.roots()[static_cast<size_t>(index)];
    std::string rest;
    const int outer = outer_root(index, rest);
    int fd;
    if (outer < 0) {
        // A root's own path is the user's and is followed as given.
        fd = _below->open(r.path.c_str(), O_PATH | O_DIRECTORY, 0);
    } else {
        // A root inside another one is reached beneath that one, so that a
        // link planted on the way cannot move it.
        const int base = root_fd(outer);
        if (base < 0)
            return -1;
        fd = resolve(base, _roots.roots()[static_cast<size_t>(outer)].path, rest,
                     O_PATH | O_DIRECTORY, 0);
    }
    if (fd < 0)
        return -1;
    // The lock was not held during the open, because opening an outer root comes back through this
    // function and takes it again.
    std::lock_guard<std::mutex> lock(_mutex);
    int& slot = _root_fds[static_cast<size_t>(index)];
    // Another thread may have opened the same root meanwhile. Its descriptor stays, since it may
    // be in use already, and this one is closed.
    if (slot >= 0) {
        _below->close(fd);
        return slot;
    }
    slot = fd;
    return slot;
}

// Tells paths that lie in no root but lead down to one, such as "/srv" when the root is
// "/srv/app". The calls that ask this pass such a path straight to the env below.
bool confined_env::above_roots(const char* path) {
    if (path == nullptr)
        return false;
    const std::string full = absolute(path);
    std::string rest;
    return _roots.find(full, rest) < 0 && _roots.is_ancestor(full);
}

// Turns a path into a place and checks it, without touching the path itself on disk. The empty
// path must be caught here, since joining it to the working directory would name that directory.
bool confined_env::locate(const char* call, const char* path, bool write, place& out) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    return locate_full(call, path, absolute(path), write, out);
}

bool confined_env::locate_full(const char* call, const char* path, const std::string& full,
                               bool write, place& out) {
    // errno is still the one from the failed getcwd in absolute.
    if (full.empty())
        return false;
    out.root = _roots.find(full, out.rest);
    return check_found(call, path, write, out);
}

// The two refusals differ in errno: EACCES for a path outside the roots, EROFS for a write beneath
// a read-only one.
bool confined_env::check_found(const char* call, const char* path, bool write, place& out) {
    if (out.root < 0) {
        refuse(call, path, "it is outside every place this run may use", EACCES);
        return false;
    }
    const run_root& r = _roots.roots()[static_cast<size_t>(out.root)];
    if (write && !r.writable) {
        refuse(call, path, r.path + " (" + run_roots::kind_name(r.kind) + ") is read-only", EROFS);
        return false;
    }
    return true;
}

// Opens `rest` beneath `root`, by openat2 where that can answer and by walk otherwise. Both report
// an escape as EXDEV, which open_beneath turns into a refusal.
int confined_env::resolve(int root, const std::string& root_path, const std::string& rest,
                          int flags, mode_t mode) {
    // An empty `rest` is the root itself, and the system would answer ENOENT to an empty path.
    const char* relative = rest.empty() ? "." : rest.c_str();
    if (!_walk_only && !_no_openat2) {
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            int fd = _below->openat2(root, relative, flags, mode,
                                     RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
            if (fd >= 0)
                return fd;
            if (errno == ENOSYS) {
                // Remembered, so that later calls go straight to the walk instead of asking a
                // kernel that lacks the call.
                _no_openat2 = true;
                break;
            }
            // EXDEV: an escape, or an absolute link that the walk may find
            // to stay inside; EAGAIN: a race the kernel asks us to retry.
            if (errno == EXDEV)
                break;
            // Other errors, such as ENOENT, are final answers that the walk would only repeat.
            // When every attempt ends in EAGAIN, the walk takes over.
            if (errno != EAGAIN)
                return -1;
        }
    }
    return walk(root, root_path, rest, flags, mode);
}

// Resolves `rest` one component at a time from the root's descriptor, never
// letting the system follow a link: each link met is read and its text
// resolved here, beneath the root.  ".." above the root and absolute links
// that point elsewhere are EXDEV, as with openat2.
int confined_env::walk(int root, const std::string& root_path, const std::string& rest, int flags,
                       mode_t mode) {
    // The way from the root to the current directory, one open descriptor for each level. ".."
    // drops the last entry instead of asking the system, so a directory moved during the walk
    // cannot lead it above the root. For "a/../b", a is opened and dropped, and b is opened in the
    // root.
    std::vector<owned_fd> stack;  // directories below the root
    auto current = [&]() { return stack.empty() ? root : stack.back().get(); };
    std::deque<std::string> todo = split(rest);
    int links = 0;
    int races = 0;
    if (todo.empty())
        return _below->openat(root, ".", flags & ~O_NOFOLLOW, mode);

    // Puts a link's text in front of what is left to resolve.
    auto expand = [&](const std::string& text) -> bool {
        // Counts links over the whole resolution, not per component, so two links that point at
        // each other end in ELOOP at the 41st step.
        if (++links > max_links) {
            errno = ELOOP;
            return false;
        }
        std::deque<std::string> parts;
        // An absolute link is accepted only when its text lies beneath this root. With the root
        // "/srv", "/srv/lib/x" starts again from the root with "lib/x", and "/etc/x" is EXDEV.
        // Other roots of the run do not count here.
        if (!text.empty() && text[0] == '/') {
            std::string rel;
            run_roots only;
            only.add(root_path, root_kind::target);
            if (only.find(text, rel) != 0) {
                errno = EXDEV;
                return false;
            }
            stack.clear();
            parts = split(rel);
        } else {
            // A relative text goes on from the directory that holds the link, which is still the
            // current one because the link itself was never pushed.
            parts = split(text);
        }
        // With "c" left to resolve, a link to "x/y" leaves x, y, c.
        todo.insert(todo.begin(), parts.begin(), parts.end());
        return true;
    };
    auto read_link = [&](int dir, const std::string& name, std::string& text) -> bool {
        char buffer[4096];
        ssize_t n = _below->readlinkat(dir, name.c_str(), buffer, sizeof buffer);
        // A text that fills the buffer may have been cut short, so it is not used.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buffer)
            return false;
        text.assign(buffer, static_cast<size_t>(n));
        return true;
    };

    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == "..") {
            // At the root there is nothing to go up to, so this is an escape even if the path
            // would come back later.
            if (stack.empty()) {
                errno = EXDEV;
                return -1;
            }
            stack.pop_back();
            if (todo.empty())
                return _below->openat(current(), ".", flags & ~O_NOFOLLOW, mode);
            continue;
        }
        const bool last = todo.empty();
        const bool follow = !last || (flags & O_NOFOLLOW) == 0;
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing on it, so fstat on the
        // descriptor tells what the name is. Components before the last always come this way,
        // whatever flags the caller gave.
        if (!last || (flags & O_PATH) != 0) {
            owned_fd fd(_below, _below->openat(current(), c.c_str(), O_PATH | O_NOFOLLOW, 0));
            if (fd.get() < 0)
                return -1;
            struct stat st;
            if (_below->fstat(fd.get(), &st) != 0)
                return -1;
            // A final link is followed only if the caller left out O_NOFOLLOW; otherwise the
            // descriptor of the link itself is returned below.
            if (S_ISLNK(st.st_mode) && follow) {
                std::string text;
                if (!read_link(current(), c, text))
                    return -1;
                if (!expand(text))
                    return -1;
                continue;
            }
            if (!last) {
                if (!S_ISDIR(st.st_mode)) {
                    errno = ENOTDIR;
                    return -1;
                }
                // The descriptor that was just checked becomes the current directory, so a later
                // rename of that name cannot change where the walk stands.
                stack.push_back(std::move(fd));
                continue;
            }
            if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            return fd.release();
        }
        // The last component is opened with the caller's own flags, including O_CREAT. O_NOFOLLOW
        // is added so that a link shows up as ELOOP, or as ENOTDIR when O_DIRECTORY is set,
        // instead of being followed by the system.
        int fd = _below->openat(current(), c.c_str(), flags | O_NOFOLLOW, mode);
        if (fd >= 0 || !follow || (errno != ELOOP && errno != ENOTDIR))
            return fd;
        // The last component is a link (or raced into one): follow it here.
        const int err = errno;
        std::string text;
        if (!read_link(current(), c, text)) {
            // EINVAL says that the name is not a link. It is opened again up to three times; a
            // plain file opened with O_DIRECTORY also takes this path and ends with its ENOTDIR.
            if (errno == EINVAL && ++races < max_retries) {
                todo.push_front(c);  // not a link after all: it changed, ask again
                continue;
            }
            // Reports why the open failed, not why reading the link did.
            errno = err;
            return -1;
        }
        if (!expand(text))
            return -1;
    }
    // Reached when the last link leaves nothing to resolve, for example one whose text is "." or
    // the root's own path. The current directory is then the answer.
    return _below->openat(current(), ".", flags & ~O_NOFOLLOW, mode);
}

// Resolves the whole path, following a final link unless the flags forbid it. Only an escape
// becomes a refusal, with EACCES; other errors reach the caller unchanged.
int confined_env::open_beneath(const char* call, const char* path, const place& p, int flags,
                               mode_t mode) {
    const int root = root_fd(p.root);
    if (root < 0)
        return -1;
    const std::string& root_path = _roots.roots()[static_cast<size_t>(p.root)].path;
    int fd = resolve(root, root_path, p.rest, flags, mode);
    if (fd < 0 && errno == EXDEV)
        refuse(call, path, "it leads out of " + root_path + " (through \"..\" or a link)", EACCES);
    return fd;
}

// Splits a place into its parent, returned as an open directory, and its last name, which is left
// unresolved: "a/b/c" gives the directory a/b and "c". Callers then act on that name relative to
// the descriptor, so a link there is not followed on the way. A root has no parent here and is
// refused with EBUSY.
confined_env::dir_ref confined_env::parent_of(const char* call, const char* path, const place& p,
                                              std::string& name) {
    if (p.rest.empty()) {
        refuse(call, path, "it is a root of this run", EBUSY);
        return nullptr;
    }
    // The parent's path is a part of `rest` (no copy) unless it must be
    // put together without its ".." components; a copy is made only for a
    // directory that is not cached.
    std::string_view parent_rest;
    std::string assembled;
    // A plain name such as "a..b" also fails this test; it takes the longer way and gets the same
    // result.
    if (p.rest.find("..") == std::string::npos) {
        // The usual case: a normal relative path, cut at its last "/".
        const size_t slash = p.rest.rfind('/');
        if (slash == std::string::npos) {
            name = p.rest;
        } else {
            name.assign(p.rest, slash + 1);
            parent_rest = std::string_view(p.rest).substr(0, slash);
        }
    } else {
        std::deque<std::string> parts = split(p.rest);
        // There is at least one component, since `rest` contains "..".
        name = parts.back();
        // A path that ends in ".." gives no name that could be acted on in its parent.
        if (name == "..") {
            errno = EINVAL;
            return nullptr;
        }
        parts.pop_back();
        // Only empty and "." components are gone at this point: "a/./../b/c" gives the parent
        // "a/../b", whose ".." is left to resolve.
        for (const std::string& c : parts)
            assembled += (assembled.empty() ? "" : "/") + c;
        parent_rest = assembled;
    }
    if (parent_rest.empty()) {
        const int root = root_fd(p.root);
        if (root < 0)
            return nullptr;
        // Wrapped without ownership, because the root's descriptor belongs to _root_fds and must
        // outlive this reference.
        return std::make_shared<owned_fd>(_below, root, false);
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Calls come directory by directory: the one used last first.
        if (_last_used < _cache.size()) {
            cached_dir& c = _cache[_last_used];
            if (c.root == p.root && c.rest == parent_rest) {
                c.used = ++_uses;
                // The shared reference keeps the directory open for the caller even if the entry
                // is evicted or forgotten meanwhile.
                return c.dir;
            }
        }
        for (size_t i = 0; i < _cache.size(); ++i) {
            cached_dir& c = _cache[i];
            if (c.root == p.root && c.rest == parent_rest) {
                c.used = ++_uses;
                _last_used = i;
                return c.dir;
            }
        }
    }
    const place parent{p.root, std::string(parent_rest)};
    // Opened without the lock, since root_fd and refuse take it themselves. Two threads may
    // therefore both add the same directory; lookups use either entry and forget drops both.
    const int fd = open_beneath(call, path, parent, O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return nullptr;
    auto dir = std::make_shared<owned_fd>(_below, fd);
    std::lock_guard<std::mutex> lock(_mutex);
    // Makes room by dropping the entry with the lowest use count, that is, the one unused for
    // longest.
    if (_cache.size() >= max_cached_dirs) {
        auto oldest = std::min_element(
            _cache.begin(), _cache.end(),
            [](const cached_dir& a, const cached_dir& b) { return a.used < b.used; });
        _cache.erase(oldest);
    }
    const std::string& root_path = _roots.roots()[static_cast<size_t>(parent.root)].path;
    // The absolute text of the directory, which cached_parent compares with the start of a
    // caller's path. The test for "/" avoids a double slash.
    std::string full = root_path;
    if (root_path != "/")
        full += '/';
    full += parent.rest;
    _cache.push_back({parent.root, parent.rest, dir, ++_uses, std::move(full)});
    // Set anew because an eviction shifts the positions of the entries after it.
    _last_used = _cache.size() - 1;
    return dir;
}

// A short cut that looks for the parent of an absolute path by its text alone, without building
// strings. Null means only that the usual way must be taken; it is not a refusal and leaves errno
// alone. It does not check whether the root is writable, so it serves reading calls only.
confined_env::dir_ref confined_env::cached_parent(const char* path, const char*& name) {
    if (path == nullptr || path[0] != '/')
        return nullptr;
    // Only a "/" followed by "/" or "." (or by nothing) can start what needs
    // lexical work; a name that starts with "." goes the usual way too.
    const size_t n = std::strlen(path);
    size_t slash = 0;
    // Visits every "/" and ends with `slash` at the last one: "/srv/a/f" gives the parent "/srv/a"
    // and the name "f". Paths with "//", a trailing "/" or a component that starts with "." leave
    // here.
    for (const char* at = path; at != nullptr;
         at = static_cast<const char*>(
             std::memchr(at + 1, '/', n - static_cast<size_t>(at + 1 - path)))) {
        const char next = at[1];
        if (next == '\0' || next == '/' || next == '.')
            return nullptr;
        slash = static_cast<size_t>(at - path);
    }
    if (slash == 0)
        return nullptr;  // the parent is "/"
    const std::string_view parent(path, slash);
    // A path that is a root or lies directly in one goes the usual way, where root_fd supplies the
    // descriptor; parent_of does not cache a root as a directory of its own.
    for (const run_root& r : _roots.roots())
        if ((r.path.size() == n && r.path.compare(0, n, path) == 0) || r.path == parent)
            return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    auto hit = [&](size_t i) {
        cached_dir& c = _cache[i];
        c.used = ++_uses;
        _last_used = i;
        // Points into the caller's path, so it is valid only as long as that string.
        name = path + slash + 1;
        return c.dir;
    };
    if (_last_used < _cache.size() && _cache[_last_used].full == parent)
        return hit(_last_used);
    for (size_t i = 0; i < _cache.size(); ++i)
        if (_cache[i].full == parent)
            return hit(i);
    return nullptr;
}

// Drops the cached directories at and below a place after a call that may have removed or replaced
// it. Otherwise later calls would go on using the old directory under a name that now means
// something else.
void confined_env::forget(const place& p) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string key;
    for (const std::string& c : split(p.rest)) {
        if (c == "..") {
            _cache.clear();  // where it led is not known here
            return;
        }
        key += (key.empty() ? "" : "/") + c;
    }
    // For "a/b" this drops "a/b" and "a/b/c" but keeps "a/bc", because the compared prefix ends in
    // "/". An empty key drops the whole root. _last_used may now point elsewhere or past the end,
    // which is why its users check both the size and the entry.
    std::erase_if(_cache, [&](const cached_dir& c) {
        return c.root == p.root &&
               (key.empty() || c.rest == key || c.rest.compare(0, key.size() + 1, key + "/") == 0);
    });
}

void confined_env::forget_resolutions() {
    env::forget_resolutions();
    std::lock_guard<std::mutex> lock(_mutex);
    _cache.clear();
}

// ------------------------------------------------------------ the calls

int confined_env::open_impl(const char* path, int flags, mode_t mode) {
    // Answered here because absolute reads the first character, and because "" would otherwise
    // become the working directory.
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // Opens that write stay out of this short cut, since a hit does not check that the root is
    // writable.
    if (!writes(flags) && (flags & O_PATH) == 0) {
        // A file beside the one opened before: through its directory, as
        // below.  What is not a plain file there (a link, a file that may be
        // read from outside the roots) goes the usual way from the point
        // it would have reached.
        const char* name = nullptr;
        if (dir_ref dir = cached_parent(path, name)) {
            const int fd = _below->openat(dir->get(), name, flags | O_NOFOLLOW, mode);
            // ELOOP and ENOTDIR may mean that the name is a link. Any other result is final, and
            // so is every result when the caller asked not to follow.
            if (fd >= 0 || (flags & O_NOFOLLOW) != 0 || (errno != ELOOP && errno != ENOTDIR))
                return fd;
            const std::string full = path;
            if (_roots.may_read_file(full))
                return _below->open(path, flags, mode);
            place p;
            if (!locate_full("open", path, full, false, p))
                return -1;
            return open_beneath("open", path, p, flags, mode);
        }
    }
    const std::string full = absolute(path);
    // Checked before the roots, so that a file allowed for reading is not refused for lying
    // outside them. An open that writes does not get this exception.
    if (!writes(flags) && _roots.may_read_file(full))
        return _below->open(path, flags, mode);
    place p;
    if (!locate_full("open", path, full, writes(flags), p))
        return -1;
    if ((flags & O_PATH) == 0 && !p.rest.empty()) {
        // Through the parent: the last component is opened without
        // following, which is all it takes unless it is a link.
        std::string name;
        dir_ref dir = parent_of("open", path, p, name);
        if (!dir)
            return -1;
        const int fd = _below->openat(dir->get(), name.c_str(), flags | O_NOFOLLOW, mode);
        if (fd >= 0 || (flags & O_NOFOLLOW) != 0 || (errno != ELOOP && errno != ENOTDIR))
            return fd;
    }
    // Reached for O_PATH, for a root itself and for a final link, which is now followed beneath
    // the root.
    return open_beneath("open", path, p, flags, mode);
}

// Looks at the last name without following it. For anything but a link that already is the answer,
// so only links cost a full resolution and an extra descriptor.
int confined_env::stat_impl(const char* path, struct stat* st) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    {
        // A file beside the one looked at before: through its directory,
        // as below; a link (which may be a file readable from outside the
        // roots) goes the usual way from the point it would have reached.
        const char* name = nullptr;
        if (dir_ref dir = cached_parent(path, name)) {
            if (_below->fstatat(dir->get(), name, st, AT_SYMLINK_NOFOLLOW) != 0)
                return -1;
            if (!S_ISLNK(st->st_mode))
                return 0;
            const std::string full = path;
            if (_roots.may_read_file(full))
                return _below->stat(path, st);
            place p;
            if (!locate_full("stat", path, full, false, p))
                return -1;
            owned_fd fd(_below, open_beneath("stat", path, p, O_PATH, 0));
            if (fd.get() < 0)
                return -1;
            return _below->fstat(fd.get(), st);
        }
    }
    const std::string full = absolute(path);
    place p;
    p.root = full.empty() ? -1 : _roots.find(full, p.rest);
    // Both exceptions come before check_found, which would refuse these paths as outside the
    // roots.
    if ((p.root < 0 && !full.empty() && _roots.is_ancestor(full)) || _roots.may_read_file(full))
        return _below->stat(path, st);
    if (full.empty())
        return -1;
    if (!check_found("stat", path, false, p))
        return -1;
    if (!p.rest.empty()) {
        std::string name;
        dir_ref dir = parent_of("stat", path, p, name);
        if (!dir)
            return -1;
        if (_below->fstatat(dir->get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (!S_ISLNK(st->st_mode))
            return 0;
    } else {
        const int root = root_fd(p.root);
        return root < 0 ? -1 : _below->fstat(root, st);
    }
    // The name is a link: open what it leads to beneath the root and look at that descriptor.
    owned_fd fd(_below, open_beneath("stat", path, p, O_PATH, 0));
    if (fd.get() < 0)
        return -1;
    return _below->fstat(fd.get(), st);
}

int confined_env::lstat_impl(const char* path, struct stat* st) {
    if (above_roots(path))
        return _below->lstat(path, st);
    place p;
    if (!locate("lstat", path, false, p))
        return -1;
    if (p.rest.empty()) {
        // A root has no parent to look it up in, so its open descriptor is asked.
        const int root = root_fd(p.root);
        return root < 0 ? -1 : _below->fstat(root, st);
    }
    std::string name;
    dir_ref dir = parent_of("lstat", path, p, name);
    if (!dir)
        return -1;
    return _below->fstatat(dir->get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int confined_env::access_impl(const char* path, int mode) {
    if (above_roots(path))
        return _below->access(path, mode);
    place p;
    if (!locate("access", path, false, p))
        return -1;
    // O_PATH needs no read permission on the object itself. The access check through the
    // descriptor's path then judges `mode` on the very object that was resolved.
    owned_fd fd(_below, open_beneath("access", path, p, O_PATH, 0));
    if (fd.get() < 0)
        return -1;
    return _below->access(fd_path(fd.get()).c_str(), mode);
}

int confined_env::rename_impl(const char* from, const char* to) {
    place a, b;
    // Both ends must lie beneath writable roots, since a rename changes the directory it takes
    // from as well.
    if (!locate("rename", from, true, a) || !locate("rename", to, true, b))
        return -1;
    std::string from_name, to_name;
    dir_ref from_dir = parent_of("rename", from, a, from_name);
    if (!from_dir)
        return -1;
    // Caching this directory may evict the first one; from_dir keeps that one open until the
    // rename is done.
    dir_ref to_dir = parent_of("rename", to, b, to_name);
    if (!to_dir)
        return -1;
    const int rc =
        _below->renameat(from_dir->get(), from_name.c_str(), to_dir->get(), to_name.c_str());
    // Both names may have stood for directories. They are forgotten even when the rename failed,
    // which costs no more than opening them again.
    forget(a);
    forget(b);
    return rc;
}

int confined_env::unlink_impl(const char* path) {
    place p;
    if (!locate("unlink", path, true, p))
        return -1;
    std::string name;
    dir_ref dir = parent_of("unlink", path, p, name);
    if (!dir)
        return -1;
    // Removes the name itself, so a link goes and its target stays.
    const int rc = _below->unlinkat(dir->get(), name.c_str(), 0);
    forget(p);
    return rc;
}

int confined_env::rmdir_impl(const char* path) {
    place p;
    if (!locate("rmdir", path, true, p))
        return -1;
    std::string name;
    dir_ref dir = parent_of("rmdir", path, p, name);
    if (!dir)
        return -1;
    // AT_REMOVEDIR makes unlinkat remove a directory, and only an empty one.
    const int rc = _below->unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
    forget(p);
    return rc;
}

int confined_env::mkdir_impl(const char* path, mode_t mode) {
    // A missing root and its missing ancestors may be created: the user
    // named them.  A root inside another root is made beneath that one.
    if (above_roots(path))
        return _below->mkdir(path, mode);
    place p;
    if (path != nullptr && _roots.is_root(absolute(path))) {
        std::string rest;
        const int index = _roots.find(absolute(path), rest);
        // outer_root fills in `p.rest`, so with the roots "/srv" and "/srv/app" the new root
        // becomes the place "app" in "/srv". Through locate it would have an empty rest, which
        // parent_of refuses with EBUSY.
        const int outer = outer_root(index, p.rest);
        if (outer < 0)
            return _below->mkdir(path, mode);
        p.root = outer;
    } else if (!locate("mkdir", path, true, p)) {
        return -1;
    }
    std::string name;
    dir_ref dir = parent_of("mkdir", path, p, name);
    if (!dir)
        return -1;
    return _below->mkdirat(dir->get(), name.c_str(), mode);
}

int confined_env::chmod_impl(const char* path, mode_t mode) {
    place p;
    if (!locate("chmod", path, true, p))
        return -1;
    if (!p.rest.empty()) {
        std::string name;
        dir_ref dir = parent_of("chmod", path, p, name);
        if (!dir)
            return -1;
        if (_below->fchmodat(dir->get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        // A link (EOPNOTSUPP), or a kernel that cannot refuse one (ENOSYS):
        // resolve the whole path beneath the root instead.
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return -1;
    }
    // Reached for a root itself or a final link. fchmod does not accept an O_PATH descriptor, so
    // the mode is set through the descriptor's path.
    owned_fd fd(_below, open_beneath("chmod", path, p, O_PATH, 0));
    if (fd.get() < 0)
        return -1;
    return _below->chmod(fd_path(fd.get()).c_str(), mode);
}

int confined_env::lchown_impl(const char* path, uid_t uid, gid_t gid) {
    place p;
    if (!locate("lchown", path, true, p))
        return -1;
    if (p.rest.empty()) {
        const int root = root_fd(p.root);
        // The empty path with AT_EMPTY_PATH makes the call act on the root's descriptor itself.
        return root < 0 ? -1 : _below->fchownat(root, "", uid, gid, AT_EMPTY_PATH);
    }
    std::string name;
    dir_ref dir = parent_of("lchown", path, p, name);
    if (!dir)
        return -1;
    return _below->fchownat(dir->get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

int confined_env::utimensat_impl(int dirfd, const char* path, const struct timespec times[2],
                                 int flags) {
    // Relative to a descriptor the caller holds: resolved already.
    if (path == nullptr || (dirfd != AT_FDCWD && path[0] != '/'))
        return _below->utimensat(dirfd, path, times, flags);
    place p;
    if (!locate("utimensat", path, true, p))
        return -1;
    // The times of a link itself are set by name in its parent. Every other case resolves the path
    // first and follows a final link beneath the root.
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && !p.rest.empty()) {
        std::string name;
        dir_ref dir = parent_of("utimensat", path, p, name);
        if (!dir)
            return -1;
        return _below->utimensat(dir->get(), name.c_str(), times, flags);
    }
    owned_fd fd(_below, open_beneath("utimensat", path, p, O_PATH, 0));
    if (fd.get() < 0)
        return -1;
    // The flags must be 0 here: the path under /proc is itself a link, and with
    // AT_SYMLINK_NOFOLLOW the call would stop at it.
    return _below->utimensat(AT_FDCWD, fd_path(fd.get()).c_str(), times, 0);
}

int confined_env::symlink_impl(const char* target, const char* link_path) {
    place p;
    if (!locate("symlink", link_path, true, p))
        return -1;
    std::string name;
    dir_ref dir = parent_of("symlink", link_path, p, name);
    if (!dir)
        return -1;
    // The target is stored as given and not checked; a link that leads out of the root is caught
    // when a later call resolves it.
    const int rc = _below->symlinkat(target, dir->get(), name.c_str());
    forget(p);
    return rc;
}

int confined_env::link_impl(const char* existing, const char* new_path) {
    place a, b;
    // The existing file needs only a readable root, while the new name needs a writable one.
    if (!locate("link", existing, false, a) || !locate("link", new_path, true, b))
        return -1;
    std::string from_name, to_name;
    dir_ref from_dir = parent_of("link", existing, a, from_name);
    if (!from_dir)
        return -1;
    dir_ref to_dir = parent_of("link", new_path, b, to_name);
    if (!to_dir)
        return -1;
    // With flags 0 a final link is not followed: the new name becomes another name of the link
    // itself.
    return _below->linkat(from_dir->get(), from_name.c_str(), to_dir->get(), to_name.c_str(), 0);
}

ssize_t confined_env::readlink_impl(const char* path, char* buf, size_t size) {
    place p;
    if (!locate("readlink", path, false, p))
        return -1;
    std::string name;
    dir_ref dir = parent_of("readlink", path, p, name);
    if (!dir)
        return -1;
    return _below->readlinkat(dir->get(), name.c_str(), buf, size);
}

DIR* confined_env::opendir_impl(const char* path) {
    place p;
    if (!locate("opendir", path, false, p))
        return nullptr;
    // Unlike the O_PATH opens elsewhere, this one needs O_RDONLY, since the entries are read
    // through the descriptor.
    owned_fd fd(_below, open_beneath("opendir", path, p, O_RDONLY | O_DIRECTORY, 0));
    if (fd.get() < 0)
        return nullptr;
    // On success the stream owns the descriptor and closes it in closedir, so fd must let go. On
    // failure fd still owns it and closes it.
    DIR* dir = _below->fdopendir(fd.get());
    if (dir != nullptr)
        fd.release();
    return dir;
}

int confined_env::statvfs_impl(const char* path, struct statvfs* st) {
    if (above_roots(path))
        return _below->statvfs(path, st);
    place p;
    if (!locate("statvfs", path, false, p))
        return -1;
    owned_fd fd(_below, open_beneath("statvfs", path, p, O_PATH, 0));
    if (fd.get() < 0)
        return -1;
    return _below->fstatvfs(fd.get(), st);
}

// Returns 0 only for a path strictly below a root and free of "..": with the root "/srv", "/srv/a"
// gives 0 while "/srv" and "/srv/a/../b" give 1. The test is on text alone, so the path need not
// exist.
int confined_env::is_boundary(const char* path) {
    if (path == nullptr)
        return 1;
    const std::string full = absolute(path);
    std::string rest;
    if (_roots.find(full, rest) < 0)
        return 1;
    // A path that goes up is not climbed at all.
    const std::deque<std::string> parts = split(rest);
    for (const std::string& c : parts) {
        if (c == "..")
            return 1;
    }
    return parts.empty() ? 1 : 0;
}

// ------------------------------------------------------------ failures

void confined_env::note_failure(const char* call, const char* path) {
    // Saved first and put back on both ways out, so the caller still sees the errno of the failed
    // call.
    const int err = errno;
    if (failure_capture* capture = failure_capture::on_this_thread()) {
        capture->note(call, path, err);
        errno = err;
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // ENOENT and EEXIST are often expected answers. They have a slot of their own so that they
    // never overwrite a more telling failure; within a slot the latest one wins.
    failed_call& slot = (err == ENOENT || err == EEXIST) ? _soft_failure : _hard_failure;
    slot = {call, path != nullptr ? path : "", err};
    errno = err;
}

// Picks by weight, not by time: a hard failure here, then whatever the env below reports, then a
// missing or already existing file. The lock is released while the env below is asked.
env::failed_call confined_env::last_failed_call() const {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_hard_failure.call.empty())
            return _hard_failure;
    }
    failed_call below = _below->last_failed_call();
    if (!below.call.empty())
        return below;
    std::lock_guard<std::mutex> lock(_mutex);
    return _soft_failure;
}

void confined_env::forget_failures() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _hard_failure = {};
        _soft_failure = {};
    }
    // The layer below must forget too, or last_failed_call would go on returning its old failure.
    _below->forget_failures();
}

int confined_env::open(const char* path, int flags, mode_t mode) {
    return noted("open", path, open_impl(path, flags, mode));
}
int confined_env::stat(const char* path, struct stat* st) {
    return noted("stat", path, stat_impl(path, st));
}
int confined_env::lstat(const char* path, struct stat* st) {
    return noted("lstat", path, lstat_impl(path, st));
}
int confined_env::access(const char* path, int mode) {
    return noted("access", path, access_impl(path, mode));
}
int confined_env::rename(const char* from, const char* to) {
    // A failed rename is noted under its source path, even when the destination was the cause.
    return noted("rename", from, rename_impl(from, to));
}
int confined_env::unlink(const char* path) {
    return noted("unlink", path, unlink_impl(path));
}
int confined_env::mkdir(const char* path, mode_t mode) {
    return noted("mkdir", path, mkdir_impl(path, mode));
}
int confined_env::rmdir(const char* path) {
    return noted("rmdir", path, rmdir_impl(path));
}
int confined_env::chmod(const char* path, mode_t mode) {
    return noted("chmod", path, chmod_impl(path, mode));
}
int confined_env::lchown(const char* path, uid_t uid, gid_t gid) {
    return noted("lchown", path, lchown_impl(path, uid, gid));
}
int confined_env::utimensat(int dirfd, const char* path, const struct timespec times[2],
                            int flags) {
    return noted("utimensat", path, utimensat_impl(dirfd, path, times, flags));
}
int confined_env::symlink(const char* target, const char* link_path) {
    // Noted under the link's own path, as the target is only text here; link likewise notes the
    // new path.
    return noted("symlink", link_path, symlink_impl(target, link_path));
}
int confined_env::link(const char* existing, const char* new_path) {
    return noted("link", new_path, link_impl(existing, new_path));
}
ssize_t confined_env::readlink(const char* path, char* buf, size_t size) {
    return noted("readlink", path, readlink_impl(path, buf, size));
}
DIR* confined_env::opendir(const char* path) {
    DIR* dir = opendir_impl(path);
    // The result is a pointer, so the failure is noted directly; note_failure leaves errno as
    // opendir_impl set it.
    if (dir == nullptr)
        note_failure("opendir", path);
    return dir;
}
int confined_env::statvfs(const char* path, struct statvfs* st) {
    return noted("statvfs", path, statvfs_impl(path, st));
}
