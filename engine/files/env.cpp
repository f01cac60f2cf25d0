/*
 * Carries file calls to the operating system, and can make chosen calls fail for a test. The
 * process has one environment in use: the direct one until another is installed, and installing
 * one also moves a counter that marks earlier path resolutions as out of date. The fault
 * environment wraps a target: each call is first counted and checked against the armed rules, then
 * either fails with the chosen errno or goes on to the target. An injected failure is noted in the
 * calling thread's capture if there is one, otherwise in the fault environment itself, where it
 * hides the target's own last failure until it is forgotten.
 */
#include "engine/files/env.h"

#include <atomic>

#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The number of fchmodat2 is the same on every Linux architecture.
#ifdef SYS_fchmodat2
constexpr long fchmodat2_call = SYS_fchmodat2;
#else
// Used when the system headers do not define the name yet. The running kernel still decides: one
// without the call fails it with ENOSYS.
constexpr long fchmodat2_call = 452;
#endif

// Straight to the operating system.
class posix_env final : public env {
  public:
    int open(const char* path, int flags, mode_t mode) override {
        // O_CLOEXEC is added to every open here, so that a descriptor does not pass into a program
        // started by exec, even if another thread forks right after the open.
        return ::open(path, flags | O_CLOEXEC, mode);
    }
    int close(int fd) override { return ::close(fd); }
    ssize_t read(int fd, void* buf, size_t count) override {
        ssize_t n;
        // EINTR means the signal came before any byte was read, so repeating the call loses
        // nothing. A short count is returned as it is: asked for 4096 with 100 bytes left, the
        // caller gets 100, and 0 at the end of the file.
        do {
            n = ::read(fd, buf, count);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        ssize_t n;
        // Only an interrupted call that wrote nothing is repeated. A partial write comes back as
        // its count, so the caller must write the rest itself.
        do {
            n = ::write(fd, buf, count);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
        ssize_t n;
        do {
            n = ::pread(fd, buf, count, offset);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    int fsync(int fd) override { return ::fsync(fd); }
    int syncfs(int fd) override { return ::syncfs(fd); }
    int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
    int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
    int lstat(const char* path, struct stat* st) override { return ::lstat(path, st); }
    int access(const char* path, int mode) override { return ::access(path, mode); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
    int unlink(const char* path) override { return ::unlink(path); }
    int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    int rmdir(const char* path) override { return ::rmdir(path); }
    int chmod(const char* path, mode_t mode) override { return ::chmod(path, mode); }
    int lchown(const char* path, uid_t uid, gid_t gid) override { return ::lchown(path, uid, gid); }
    int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) override {
        return ::utimensat(dirfd, path, times, flags);
    }
    int symlink(const char* target, const char* link_path) override {
        return ::symlink(target, link_path);
    }
    int link(const char* existing, const char* new_path) override {
        return ::link(existing, new_path);
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return ::readlink(path, buf, size);
    }
    int flock(int fd, int operation) override { return ::flock(fd, operation); }
    // The lock structure goes both ways: for a query such as F_GETLK the kernel writes its answer
    // into it.
    int fcntl_lock(int fd, int cmd, struct flock* lock) override { return ::fcntl(fd, cmd, lock); }
    DIR* opendir(const char* path) override { return ::opendir(path); }
    struct dirent* readdir(DIR* dir) override {
        return ::readdir(dir);
    }
    int closedir(DIR* dir) override { return ::closedir(dir); }
    char* getcwd(char* buf, size_t size) override { return ::getcwd(buf, size); }
    int statvfs(const char* path, struct statvfs* st) override { return ::statvfs(path, st); }
    int fstatvfs(int fd, struct statvfs* st) override { return ::fstatvfs(fd, st); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int fchown(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
    int futimens(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }
    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        return ::openat(dirfd, path, flags | O_CLOEXEC, mode);
    }
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override {
#ifdef SYS_openat2
        // Value-initialised so that no field holds stray bytes: the kernel refuses unknown bits
        // with EINVAL. The size passed with the call tells the kernel which form of the structure
        // it is given.
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        // The kernel refuses a mode without O_CREAT or O_TMPFILE.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = resolve;
        return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
        (void)dirfd, (void)path, (void)flags, (void)mode, (void)resolve;
        // Built without the call number, this answers as an old kernel would, so a caller needs
        // one fallback for both cases.
        errno = ENOSYS;
        return -1;
#endif
    }
    int fstatat(int dirfd, const char* path, struct stat* st, int flags) override {
        return ::fstatat(dirfd, path, st, flags);
    }
    int unlinkat(int dirfd, const char* path, int flags) override {
        return ::unlinkat(dirfd, path, flags);
    }
    int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override {
        return ::renameat(from_dirfd, from, to_dirfd, to);
    }
    int mkdirat(int dirfd, const char* path, mode_t mode) override {
        return ::mkdirat(dirfd, path, mode);
    }
    int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) override {
        return ::fchownat(dirfd, path, uid, gid, flags);
    }
    int symlinkat(const char* target, int dirfd, const char* link_path) override {
        return ::symlinkat(target, dirfd, link_path);
    }
    int fchmodat(int dirfd, const char* path, mode_t mode, int flags) override {
        // Without AT_SYMLINK_NOFOLLOW the ordinary call is enough and a link is followed. With it,
        // the system call is made directly, as the older kernel call takes no flags at all.
        if ((flags & AT_SYMLINK_NOFOLLOW) == 0)
            return ::fchmodat(dirfd, path, mode, 0);
        // fchmodat2: the one form that refuses a link instead of following.
        return static_cast<int>(::syscall(fchmodat2_call, dirfd, path, mode, flags));
    }
    int linkat(int from_dirfd, const char* existing, int to_dirfd, const char* new_path,
               int flags) override {
        return ::linkat(from_dirfd, existing, to_dirfd, new_path, flags);
    }
    ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) override {
        return ::readlinkat(dirfd, path, buf, size);
    }
    DIR* fdopendir(int fd) override {
        return ::fdopendir(fd);
    }
};

// A function static is built on first use, once even if threads race for it, so the environment is
// ready for code that runs during static initialisation too.
posix_env& posix_instance() {
    static posix_env instance;
    return instance;
}

// Null stands for the POSIX environment. This is a plain pointer, not owned and not synchronised:
// the installed environment must outlive its use, and the switch must not run while other threads
// make file calls.
env* current_env = nullptr;

}  // namespace

env* env::posix() {
    return &posix_instance();
}

env* env::current() {
    return current_env != nullptr ? current_env : env::posix();
}

namespace {
// Only changes of this value matter, not its size. It is atomic, so threads can read it while
// another moves it on.
std::atomic<unsigned long> epoch{0};
}  // namespace

// The result is never null: with nothing installed it is the POSIX environment. Passing it back
// later therefore restores the earlier behaviour. The counter moves because paths resolved through
// one environment must not be taken as resolved through another.
env* env::set_current(env* e) {
    env* previous = current();
    current_env = e;
    epoch.fetch_add(1);
    return previous;
}

// The base version holds no resolutions itself. It only moves the counter, so that whoever
// remembered the earlier value can see that its results are old.
void env::forget_resolutions() {
    epoch.fetch_add(1);
}

// Keep this value beside a resolved result and compare it before reuse: stored at 4 and now 5, the
// result must be resolved again.
unsigned long env::resolution_epoch() {
    return epoch.load();
}

// Call it straight after the failure, before another call can change errno. A failure that left
// errno at 0 becomes EIO, so the result can never be mistaken for success.
int last_error() {
    int err = errno;
    return err != 0 ? err : EIO;
}

// ---------------------------------------------------------------- fault_env

void fault_env::fail_at(long n, int err) {
    std::lock_guard<std::mutex> lock(_mutex);
    _fail_at = n;
    _fail_at_errno = err;
    _fail_at_fired = false;
}

// The name must equal the one the wrapper passes to should_fail: "unlink" does not catch unlinkat.
// The rule stays in force for every matching call until disarm, and an empty name switches it off.
void fault_env::fail_calls_of(const std::string& op, int err) {
    std::lock_guard<std::mutex> lock(_mutex);
    _fail_op = op;
    _fail_op_errno = err;
}

void fault_env::fail_always(int err) {
    std::lock_guard<std::mutex> lock(_mutex);
    _fail_all = true;
    _fail_all_errno = err;
}

// Clears the rules but keeps the counts and the fired flag, so a test can stop the faults and then
// look at what happened.
void fault_env::disarm() {
    std::lock_guard<std::mutex> lock(_mutex);
    _fail_at = 0;
    _fail_op.clear();
    _fail_all = false;
}

long fault_env::calls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
}

long fault_env::injected() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _injected;
}

