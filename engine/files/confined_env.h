// confined_env: an environment that keeps every path-based call beneath the
// roots of a run.
//
// Installed over the environment in use (env::current(), the POSIX one or a
// fault_env in tests), it turns each call that names a path into calls on
// descriptors: the root that holds the path is found lexically (run_roots),
// then the path is resolved beneath that root's descriptor, so that no "..",
// absolute link or symbolic link planted in the tree can take the call
// outside, and a directory swapped for a link between a check and a use is
// caught when it is used.  Links that stay beneath the root keep working.
//
// Resolution: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the
// kernel lacks openat2 (ENOSYS), or refuses a path that only an absolute
// link inside the root takes out of it (EXDEV), a walk of O_NOFOLLOW openat
// calls that reads each link and resolves it beneath the root itself.
//
// Calls that act on a name (unlink, rmdir, rename, lstat, lchown, symlink,
// link, readlink, mkdir, times without following) resolve the parent
// directory beneath the root and act on the last component through the
// parent's descriptor; calls that follow the last component (open, stat,
// chmod, access, opendir, times) resolve the whole path.
//
// Refused: a path beneath no root (EACCES), a write beneath a read-only root
// (EROFS), a path whose resolution leaves its root (EACCES), and removing
// or renaming a root itself (EBUSY).  Each refused action is recorded with
// the call, the path and why, for the run to report; refused looks (stat,
// lstat, access, statvfs) only fail, as they change nothing.  Ancestors of a root may be
// looked at (stat, lstat, access) and created (mkdir), so that volume
// look-ups and creating a missing target keep working.
//
// Directories resolved during one phase are kept (a few, the most recently
// used) until forget_resolutions(), which the run's driver calls before each
// phase, or until a call of this environment renames or removes something
// at or above them.  Within a phase, a directory moved by someone else is
// still the one that was resolved beneath the root: calls never follow a
// path out of it, though they may act on its old place; the next phase
// resolves every path afresh.
//
// Descriptor calls (read, write, fstat, ...) and the *at calls pass straight
// to the environment below: their descriptors were resolved already.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/run_roots.h"

class confined_env : public env {
  public:
    struct refusal {
        std::string call;  // "open", "unlink", ...
        std::string path;
        std::string why;
    };

    // `below` must outlive this environment.
    explicit confined_env(run_roots roots, env* below = env::current());
    ~confined_env() override;
    confined_env(const confined_env&) = delete;
    confined_env& operator=(const confined_env&) = delete;

