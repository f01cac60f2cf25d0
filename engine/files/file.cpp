#include "engine/files/file.h"

#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/files/env.h"
#include "engine/files/fd_guard.h"

namespace {

// Closes a directory stream of the seam when the scope ends.
class dir_guard {
  public:
    explicit dir_guard(DIR* dir) : _dir(dir) {}
    ~dir_guard() {
        if (_dir != nullptr) {
            int saved = errno;
            env::current()->closedir(_dir);
            errno = saved;
        }
    }
    dir_guard(const dir_guard&) = delete;
    dir_guard& operator=(const dir_guard&) = delete;
    DIR* get() const { return _dir; }

  private:
    DIR* _dir;
};

// Reads the names of a directory ("." and ".." left out).  False on error
// (errno set).
bool read_names(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = env::current()->opendir(dir.c_str());
    if (d == nullptr)
        return false;
    dir_guard guard(d);
    for (;;) {
        errno = 0;
        struct dirent* entry = env::current()->readdir(d);
        if (entry == nullptr) {
            if (errno != 0)
                return false;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        names.emplace_back(name);
    }
    return true;
}

std::string child(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Removes a file, a link or a whole tree at `path`; links are removed, never
// followed.  Goes on after a failure and reports the first error (0 = done).
int remove_tree(const std::string& path) {
    struct stat st {};
    if (env::current()->lstat(path.c_str(), &st) != 0)
        return last_error();
    if (!S_ISDIR(st.st_mode)) {
        return env::current()->unlink(path.c_str()) == 0 ? 0 : last_error();
    }
    std::vector<std::string> names;
    if (!read_names(path, names))
        return last_error();
    int first = 0;
    for (const auto& name : names) {
        int err = remove_tree(child(path, name));
        if (err != 0 && first == 0)
            first = err;
    }
    if (env::current()->rmdir(path.c_str()) != 0 && first == 0)
        first = last_error();
    return first;
}

int remove_plain(const std::string& path) {
    struct stat st {};
    if (env::current()->lstat(path.c_str(), &st) != 0)
        return last_error();
    int rc = S_ISDIR(st.st_mode) ? env::current()->rmdir(path.c_str())
                                 : env::current()->unlink(path.c_str());
    return rc == 0 ? 0 : last_error();
}

// Entries of `dir` that match `pattern`: removed (with their content when
// `descend` is set; directories only when empty otherwise).  With `descend`,
// non-matching sub-directories (not links to them) are searched too.
int remove_matching(const std::string& dir, const ustring& pattern, int descend) {
    std::vector<std::string> names;
    if (!read_names(dir, names))
        return last_error();
    int first = 0;
    auto note = [&first](int err) {
        if (err != 0 && first == 0)
            first = err;
    };
    for (const auto& name : names) {
        std::string path = child(dir, name);
        struct stat st {};
        if (env::current()->lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                note(last_error());  // gone meanwhile is fine
            continue;
        }
        bool is_dir = S_ISDIR(st.st_mode);
        if (ustring(name).matches_pattern(pattern)) {
            if (!is_dir) {
                note(env::current()->unlink(path.c_str()) == 0 ? 0 : last_error());
            } else if (descend) {
                note(remove_tree(path));
            } else if (env::current()->rmdir(path.c_str()) != 0 && errno != ENOTEMPTY &&
                       errno != EEXIST) {
                note(last_error());
            }
        } else if (is_dir && descend) {
            note(remove_matching(path, pattern, descend));
        }
    }
    return first;
}

// ---------------------------------------------------------------- locks
//
// The rule of "locked" lives here.  A file is locked for us when
//   - another process holds a lock on it (flock, POSIX record lock or
//     open-file-description lock): any lock blocks a destination, an
//     exclusive (write) lock blocks a source; or
//   - as a destination, it cannot be opened for writing because it is busy
//     (ETXTBSY: a program running from it).
// Locks are read from /proc/locks by device and inode, which needs no
// descriptor on the file: closing a descriptor drops every POSIX record lock
// that our own process holds on the file, so a probe that opened and closed
// the file could silently release our own locks.  Locks held by our own
// process never count.  The ETXTBSY probe opens the file (for writing,
// without truncating) and is skipped when our process holds a POSIX lock on
// it.  Without /proc/locks the probe falls back to descriptors: a
// non-blocking flock() attempt on a fresh descriptor, released at once
// (flock locks belong to the open file description, so this never touches a
// lock held elsewhere in our process), and F_GETLK for record locks.

struct lock_scan {
    bool readable = false;     // /proc/locks could be read
    bool other_read = false;   // another process holds a shared lock
    bool other_write = false;  // another process holds an exclusive lock
    bool own_posix = false;    // our process holds a POSIX record lock
};

bool read_all(const char* path, std::string& out) {
    int fd = env::current()->open(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    fd_guard guard(fd);
    char buffer[8192];
    for (;;) {
        ssize_t n = env::current()->read(fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

lock_scan scan_locks(const struct stat& st) {
    lock_scan scan;
    std::string text;
    if (!read_all("/proc/locks", text))
        return scan;
    scan.readable = true;
    long self = static_cast<long>(getpid());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // "N: CLASS MODE TYPE PID MAJ:MIN:INODE START END"; waiters carry "->".
        if (line.find("->") != std::string::npos)
            continue;
        char cls[16] = {0}, mode[16] = {0}, type[16] = {0};
        long pid = 0;
        unsigned int maj = 0, min = 0;
        unsigned long long ino = 0;
        int n = std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%llu", cls, mode, type,
                            &pid, &maj, &min, &ino);
        if (n != 7)
            continue;
        if (std::strcmp(cls, "FLOCK") != 0 && std::strcmp(cls, "POSIX") != 0 &&
            std::strcmp(cls, "OFDLCK") != 0)
            continue;  // leases and delegations are not locks
        if (maj != major(st.st_dev) || min != minor(st.st_dev) ||
            ino != static_cast<unsigned long long>(st.st_ino))
            continue;
        if (pid == self) {
            if (std::strcmp(cls, "POSIX") == 0)
                scan.own_posix = true;
            continue;
        }
        if (std::strcmp(type, "WRITE") == 0)
            scan.other_write = true;
        else
            scan.other_read = true;
    }
    return scan;
}

// Descriptor probe used when /proc/locks is not there.
bool probe_locks(const char* path, bool is_dir, int for_source) {
    int fd =
        env::current()->open(path, (is_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    fd_guard guard(fd);
    int op = (for_source ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (env::current()->flock(fd, op) != 0) {
        if (errno == EWOULDBLOCK)
            return true;
    } else {
        env::current()->flock(fd, LOCK_UN);
    }
    struct flock fl {};
    fl.l_type = for_source ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (env::current()->fcntl_lock(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        return true;
    return false;
}

// ---------------------------------------------------------------- temp names
//
// Suffixes come from a process-wide counter mapped through an affine
// permutation of [0, 62^6): distinct counter values give distinct suffixes,
// so the process never generates a name twice; the random multiplier and
// offset keep other processes from walking the same sequence.
constexpr unsigned long long suffix_space = 56800235584ULL;  // 62^6
const char suffix_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct suffix_source {
    unsigned long long mul;
    unsigned long long add;
    std::atomic<unsigned long long> counter{0};
    suffix_source() {
        std::random_device rd;
        unsigned long long seed = (static_cast<unsigned long long>(rd()) << 32) ^ rd() ^
                                  static_cast<unsigned long long>(getpid()) ^
                                  static_cast<unsigned long long>(
                                      std::chrono::steady_clock::now().time_since_epoch().count());
        std::mt19937_64 gen(seed);
        // Coprime to 62^6 = 2^6 * 31^6: odd and not a multiple of 31.
        do {
            mul = (gen() % suffix_space) | 1ULL;
        } while (mul % 31 == 0);
        add = gen() % suffix_space;
    }
    std::string next() {
        unsigned long long n = counter.fetch_add(1) % suffix_space;
        unsigned __int128 v = static_cast<unsigned __int128>(n) * mul + add;
        unsigned long long x = static_cast<unsigned long long>(v % suffix_space);
        std::string s(6, '0');
        for (int i = 5; i >= 0; --i) {
            s[static_cast<size_t>(i)] = suffix_chars[x % 62];
            x /= 62;
        }
        return s;
    }
};

suffix_source& suffixes() {
    static suffix_source source;
    return source;
}

}  // namespace

bool read_directory_names(const std::string& dir, std::vector<std::string>& names) {
    return read_names(dir, names);
}

// ---------------------------------------------------------------- file

int file::fail() {
    _error = last_error();
    return 0;
}

file file::open_when_changed(const pathname& path, const struct stat& status) {
    file f(path);
    f._status = status;
    f._held = true;
    f._open_when_changed = true;
    return f;
}

int file::open_for_change() {
    const int fd =
        env::current()->open(_path.mbcs_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    _opened = std::make_shared<fd_guard>(fd);
    _fd = fd;
    // The status stays known; from now on it is the descriptor's.
    _known = true;
    _held = false;
    return 1;
}

int file::hold_status() {
    if (env::current()->stat(_path.mbcs_str(), &_status) != 0)
        return fail();
    _known = true;
    _held = true;
    return 1;
}

int file::stat_of(struct stat& st) {
    if (_held) {
        st = _status;
        return 0;
    }
    if (_fd < 0)
        return env::current()->stat(_path.mbcs_str(), &st);
    if (!_known) {
        if (env::current()->fstat(_fd, &_status) != 0)
            return -1;
        _known = true;
    }
    st = _status;
    return 0;
}

int file::exists() {
    struct stat st {};
    const int rc =
        _fd >= 0 || _open_when_changed ? stat_of(st) : env::current()->lstat(_path.mbcs_str(), &st);
    if (rc != 0)
        return fail();
    return 1;
}

int file::is_file() {
    struct stat st {};
    if (stat_of(st) != 0)
        return fail();
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int file::is_directory() {
    struct stat st {};
    if (stat_of(st) != 0)
        return fail();
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int file::is_link() {
    struct stat st {};
    if (env::current()->lstat(_path.mbcs_str(), &st) != 0)
        return fail();
    return S_ISLNK(st.st_mode) ? 1 : 0;
}

int file::is_locked(int for_source) {
    const char* path = _path.mbcs_str();
    struct stat st {};
    if (env::current()->stat(path, &st) != 0) {
        fail();
        return 0;  // missing (or unreachable): nothing holds it
    }
    lock_scan scan = scan_locks(st);
    if (scan.readable) {
        if (scan.other_write || (!for_source && scan.other_read))
            return 1;
    } else if (probe_locks(path, S_ISDIR(st.st_mode), for_source)) {
        return 1;
    }
    if (!for_source && S_ISREG(st.st_mode) && !scan.own_posix) {
        int fd = env::current()->open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK, 0);
        if (fd < 0) {
            if (errno == ETXTBSY)
                return 1;
        } else {
            env::current()->close(fd);
        }
    }
    return 0;
}

int file::can_read() {
    const char* path = _path.mbcs_str();
    struct stat st {};
    if (env::current()->stat(path, &st) != 0)
        return fail();
    int mode = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
    if (env::current()->access(path, mode) != 0)
        return fail();
    if (!S_ISDIR(st.st_mode) && is_locked(1)) {
        _error = EWOULDBLOCK;
        return 0;
    }
    return 1;
}

int file::can_rename() {
    pathname parent = _path.get_parent();
    if (parent.is_empty())
        parent = pathname(".");
    // rename(2) needs only the directory: neither a lock held on the file
    // nor a program running from it stops a rename on Linux.
    if (env::current()->access(parent.mbcs_str(), W_OK | X_OK) != 0)
        return fail();
    return 1;
}

int file::mk_dir() {
    const char* path = _path.mbcs_str();
    if (env::current()->mkdir(path, 0777) == 0)
        return 1;
    if (errno == EEXIST) {
        struct stat st {};
        if (env::current()->stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 1;
        _error = EEXIST;
        return 0;
    }
    return fail();
}

int file::mk_tree() {
    std::string path = _path.to_mbcs();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        _error = ENOENT;
        return 0;
    }
    env* e = env::current();
    // Most calls find the directory there already: one look.
    struct stat st {};
    if (e->stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 1;
        _error = ENOTDIR;
        return 0;
    }
    if (errno != ENOENT)
        return fail();
    // Up to the nearest ancestor that exists, then down, creating each
    // missing directory.
    std::vector<size_t> missing{path.size()};
    for (size_t end = path.size();;) {
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0)
            break;  // a relative first component, or "/": nothing above to look at
        const std::string prefix = path.substr(0, slash);
        if (e->stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                _error = ENOTDIR;
                return 0;
            }
            break;
        }
        if (errno != ENOENT)
            return fail();
        missing.push_back(slash);
        end = slash;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string prefix = path.substr(0, *it);
        if (e->mkdir(prefix.c_str(), 0777) == 0)
            continue;
        if (errno != EEXIST)
            return fail();
        // Made meanwhile by someone else: fine if it is a directory.
        if (e->stat(prefix.c_str(), &st) != 0)
            return fail();
        if (!S_ISDIR(st.st_mode)) {
            _error = ENOTDIR;
            return 0;
        }
    }
    return 1;
}

int file::remove(int recursive) {
    std::string path = _path.to_mbcs();
    int err = recursive ? remove_tree(path) : remove_plain(path);
    if (err != 0) {
        _error = err;
        return 0;
    }
    return 1;
}

int file::remove(const ustring& pattern, int descend) {
    int err = remove_matching(_path.to_mbcs(), pattern, descend);
    if (err != 0) {
        _error = err;
        return 0;
    }
    return 1;
}

int file::list(std::vector<pathname>& out, const ustring& pattern) {
    std::vector<std::string> names;
    if (!read_names(_path.to_mbcs(), names)) {
        fail();
        return -1;
    }
    std::sort(names.begin(), names.end());
    int added = 0;
    for (const auto& name : names) {
        pathname entry(name);
        if (!entry.matches_pattern(pattern))
            continue;
        out.push_back(std::move(entry));
        ++added;
    }
    return added;
}

int file::copy(file& dest, int move) {
    const char* from = _path.mbcs_str();
    std::string to = dest.get_path().to_mbcs();
    if (move) {
        if (env::current()->rename(from, to.c_str()) != 0)
            return fail();
        return 1;
    }
    int in = env::current()->open(from, O_RDONLY | O_NOCTTY, 0);
    if (in < 0)
        return fail();
    fd_guard in_guard(in);
    struct stat st {};
    if (env::current()->fstat(in, &st) != 0)
        return fail();
    if (!S_ISREG(st.st_mode)) {
        _error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 0;
    }
    pathname dir = dest.get_path().get_parent();
    if (dir.is_empty())
        dir = pathname(".");
    std::optional<pathname> temp = get_temp_name(dir, ".cp", 1);
    if (!temp)
        return fail();
    std::string temp_path = temp->to_mbcs();
    auto give_up = [&]() {
        int err = last_error();
        env::current()->unlink(temp_path.c_str());
        _error = err;
        return 0;
    };
    int out = env::current()->open(temp_path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY, 0);
    if (out < 0)
        return give_up();
    fd_guard out_guard(out);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = env::current()->read(in, buffer.data(), buffer.size());
        if (n < 0)
            return give_up();
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w =
                env::current()->write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0)
                return give_up();
            if (w == 0) {
                errno = EIO;
                return give_up();
            }
            done += w;
        }
    }
    if (env::current()->fsync(out) != 0)
        return give_up();
    if (out_guard.close() != 0)
        return give_up();
    if (env::current()->chmod(temp_path.c_str(), st.st_mode & 07777) != 0)
        return give_up();
    if (env::current()->rename(temp_path.c_str(), to.c_str()) != 0)
        return give_up();
    return 1;
}

int file::rename_to(const pathname& target, int flag) {
    (void)flag;
    if (env::current()->rename(_path.mbcs_str(), target.mbcs_str()) != 0)
        return fail();
    return 1;
}

std::optional<pathname> file::get_temp_name(const pathname& dir, const ustring& prefix, int flag,
                                            mode_t file_mode) {
    std::string base = dir.to_mbcs();
    if (base.empty())
        base.push_back('.');
    if (base.back() != '/')
        base += '/';
    base += prefix.to_mbcs();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string path = base + suffixes().next();
        if (flag) {
            int fd = env::current()->open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY,
                                          file_mode);
            if (fd >= 0) {
                env::current()->close(fd);
                return pathname(path);
            }
        } else if (env::current()->mkdir(path.c_str(), 0700) == 0) {
            return pathname(path);
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

long long file::get_size() {
    struct stat st {};
    if (stat_of(st) != 0) {
        fail();
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

ustring file::get_version() {
    return ustring();
}

namespace {
enum class which_time { change, access, write };
}  // namespace

long file::time_of(int which_one) {
    const auto which = static_cast<which_time>(which_one);
    struct stat st {};
    if (stat_of(st) != 0) {
        fail();
        return -1;
    }
    switch (which) {
        case which_time::access:
            return static_cast<long>(st.st_atime);
        case which_time::write:
            return static_cast<long>(st.st_mtime);
        case which_time::change:
            break;
    }
    return static_cast<long>(st.st_ctime);
}

long file::creation_time() {
    return time_of(static_cast<int>(which_time::change));
}
long file::last_access_time() {
    return time_of(static_cast<int>(which_time::access));
}
long file::last_archive_time() {
    return time_of(static_cast<int>(which_time::change));
}
long file::last_write_time() {
    return time_of(static_cast<int>(which_time::write));
}

namespace {
// One row per bit of the UNIX attribute layout.
struct mask_bit {
    uint32_t mask;
    mode_t mode;
};
constexpr mask_bit mask_bits[] = {
    {0x4000, S_IRUSR},   {0x8000, S_IWUSR},    {0x10000, S_IXUSR},   {0x20000, S_ISUID},
    {0x80000, S_IRGRP},  {0x100000, S_IWGRP},  {0x200000, S_IXGRP},  {0x400000, S_ISGID},
    {0x800000, S_IROTH}, {0x1000000, S_IWOTH}, {0x2000000, S_IXOTH},
};
}  // namespace

uint32_t file::mode_to_mask(mode_t mode) {
    uint32_t mask = 0;
    for (const auto& bit : mask_bits)
        if (mode & bit.mode)
            mask |= bit.mask;
    return mask;
}

mode_t file::mask_to_mode(uint32_t mask) {
    mode_t mode = 0;
    for (const auto& bit : mask_bits)
        if (mask & bit.mask)
            mode |= bit.mode;
    return mode;
}

int file::get_attributes(uint32_t& unix_mask, int& uid, int& gid) {
    struct stat st {};
    if (stat_of(st) != 0) {
        // A dangling symbolic link still has attributes of its own.
        if (_fd >= 0 || errno != ENOENT || env::current()->lstat(_path.mbcs_str(), &st) != 0)
            return fail();
    }
    unix_mask = mode_to_mask(st.st_mode);
    uid = static_cast<int>(st.st_uid);
    gid = static_cast<int>(st.st_gid);
    return 1;
}

int file::set_attributes(uint32_t unix_mask) {
    if (_open_when_changed && _fd < 0) {
        const mode_t wanted = mask_to_mode(unix_mask) | (_status.st_mode & S_ISVTX);
        if ((_status.st_mode & 07777) == wanted)
            return 1;
        if (!open_for_change())
            return fail();
    }
    struct stat st {};
    if (stat_of(st) != 0)
        return fail();
    // The layout has no sticky bit: keep the one the file has.
    mode_t mode = mask_to_mode(unix_mask) | (st.st_mode & S_ISVTX);
    // An open file, or a path whose status was held just now (chmod follows
    // links as that status does), that has the mode already is left alone.
    if ((_fd >= 0 || _held) && (st.st_mode & 07777) == mode)
        return 1;
    const int rc = _fd >= 0 ? env::current()->fchmod(_fd, mode)
                            : env::current()->chmod(_path.mbcs_str(), mode);
    if (rc != 0)
        return fail();
    if (_fd >= 0 || _held)
        _status.st_mode = (_status.st_mode & ~07777) | mode;
    return 1;
}

int file::set_owner(int uid) {
    env* e = env::current();
    if (_open_when_changed && _fd < 0) {
        if (uid == -1 || _status.st_uid == static_cast<uid_t>(uid))
            return 1;
        if (!open_for_change())
            return fail();
    }
    // An open file is known to exist: leaving the owner as it is needs no call.
    if (_fd >= 0) {
        struct stat st {};
        if (uid == -1 || (stat_of(st) == 0 && st.st_uid == static_cast<uid_t>(uid)))
            return 1;
    }
    const int rc =
        _fd >= 0 ? e->fchown(_fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1))
                 : e->lchown(_path.mbcs_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
    if (rc != 0)
        return fail();
    _known = false;  // a new owner may have cleared set-id bits
    return 1;
}

int file::set_group(int gid) {
    env* e = env::current();
    if (_open_when_changed && _fd < 0) {
        if (gid == -1 || _status.st_gid == static_cast<gid_t>(gid))
            return 1;
        if (!open_for_change())
            return fail();
    }
    if (_fd >= 0) {
        struct stat st {};
        if (gid == -1 || (stat_of(st) == 0 && st.st_gid == static_cast<gid_t>(gid)))
            return 1;
    }
    const int rc =
        _fd >= 0 ? e->fchown(_fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid))
                 : e->lchown(_path.mbcs_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    if (rc != 0)
        return fail();
    _known = false;
    return 1;
}

int file::set_time_stamps(long access_time, long write_time) {
    struct timespec times[2]{};
    times[0].tv_sec = static_cast<time_t>(access_time);
    times[1].tv_sec = static_cast<time_t>(write_time);
    if (_open_when_changed && _fd < 0) {
        if (_status.st_atim.tv_sec == times[0].tv_sec && _status.st_atim.tv_nsec == 0 &&
            _status.st_mtim.tv_sec == times[1].tv_sec && _status.st_mtim.tv_nsec == 0)
            return 1;
        if (!open_for_change())
            return fail();
    }
    if (_fd >= 0) {
        struct stat st {};
        if (stat_of(st) != 0)
            return fail();
        if (st.st_atim.tv_sec == times[0].tv_sec && st.st_atim.tv_nsec == 0 &&
            st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == 0)
            return 1;
        if (env::current()->futimens(_fd, times) != 0)
            return fail();
        _status.st_atim = times[0];
        _status.st_mtim = times[1];
        return 1;
    }
    if (env::current()->utimensat(AT_FDCWD, _path.mbcs_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail();
    return 1;
}

int file::reset_attributes() {
    const char* path = _path.mbcs_str();
    struct stat st {};
    if (env::current()->stat(path, &st) != 0)
        return fail();
    if (st.st_mode & S_IWUSR)
        return 1;
    if (env::current()->chmod(path, (st.st_mode & 07777) | S_IWUSR) != 0)
        return fail();
    return 1;
}

int file::sync() {
    int fd = env::current()->open(_path.mbcs_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return fail();
    fd_guard guard(fd);
    if (env::current()->fsync(fd) != 0)
        return fail();
    if (guard.close() != 0)
        return fail();
    return 1;
}

int read_file_content(const pathname& path, std::string& out) {
    fd_guard fd(env::current()->open(path.mbcs_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0));
    if (fd.get() < 0)
        return last_error();
    char buffer[8192];
    for (;;) {
        ssize_t n = env::current()->read(fd.get(), buffer, sizeof buffer);
        if (n < 0)
            return last_error();
        if (n == 0)
            return 0;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- symblink

int symblink::create() {
    if (env::current()->symlink(_target.mbcs_str(), _link.mbcs_str()) != 0) {
        _error = last_error();
        return 0;
    }
    return 1;
}

int symblink::remove() {
    struct stat st {};
    const char* path = _link.mbcs_str();
    if (env::current()->lstat(path, &st) != 0) {
        _error = last_error();
        return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
        _error = EINVAL;
        return 0;
    }
    if (env::current()->unlink(path) != 0) {
        _error = last_error();
        return 0;
    }
    return 1;
}

int symblink::exists() {
    struct stat st {};
    if (env::current()->lstat(_link.mbcs_str(), &st) != 0) {
        _error = last_error();
        return 0;
    }
    return S_ISLNK(st.st_mode) ? 1 : 0;
}

int symblink::read_link_info(pathname& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = env::current()->readlink(_link.mbcs_str(), buffer.data(), buffer.size());
        if (n < 0) {
            _error = last_error();
            return 0;
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            target = pathname(std::string(buffer.data(), static_cast<size_t>(n)));
            return 1;
        }
        buffer.resize(buffer.size() * 2);  // maybe truncated: try a larger buffer
    }
}

// ---------------------------------------------------------------- hardlink

int hardlink::create() {
    if (env::current()->link(_target.mbcs_str(), _link.mbcs_str()) != 0) {
        _error = last_error();
        return 0;
    }
    return 1;
}

int hardlink::remove() {
    if (env::current()->unlink(_link.mbcs_str()) != 0) {
        _error = last_error();
        return 0;
    }
    return 1;
}

int hardlink::exists() {
    struct stat link_st {};
    struct stat target_st {};
    if (env::current()->lstat(_link.mbcs_str(), &link_st) != 0 ||
        env::current()->lstat(_target.mbcs_str(), &target_st) != 0) {
        _error = last_error();
        return 0;
    }
    return link_st.st_dev == target_st.st_dev && link_st.st_ino == target_st.st_ino ? 1 : 0;
}

int hardlink::read_link_info(pathname& target) {
    target = _target;
    return 1;
}