bool fault_env::fail_at_fired() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _fail_at_fired;
}

// Restarts the numbering that fail_at uses, without touching the armed rules: a pending fail_at(3)
// then hits the third call from here.
void fault_env::reset_count() {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls = 0;
    _injected = 0;
    _op_counts.clear();
}

std::string fault_env::last_failed_op() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _last_failed;
}

// Counts the calls that were made to fail as well as those passed on. An operation not seen since
// the last reset gives 0.
long fault_env::calls_of(const std::string& op) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [name, count] : _op_counts)
        if (name == op)
            return count;
    return 0;
}

// Counts the call, then picks at most one rule: the numbered one first, then the one by name, then
// the general one. With fail_at(3, ENOSPC) and fail_calls_of("write", EIO), a write as call 3 gets
// ENOSPC and a write as call 4 gets EIO. True means errno is set and the wrapper must not make the
// real call.
bool fault_env::should_fail(const char* op) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_calls;
    bool counted = false;
    for (auto& [name, count] : _op_counts) {
        if (name == op) {
            ++count;
            counted = true;
            break;
        }
    }
    if (!counted)
        _op_counts.emplace_back(op, 1);

    int err = 0;
    if (_fail_at != 0 && _calls == _fail_at) {
        err = _fail_at_errno;
        _fail_at = 0;  // once
        _fail_at_fired = true;
    } else if (!_fail_op.empty() && _fail_op == op) {
        err = _fail_op_errno;
    } else if (_fail_all) {
        err = _fail_all_errno;
    }
    // An armed rule whose errno is 0 injects nothing: the call goes on to the target.
    if (err == 0)
        return false;
    ++_injected;
    _last_failed = op;
    // Only one of the two places gets the failure, so with a capture on this thread
    // last_failed_call does not report it.
    if (failure_capture* capture = failure_capture::on_this_thread())
        capture->note(op, nullptr, err);
    else
        _injected_failure = {op, std::string(), err};
    // Set last, as building the strings above may allocate and change errno.
    errno = err;
    return true;
}

