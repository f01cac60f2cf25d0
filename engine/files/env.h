// The runtime's one seam to the operating system.
//
// Every system call the runtime makes (files, directories, links, locks,
// owners, times) goes through env::current().  Production code uses the POSIX
// implementation; tests install a replacement (see fault_env below) to make a
// chosen call fail with a chosen errno.
//
// Contract of every member: it behaves exactly like the POSIX call of the same
// name: it returns what that call returns and sets errno on failure.  Callers
// turn errno into the runtime's error number with last_error() (one place).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class env {
  public:
    virtual ~env() = default;

    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    // pread(2): reads at `offset`, leaving the descriptor's offset alone.
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
    virtual int fsync(int fd) = 0;
    // syncfs(2): every change of the file system that holds `fd`.
    virtual int syncfs(int fd) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    virtual int stat(const char* path, struct stat* st) = 0;
    virtual int lstat(const char* path, struct stat* st) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int rmdir(const char* path) = 0;
    virtual int chmod(const char* path, mode_t mode) = 0;
    virtual int lchown(const char* path, uid_t uid, gid_t gid) = 0;
    virtual int utimensat(int dirfd, const char* path, const struct timespec times[2],
                          int flags) = 0;
    virtual int symlink(const char* target, const char* link_path) = 0;
    virtual int link(const char* existing, const char* new_path) = 0;
    virtual ssize_t readlink(const char* path, char* buf, size_t size) = 0;
    // flock(2) on an open descriptor (LOCK_SH, LOCK_EX, LOCK_UN, | LOCK_NB).
    virtual int flock(int fd, int operation) = 0;
    // fcntl(2) with F_GETLK / F_SETLK / F_OFD_GETLK and a struct flock.
    virtual int fcntl_lock(int fd, int cmd, struct flock* lock) = 0;
    virtual DIR* opendir(const char* path) = 0;
    // readdir(3): null at the end (errno unchanged) or on error (errno set).
    virtual struct dirent* readdir(DIR* dir) = 0;
    virtual int closedir(DIR* dir) = 0;
    // getcwd(3): null on error (errno set).
    virtual char* getcwd(char* buf, size_t size) = 0;
    virtual int statvfs(const char* path, struct statvfs* st) = 0;
    virtual int fstatvfs(int fd, struct statvfs* st) = 0;
    // The descriptor forms of chmod, chown and utimensat: attributes of a
    // file that is open already, with no path resolved again.
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
    virtual int futimens(int fd, const struct timespec times[2]) = 0;

    // The descriptor-relative calls that path confinement (confined_env)
    // resolves paths with.  openat2 takes the RESOLVE_* flags of openat2(2)
    // and fails with ENOSYS where the kernel lacks the call.
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode) = 0;
    virtual int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) = 0;
    virtual int fstatat(int dirfd, const char* path, struct stat* st, int flags) = 0;
    virtual int unlinkat(int dirfd, const char* path, int flags) = 0;
    virtual int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) = 0;
    virtual int mkdirat(int dirfd, const char* path, mode_t mode) = 0;
    virtual int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) = 0;
    // fchmodat(2); with AT_SYMLINK_NOFOLLOW it never follows a link: a link
    // fails with EOPNOTSUPP, a kernel without that form with ENOSYS.
    virtual int fchmodat(int dirfd, const char* path, mode_t mode, int flags) = 0;
    virtual int symlinkat(const char* target, int dirfd, const char* link_path) = 0;
    virtual int linkat(int from_dirfd, const char* existing, int to_dirfd, const char* new_path,
                       int flags) = 0;
    virtual ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) = 0;
    // fdopendir(3): the stream owns `fd` on success; on failure the caller
    // still does.
    virtual DIR* fdopendir(int fd) = 0;

    // 1 when `path` is a place a run must not climb to or above: the root
    // of a confined run, or a path outside all of its roots.  Callers that
    // walk up (removing parents that became empty) stop there.  The plain
    // environments have no such places and answer 0.
    virtual int is_boundary(const char* path) {
        (void)path;
        return 0;
    }
    // Drops what the environment remembers of resolved paths (a confined
    // run keeps the directories it resolved during one phase): the driver
    // calls it before each phase of a run.  Every implementation also
    // calls this one, which starts a new resolution epoch.
    virtual void forget_resolutions();
    // The number of forget_resolutions() calls so far, of any environment,
    // plus the number of set_current() calls: what code that remembers
    // facts about paths for one phase (volumes of directories) keys them
    // with, so that they are forgotten when the environment forgets its own.
    static unsigned long resolution_epoch();

    // The call that failed last since forget_failures(), where the
    // environment keeps track (an empty call where it does not): what a run
    // reports when an object fails.  A failure other than "no such file" or
    // "exists" is preferred to those, which are often only probes.
    struct failed_call {
        std::string call;
        std::string path;
        int error = 0;
    };
    virtual failed_call last_failed_call() const { return {}; }
    virtual void forget_failures() {}

    // A call the environment refused to make (a confined run's path that
    // leads out of its roots), as a confined environment records it.
    struct refused_call {
        std::string call;
        std::string path;
        std::string why;
    };
    // Records refusals a failure_capture kept on another thread, as if
    // they had been made here and now (an environment that refuses nothing
    // has none to record).
    virtual void record_refusals(const std::vector<refused_call>& refused) { (void)refused; }
    // Called on a thread without a failure_capture just before the
    // environment records a refusal made there, while set: a run with work
    // still unfinished on other threads records theirs first, so that the
    // refusals stay in the order of the run's commands.
    virtual void set_before_refusal(std::function<void()> hook) { (void)hook; }

    // The environment in use.  Never null.
    static env* current();
    // Installs `e` (null restores the POSIX environment) and returns the
    // previous one.  Not thread-safe: tests swap it while nothing runs.
    static env* set_current(env* e);
    // The POSIX environment.
    static env* posix();
};