    const run_roots& roots() const { return _roots; }
    std::vector<refusal> refusals() const;
    void clear_refusals();
    void record_refusals(const std::vector<refused_call>& refused) override;
    void set_before_refusal(std::function<void()> hook) override;
    // Resolves with the O_NOFOLLOW walk only, as where openat2 is missing.
    void use_walk_only(bool walk) { _walk_only = walk; }

    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override { return noted("close", nullptr, _below->close(fd)); }
    ssize_t read(int fd, void* buf, size_t count) override {
        return noted("read", nullptr, _below->read(fd, buf, count));
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        return noted("write", nullptr, _below->write(fd, buf, count));
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return _below->lseek(fd, offset, whence);
    }
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
        return noted("pread", nullptr, _below->pread(fd, buf, count, offset));
    }
    int fsync(int fd) override { return noted("fsync", nullptr, _below->fsync(fd)); }
    int syncfs(int fd) override { return noted("syncfs", nullptr, _below->syncfs(fd)); }
    int ftruncate(int fd, off_t length) override {
        return noted("ftruncate", nullptr, _below->ftruncate(fd, length));
    }
    int fstat(int fd, struct stat* st) override { return _below->fstat(fd, st); }
    int stat(const char* path, struct stat* st) override;
    int lstat(const char* path, struct stat* st) override;
    int access(const char* path, int mode) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int chmod(const char* path, mode_t mode) override;
    int lchown(const char* path, uid_t uid, gid_t gid) override;
    int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) override;
    int symlink(const char* target, const char* link_path) override;
    int link(const char* existing, const char* new_path) override;
    ssize_t readlink(const char* path, char* buf, size_t size) override;
    int flock(int fd, int operation) override { return _below->flock(fd, operation); }
    int fcntl_lock(int fd, int cmd, struct flock* lock) override {
        return _below->fcntl_lock(fd, cmd, lock);
    }
    DIR* opendir(const char* path) override;
    struct dirent* readdir(DIR* dir) override {
        return _below->readdir(dir);
    }
    int closedir(DIR* dir) override { return _below->closedir(dir); }
    char* getcwd(char* buf, size_t size) override { return _below->getcwd(buf, size); }
    int statvfs(const char* path, struct statvfs* st) override;
    int fstatvfs(int fd, struct statvfs* st) override { return _below->fstatvfs(fd, st); }
    int fchmod(int fd, mode_t mode) override {
        return noted("fchmod", nullptr, _below->fchmod(fd, mode));
    }
    int fchown(int fd, uid_t uid, gid_t gid) override {
        return noted("fchown", nullptr, _below->fchown(fd, uid, gid));
    }
    int futimens(int fd, const struct timespec times[2]) override {
        return noted("futimens", nullptr, _below->futimens(fd, times));
    }

    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        return _below->openat(dirfd, path, flags, mode);
    }
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override {
        return _below->openat2(dirfd, path, flags, mode, resolve);
    }
    int fstatat(int dirfd, const char* path, struct stat* st, int flags) override {
        return _below->fstatat(dirfd, path, st, flags);
    }
    int unlinkat(int dirfd, const char* path, int flags) override {
        return _below->unlinkat(dirfd, path, flags);
    }
    int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override {
        return _below->renameat(from_dirfd, from, to_dirfd, to);
    }
    int mkdirat(int dirfd, const char* path, mode_t mode) override {
        return _below->mkdirat(dirfd, path, mode);
    }
    int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) override {
        return _below->fchownat(dirfd, path, uid, gid, flags);
    }
    int fchmodat(int dirfd, const char* path, mode_t mode, int flags) override {
        return _below->fchmodat(dirfd, path, mode, flags);
    }
    int symlinkat(const char* target, int dirfd, const char* link_path) override {
        return _below->symlinkat(target, dirfd, link_path);
    }
    int linkat(int from_dirfd, const char* existing, int to_dirfd, const char* new_path,
               int flags) override {
        return _below->linkat(from_dirfd, existing, to_dirfd, new_path, flags);
    }
    ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) override {
        return _below->readlinkat(dirfd, path, buf, size);
    }
    DIR* fdopendir(int fd) override { return _below->fdopendir(fd); }
    int is_boundary(const char* path) override;
    void forget_resolutions() override;
    // The failures of this environment's own calls, with their paths.
    failed_call last_failed_call() const override;
    void forget_failures() override;

  private:
    // Records a failure (errno) of `call` on `path` when `result` says so.
    template <typename R>
    R noted(const char* call, const char* path, R result) {
        if (result < 0)
            note_failure(call, path);
        return result;
    }
    void note_failure(const char* call, const char* path);

    int open_impl(const char* path, int flags, mode_t mode);
    int stat_impl(const char* path, struct stat* st);
    int lstat_impl(const char* path, struct stat* st);
    int access_impl(const char* path, int mode);
    int rename_impl(const char* from, const char* to);
    int unlink_impl(const char* path);
    int mkdir_impl(const char* path, mode_t mode);
    int rmdir_impl(const char* path);
    int chmod_impl(const char* path, mode_t mode);
    int lchown_impl(const char* path, uid_t uid, gid_t gid);
    int utimensat_impl(int dirfd, const char* path, const struct timespec times[2], int flags);
    int symlink_impl(const char* target, const char* link_path);
    int link_impl(const char* existing, const char* new_path);
    ssize_t readlink_impl(const char* path, char* buf, size_t size);
    DIR* opendir_impl(const char* path);
    int statvfs_impl(const char* path, struct statvfs* st);

    struct place {
        int root = -1;     // index in _roots
        std::string rest;  // relative to the root; empty for the root itself
    };
    // A descriptor of this environment's own, closed through `below`.
    class owned_fd;

    // Finds the root of `path` and checks the access; records a refusal and
    // sets errno when there is none.
    bool locate(const char* call, const char* path, bool write, place& out);
    bool locate_full(const char* call, const char* path, const std::string& full, bool write,
                     place& out);
    bool check_found(const char* call, const char* path, bool write, place& out);
    // A directory resolved beneath a root: held by the cache and by the
    // calls that use it.
    using dir_ref = std::shared_ptr<owned_fd>;
    // Splits `rest` into the directory part and the last component (in
    // `name`) and gives the directory, resolved beneath the root (or taken
    // from the cache).  Null with errno set; a refusal is recorded for an
    // escape.
    dir_ref parent_of(const char* call, const char* path, const place& p, std::string& name);
    // The short way of a look or a read-only open: the cached directory of
    // an absolute path that needs no lexical work (no empty, "." or ".."
    // component, no "/" at its end), is no root itself and whose parent is
    // not a root either, with `name` pointing at its last component in
    // `path`.  Null when the path must go the usual way.  Such a path lies
    // beneath the root its parent was resolved beneath (the longest root
    // that holds the parent holds the path too, the path being no root),
    // so the directory is the one parent_of would give.
    dir_ref cached_parent(const char* path, const char*& name);
    // Drops the cached directories at or below `p` (after a call that may
    // have changed what a path names there).
    void forget(const place& p);
    // Opens `rest` beneath the root with `flags`; -1 with errno set, and a
    // refusal recorded for an escape.
    int open_beneath(const char* call, const char* path, const place& p, int flags, mode_t mode);
    int resolve(int root_fd, const std::string& root_path, const std::string& rest, int flags,
                mode_t mode);
    int walk(int root_fd, const std::string& root_path, const std::string& rest, int flags,
             mode_t mode);
    int root_fd(int index);
    // The nearest other root that holds root `index` (with the path from
    // it in `rest`), -1 for none.
    int outer_root(int index, std::string& rest) const;
    // `path` lies above the roots (an ancestor of one) and beneath none:
    // it may be looked at and created as it is.
    bool above_roots(const char* path);
    void refuse(const char* call, const char* path, const std::string& why, int err);
    // The absolute form of `path` (relative paths are taken from the
    // current directory).
    std::string absolute(const char* path);

    run_roots _roots;
    env* _below;
    std::vector<int> _root_fds;
    bool _walk_only = false;
    bool _no_openat2 = false;
    mutable std::mutex _mutex;
    std::vector<refusal> _refusals;
    std::function<void()> _before_refusal;  // see env::set_before_refusal
    bool _in_before_refusal = false;
    failed_call _hard_failure;  // the last failure other than ENOENT or EEXIST
    failed_call _soft_failure;
    struct cached_dir {
        int root;
        std::string rest;
        dir_ref dir;
        unsigned long used;
        std::string full;  // the absolute path: the root's and `rest`
    };
    std::vector<cached_dir> _cache;
    unsigned long _uses = 0;
    size_t _last_used = 0;  // the entry of _cache found last (may be stale: checked)
};