// The call is pasted in as text, so it runs only after should_fail has said no; an injected
// failure leaves the disk untouched. The lock is released by then, so a slow call does not hold up
// other threads.
#define FSD_FAULT(op, failed, call) \
    do {                            \
        if (should_fail(op)) {      \
            return failed;          \
        }                           \
        return call;                \
    } while (0)

int fault_env::open(const char* path, int flags, mode_t mode) {
    FSD_FAULT("open", -1, _target->open(path, flags, mode));
}

int fault_env::close(int fd) {
    if (should_fail("close")) {
        // The real close may change errno, so the injected value is kept and put back for the
        // caller.
        int err = errno;
        _target->close(fd);  // the descriptor is gone either way
        errno = err;
        return -1;
    }
    return _target->close(fd);
}

ssize_t fault_env::read(int fd, void* buf, size_t count) {
    FSD_FAULT("read", -1, _target->read(fd, buf, count));
}

ssize_t fault_env::write(int fd, const void* buf, size_t count) {
    FSD_FAULT("write", -1, _target->write(fd, buf, count));
}

off_t fault_env::lseek(int fd, off_t offset, int whence) {
    FSD_FAULT("lseek", -1, _target->lseek(fd, offset, whence));
}

ssize_t fault_env::pread(int fd, void* buf, size_t count, off_t offset) {
    FSD_FAULT("pread", -1, _target->pread(fd, buf, count, offset));
}