// errno after a failed call of the seam, as the runtime's error number.  The
// runtime's error numbers are errno values; this is the single place where
// that mapping lives (0 never comes back from a failure: EIO stands in).
int last_error();

// Forwards every call to a target environment and fails selected calls.
//
// Counting: every call made through this environment is numbered 1, 2, ...
// When fail_at(n, err) is armed, call number n fails once with errno `err`
// (and returns -1, or null for opendir).  fail_always(err) fails every call
// from the next one on; fail_calls_of(name, err) fails every call of one
// operation ("open", "rename", ...).  A failed close or closedir still
// releases the descriptor (as close(2) does on Linux), so injected faults
// never leak one.  calls() tells how many calls were made,
// so a test can run an operation once clean, then for N = 1 .. calls() again
// with call N failing.
class fault_env : public env {
  public:
    explicit fault_env(env* target = env::posix()) : _target(target) {}

    // Arming replaces nothing else: fail_at, fail_calls_of and fail_always
    // can be combined; disarm() clears all three.
    void fail_at(long n, int err);
    void fail_calls_of(const std::string& op, int err);
    void fail_always(int err);
    void disarm();
    long calls() const;
    // Number of calls that were made to fail so far.
    long injected() const;
    // The call armed by the last fail_at has been made (and failed).
    bool fail_at_fired() const;
    void reset_count();
    // Name of the operation of the call that was failed last ("" if none).
    std::string last_failed_op() const;
    // Number of calls made of one operation since the last reset_count().
    long calls_of(const std::string& op) const;

    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
    int fsync(int fd) override;
    int syncfs(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int fstat(int fd, struct stat* st) override;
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
    int flock(int fd, int operation) override;
    int fcntl_lock(int fd, int cmd, struct flock* lock) override;
    DIR* opendir(const char* path) override;
    struct dirent* readdir(DIR* dir) override;
    int closedir(DIR* dir) override;
    char* getcwd(char* buf, size_t size) override;
    int statvfs(const char* path, struct statvfs* st) override;
    int fstatvfs(int fd, struct statvfs* st) override;
    int fchmod(int fd, mode_t mode) override;
    int fchown(int fd, uid_t uid, gid_t gid) override;
    int futimens(int fd, const struct timespec times[2]) override;
    int openat(int dirfd, const char* path, int flags, mode_t mode) override;
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override;
    int fstatat(int dirfd, const char* path, struct stat* st, int flags) override;
    int unlinkat(int dirfd, const char* path, int flags) override;
    int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override;
    int mkdirat(int dirfd, const char* path, mode_t mode) override;
    int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) override;
    int fchmodat(int dirfd, const char* path, mode_t mode, int flags) override;
    int symlinkat(const char* target, int dirfd, const char* link_path) override;
    int linkat(int from_dirfd, const char* existing, int to_dirfd, const char* new_path,
               int flags) override;
    ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) override;
    DIR* fdopendir(int fd) override;
    int is_boundary(const char* path) override { return _target->is_boundary(path); }
    void forget_resolutions() override {
        env::forget_resolutions();
        _target->forget_resolutions();
    }
    // The call it failed last (its own failures), or the target's.
    failed_call last_failed_call() const override;
    void forget_failures() override;
    void record_refusals(const std::vector<refused_call>& refused) override {
        _target->record_refusals(refused);
    }
    void set_before_refusal(std::function<void()> hook) override {
        _target->set_before_refusal(std::move(hook));
    }

  private:
    // True when the call named `op` must fail now (errno is then set).
    bool should_fail(const char* op);

    env* _target;
    mutable std::mutex _mutex;  // calls may come from several threads
    long _calls = 0;
    long _injected = 0;
    long _fail_at = 0;
    bool _fail_at_fired = false;
    int _fail_at_errno = 0;
    int _fail_op_errno = 0;
    bool _fail_all = false;
    int _fail_all_errno = 0;
    std::string _fail_op;
    std::string _last_failed;
    failed_call _injected_failure;
    std::vector<std::pair<std::string, long>> _op_counts;
};

// Keeps the failures an environment notes on the calling thread while it
// lives, instead of the environment's own record: work that a worker thread
// does for a command keeps the call that failed in it for that command's
// report, and the calls other threads report stay their own.  Captures do
// not nest; one thread has at most one.
class failure_capture {
  public:
    failure_capture();
    ~failure_capture();
    failure_capture(const failure_capture&) = delete;
    failure_capture& operator=(const failure_capture&) = delete;

    // The capture alive on the calling thread, or null.
    static failure_capture* on_this_thread();
    // Keeps a failed call; "no such file" and "exists" only while nothing
    // else failed, as the environments prefer them.
    void note(const char* call, const char* path, int error);
    // The call that failed, as last_failed_call() would give it.
    env::failed_call result() const { return _hard.call.empty() ? _soft : _hard; }
    // Refusals made on the thread meanwhile, in order (a confined
    // environment keeps them here instead of recording them).
    std::vector<env::refused_call>& refused() { return _refused; }

  private:
    env::failed_call _hard;
    env::failed_call _soft;
    std::vector<env::refused_call> _refused;
};

// Installs an environment for the lifetime of the scope.
class scoped_env {
  public:
    explicit scoped_env(env* e) : _previous(env::set_current(e)) {}
    ~scoped_env() { env::set_current(_previous); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    env* _previous;
};