int fault_env::fsync(int fd) {
    FSD_FAULT("fsync", -1, _target->fsync(fd));
}

int fault_env::syncfs(int fd) {
    FSD_FAULT("syncfs", -1, _target->syncfs(fd));
}

int fault_env::ftruncate(int fd, off_t length) {
    FSD_FAULT("ftruncate", -1, _target->ftruncate(fd, length));
}

int fault_env::fstat(int fd, struct stat* st) {
    FSD_FAULT("fstat", -1, _target->fstat(fd, st));
}

int fault_env::stat(const char* path, struct stat* st) {
    FSD_FAULT("stat", -1, _target->stat(path, st));
}

int fault_env::lstat(const char* path, struct stat* st) {
    FSD_FAULT("lstat", -1, _target->lstat(path, st));
}

int fault_env::access(const char* path, int mode) {
    FSD_FAULT("access", -1, _target->access(path, mode));
}

int fault_env::rename(const char* from, const char* to) {
    FSD_FAULT("rename", -1, _target->rename(from, to));
}

int fault_env::unlink(const char* path) {
    FSD_FAULT("unlink", -1, _target->unlink(path));
}

int fault_env::mkdir(const char* path, mode_t mode) {
    FSD_FAULT("mkdir", -1, _target->mkdir(path, mode));
}

int fault_env::rmdir(const char* path) {
    FSD_FAULT("rmdir", -1, _target->rmdir(path));
}

int fault_env::chmod(const char* path, mode_t mode) {
    FSD_FAULT("chmod", -1, _target->chmod(path, mode));
}

int fault_env::lchown(const char* path, uid_t uid, gid_t gid) {
    FSD_FAULT("lchown", -1, _target->lchown(path, uid, gid));
}

int fault_env::utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    FSD_FAULT("utimensat", -1, _target->utimensat(dirfd, path, times, flags));
}

int fault_env::symlink(const char* target, const char* link_path) {
    FSD_FAULT("symlink", -1, _target->symlink(target, link_path));
}

int fault_env::link(const char* existing, const char* new_path) {
    FSD_FAULT("link", -1, _target->link(existing, new_path));
}

ssize_t fault_env::readlink(const char* path, char* buf, size_t size) {
    FSD_FAULT("readlink", -1, _target->readlink(path, buf, size));
}

int fault_env::flock(int fd, int operation) {
    FSD_FAULT("flock", -1, _target->flock(fd, operation));
}

int fault_env::fcntl_lock(int fd, int cmd, struct flock* lock) {
    FSD_FAULT("fcntl_lock", -1, _target->fcntl_lock(fd, cmd, lock));
}

DIR* fault_env::opendir(const char* path) {
    FSD_FAULT("opendir", nullptr, _target->opendir(path));
}

// Null means both the end of the directory and a failure, so callers have to set errno to 0 before
// the call and look at it afterwards.
struct dirent* fault_env::readdir(DIR* dir) {
    FSD_FAULT("readdir", nullptr, _target->readdir(dir));
}

int fault_env::closedir(DIR* dir) {
    if (should_fail("closedir")) {
        int err = errno;
        _target->closedir(dir);  // the stream is released either way
        errno = err;
        return -1;
    }
    return _target->closedir(dir);
}

char* fault_env::getcwd(char* buf, size_t size) {
    FSD_FAULT("getcwd", nullptr, _target->getcwd(buf, size));
}

int fault_env::statvfs(const char* path, struct statvfs* st) {
    FSD_FAULT("statvfs", -1, _target->statvfs(path, st));
}

int fault_env::fstatvfs(int fd, struct statvfs* st) {
    FSD_FAULT("fstatvfs", -1, _target->fstatvfs(fd, st));
}

int fault_env::fchmod(int fd, mode_t mode) {
    FSD_FAULT("fchmod", -1, _target->fchmod(fd, mode));
}

int fault_env::fchown(int fd, uid_t uid, gid_t gid) {
    FSD_FAULT("fchown", -1, _target->fchown(fd, uid, gid));
}

int fault_env::futimens(int fd, const struct timespec times[2]) {
    FSD_FAULT("futimens", -1, _target->futimens(fd, times));
}

int fault_env::openat(int dirfd, const char* path, int flags, mode_t mode) {
    FSD_FAULT("openat", -1, _target->openat(dirfd, path, flags, mode));
}

// Injecting ENOSYS here imitates a kernel without the call, and so exercises a caller's fallback.
int fault_env::openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    FSD_FAULT("openat2", -1, _target->openat2(dirfd, path, flags, mode, resolve));
}

int fault_env::fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    FSD_FAULT("fstatat", -1, _target->fstatat(dirfd, path, st, flags));
}

// Removing a directory with AT_REMOVEDIR is counted under this name too, not under "rmdir".
int fault_env::unlinkat(int dirfd, const char* path, int flags) {
    FSD_FAULT("unlinkat", -1, _target->unlinkat(dirfd, path, flags));
}

int fault_env::renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
    FSD_FAULT("renameat", -1, _target->renameat(from_dirfd, from, to_dirfd, to));
}

int fault_env::mkdirat(int dirfd, const char* path, mode_t mode) {
    FSD_FAULT("mkdirat", -1, _target->mkdirat(dirfd, path, mode));
}

int fault_env::fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
    FSD_FAULT("fchownat", -1, _target->fchownat(dirfd, path, uid, gid, flags));
}

int fault_env::symlinkat(const char* target, int dirfd, const char* link_path) {
    FSD_FAULT("symlinkat", -1, _target->symlinkat(target, dirfd, link_path));
}

int fault_env::linkat(int from_dirfd, const char* existing, int to_dirfd, const char* new_path,
                      int flags) {
    FSD_FAULT("linkat", -1, _target->linkat(from_dirfd, existing, to_dirfd, new_path, flags));
}

ssize_t fault_env::readlinkat(int dirfd, const char* path, char* buf, size_t size) {
    FSD_FAULT("readlinkat", -1, _target->readlinkat(dirfd, path, buf, size));
}

// On an injected failure the descriptor has not been handed to a stream, so it is still the
// caller's to close.
DIR* fault_env::fdopendir(int fd) {
    FSD_FAULT("fdopendir", nullptr, _target->fdopendir(fd));
}

int fault_env::fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    FSD_FAULT("fchmodat", -1, _target->fchmodat(dirfd, path, mode, flags));
}

// An injected failure wins even if the target failed later, and it stays until forget_failures.
// The lock covers only this object's own record and is released before the target is asked.
env::failed_call fault_env::last_failed_call() const {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_injected_failure.call.empty())
            return _injected_failure;
    }
    return _target->last_failed_call();
}

void fault_env::forget_failures() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _injected_failure = {};
    }
    _target->forget_failures();
}

// ------------------------------------------------------------ failure_capture

namespace {
// Each thread sees only its own capture, so failures on parallel threads do not mix and need no
// lock.
thread_local failure_capture* capture_of_thread = nullptr;
}  // namespace

// The object registers its own address for the current thread. It has to be destroyed on that same
// thread, as the destructor clears the pointer of the thread it runs on.
failure_capture::failure_capture() {
    capture_of_thread = this;
}

failure_capture::~failure_capture() {
    capture_of_thread = nullptr;
}

failure_capture* failure_capture::on_this_thread() {
    return capture_of_thread;
}

void failure_capture::note(const char* call, const char* path, int error) {
    // A missing or already existing file is often an expected answer, so it gets a slot of its own
    // and cannot overwrite a more serious failure. After EACCES and then ENOENT, the hard slot
    // still holds EACCES. Within a slot the latest failure replaces the one before.
    env::failed_call& slot = (error == ENOENT || error == EEXIST) ? _soft : _hard;
    slot = {call, path != nullptr ? path : "", error};
}
