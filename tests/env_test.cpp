// The system seam: the fault-injecting environment counts every call, fails
// the N-th call once, fails every call of one operation or every call, and
// forwards everything else unchanged.

#include "engine/files/env.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

// One call of every operation of the seam, each on its own fresh state.
struct op_case {
    // The test looks up counts and arms faults by this name, so it must match the seam's own name
    // for the operation letter for letter; otherwise calls_of() would not show the call.
    const char* name;
    // Runs the operation through `e`; true when it reported success.
    std::function<bool(env*, const std::string& dir)> run;
};

// Only the operation under test goes through `e`; the files, descriptors and directories it needs
// are set up and released by other means. The test expects a total count of exactly 1, so a row
// that made a second call through `e` would break it.
std::vector<op_case> every_operation() {
    // Gives a read-write descriptor at offset 0 of a file holding the three bytes "abc"; the read
    // and fstat rows rely on that length. The caller owns the descriptor.
    auto fd_of = [](const std::string& dir) {
        scratch_dir::write(dir + "/f", "abc");
        return ::open((dir + "/f").c_str(), O_RDWR);
    };
    return {
        {"open",
         [](env* e, const std::string& d) {
             int fd = e->open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0600);
             if (fd >= 0)
                 ::close(fd);
             return fd >= 0;
         }},
        {"close", [fd_of](env* e, const std::string& d) { return e->close(fd_of(d)) == 0; }},
        {"read",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             char b[4];
             // Four bytes are asked for and the file has three, so success here is a short read of
             // 3. The result is kept until after the close, so the descriptor is released when the
             // operation fails too.
             bool ok = e->read(fd, b, sizeof b) == 3;
             ::close(fd);
             return ok;
         }},
        {"write",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->write(fd, "x", 1) == 1;
             ::close(fd);
             return ok;
         }},
        {"lseek",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->lseek(fd, 2, SEEK_SET) == 2;
             ::close(fd);
             return ok;
         }},
        {"fsync",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->fsync(fd) == 0;
             ::close(fd);
             return ok;
         }},
        {"syncfs",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->syncfs(fd) == 0;
             ::close(fd);
             return ok;
         }},
        {"ftruncate",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->ftruncate(fd, 1) == 0;
             ::close(fd);
             return ok;
         }},
        {"fstat",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             struct stat st {};
             // `st` starts zeroed, so a call that returned 0 without filling it in would show size
             // 0, not 3, and the row would fail.
             bool ok = e->fstat(fd, &st) == 0 && st.st_size == 3;
             ::close(fd);
             return ok;
         }},
        {"stat",
         [](env* e, const std::string& d) {
             struct stat st {};
             return e->stat(d.c_str(), &st) == 0;
         }},
        {"lstat",
         [](env* e, const std::string& d) {
             struct stat st {};
             return e->lstat(d.c_str(), &st) == 0;
         }},
        {"access", [](env* e, const std::string& d) { return e->access(d.c_str(), F_OK) == 0; }},
        {"rename",
         [](env* e, const std::string& d) {
             scratch_dir::write(d + "/a", "");
             return e->rename((d + "/a").c_str(), (d + "/b").c_str()) == 0;
         }},
        {"unlink",
         [](env* e, const std::string& d) {
             scratch_dir::write(d + "/a", "");
             return e->unlink((d + "/a").c_str()) == 0;
         }},
        {"mkdir",
         [](env* e, const std::string& d) { return e->mkdir((d + "/m").c_str(), 0700) == 0; }},
        {"rmdir",
         [](env* e, const std::string& d) {
             scratch_dir::make_dir(d + "/m");
             return e->rmdir((d + "/m").c_str()) == 0;
         }},
        {"chmod", [](env* e, const std::string& d) { return e->chmod(d.c_str(), 0700) == 0; }},
        {"lchown",
         [](env* e, const std::string& d) {
             // An id of -1 leaves the owner or group as it is, so the call needs no privileges.
             return e->lchown(d.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0;
         }},
        {"utimensat",
         [](env* e, const std::string& d) {
             return e->utimensat(AT_FDCWD, d.c_str(), nullptr, 0) == 0;
         }},
        {"symlink",
         [](env* e, const std::string& d) { return e->symlink("t", (d + "/l").c_str()) == 0; }},
        {"link",
         [](env* e, const std::string& d) {
             scratch_dir::write(d + "/a", "");
             return e->link((d + "/a").c_str(), (d + "/h").c_str()) == 0;
         }},
        {"readlink",
         [](env* e, const std::string& d) {
             // The link's target need not exist: readlink() returns the length of the stored text,
             // 6 for "target", and adds no terminating zero.
             scratch_dir::make_link("target", d + "/l");
             char b[16];
             return e->readlink((d + "/l").c_str(), b, sizeof b) == 6;
         }},
        {"flock",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             bool ok = e->flock(fd, LOCK_SH | LOCK_NB) == 0;
             ::close(fd);
             return ok;
         }},
        {"fcntl_lock",
         [fd_of](env* e, const std::string& d) {
             int fd = fd_of(d);
             struct flock fl {};
             // F_GETLK takes no lock: it asks whether this one could be placed and answers F_UNLCK
             // when nothing conflicts. Starting from F_WRLCK, the final check shows that the
             // answer came back through the pointer. Start and length 0 mean the whole file.
             fl.l_type = F_WRLCK;
             fl.l_whence = SEEK_SET;
             bool ok = e->fcntl_lock(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
             ::close(fd);
             return ok;
         }},
        {"opendir",
         [](env* e, const std::string& d) {
             DIR* dir = e->opendir(d.c_str());
             if (dir != nullptr)
                 ::closedir(dir);
             return dir != nullptr;
         }},
        {"readdir",
         [](env* e, const std::string& d) {
             DIR* dir = ::opendir(d.c_str());
             bool ok = e->readdir(dir) != nullptr;
             ::closedir(dir);
             return ok;
         }},
        {"closedir",
         [](env* e, const std::string& d) { return e->closedir(::opendir(d.c_str())) == 0; }},
        {"getcwd",
         [](env* e, const std::string&) {
             char b[4096];
             return e->getcwd(b, sizeof b) != nullptr;
         }},
    };
}

// Every operation is forwarded and counted under its own name, and
// fail_calls_of() makes exactly that operation fail with the chosen errno.
TEST(fault_env, every_operation_is_forwarded_counted_and_can_be_failed) {
    // Two passes per operation, each with a fresh directory and a fresh fault_env, so the counts
    // start anew and what the first pass created cannot affect the second.
    for (const auto& op : every_operation()) {
        SCOPED_TRACE(op.name);
        {
            scratch_dir dir;
            fault_env fe;
            EXPECT_TRUE(op.run(&fe, dir.path()));
            EXPECT_EQ(fe.calls(), 1);
            EXPECT_EQ(fe.calls_of(op.name), 1);
            EXPECT_EQ(fe.injected(), 0);
        }
        {
            scratch_dir dir;
            fault_env fe;
            fe.fail_calls_of(op.name, EROFS);
            // The row before left EROFS in errno; without this reset, a failure that set no errno
            // would still pass the check below.
            errno = 0;
            EXPECT_FALSE(op.run(&fe, dir.path()));
            EXPECT_EQ(errno, EROFS);
            EXPECT_EQ(fe.injected(), 1);
            EXPECT_EQ(fe.last_failed_op(), op.name);
        }
    }
}

// The third of five calls is the armed one: 0, 0, -1, 0, 0. The failed call is counted like the
// others, giving 5, and the fault fires once, so the fourth call passes without disarm().
TEST(fault_env, fails_the_nth_call_once) {
    scratch_dir dir;
    fault_env fe;
    fe.fail_at(3, ENOSPC);
    struct stat st {};
    std::vector<int> results;
    std::vector<int> errnos;
    for (int i = 0; i < 5; ++i) {
        errno = 0;
        results.push_back(fe.stat(dir.path().c_str(), &st));
        errnos.push_back(errno);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0, 0}));
    EXPECT_EQ(errnos[2], ENOSPC);
    EXPECT_EQ(fe.calls(), 5);
    EXPECT_EQ(fe.injected(), 1);

    // Counting restarts; the armed call number refers to the new count.
    fe.reset_count();
    // Without the restart the next call would be number 6, and a fault armed for call 1 would not
    // hit it.
    fe.fail_at(1, EIO);
    EXPECT_EQ(fe.lstat(dir.path().c_str(), &st), -1);
    EXPECT_EQ(fe.lstat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(fe.calls(), 2);
    EXPECT_EQ(fe.calls_of("lstat"), 2);
}

TEST(fault_env, named_operation_fails_every_time_and_others_pass) {
    scratch_dir dir;
    fault_env fe;
    fe.fail_calls_of("mkdir", EDQUOT);
    EXPECT_EQ(fe.mkdir((dir / "a").c_str(), 0700), -1);
    EXPECT_EQ(errno, EDQUOT);
    EXPECT_EQ(fe.mkdir((dir / "b").c_str(), 0700), -1);
    EXPECT_EQ(fe.access(dir.path().c_str(), F_OK), 0);
    EXPECT_EQ(fe.injected(), 2);
    fe.disarm();
    // This name was refused above. Had that call reached the file system, the directory would
    // exist already and this one would fail with EEXIST.
    EXPECT_EQ(fe.mkdir((dir / "a").c_str(), 0700), 0);
}

TEST(fault_env, fail_always_fails_everything_until_disarmed) {
    scratch_dir dir;
    fault_env fe;
    fe.fail_always(EACCES);
    struct stat st {};
    EXPECT_EQ(fe.stat(dir.path().c_str(), &st), -1);
    // An operation that returns a pointer reports the injected failure as null instead of -1, with
    // errno set in the same way.
    EXPECT_EQ(fe.opendir(dir.path().c_str()), nullptr);
    EXPECT_EQ(errno, EACCES);
    fe.disarm();
    EXPECT_EQ(fe.stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(fe.injected(), 2);
}

// A failed close (like close(2) on Linux) still releases the descriptor, so
// a test that fails every close does not leak descriptors.
TEST(fault_env, failed_close_still_releases_the_descriptor) {
    scratch_dir dir;
    scratch_dir::write(dir / "f", "x");
    fault_env fe;
    fe.fail_calls_of("close", EIO);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fe.close(fd), -1);
    EXPECT_EQ(errno, EIO);
    // EBADF shows that the number no longer names an open file. Nothing may open a file between
    // the close and this check, or the number could be reused and look open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(fault_env, wraps_another_environment) {
    scratch_dir dir;
    fault_env inner;
    // `outer` forwards to `inner` instead of the system. The fault belongs to `inner` alone:
    // `outer` counts the call it passed on but no injection, and hands back the result and errno
    // unchanged.
    fault_env outer(&inner);
    inner.fail_calls_of("rmdir", ENOTEMPTY);
    EXPECT_EQ(outer.rmdir(dir.path().c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(outer.injected(), 0);
    EXPECT_EQ(inner.injected(), 1);
    EXPECT_EQ(outer.calls(), 1);
}

TEST(env, scoped_env_installs_and_restores) {
    env* before = env::current();
    EXPECT_EQ(before, env::posix());
    fault_env fe;
    {
        scoped_env scope(&fe);
        EXPECT_EQ(env::current(), &fe);
        fault_env nested;
        {
            // Scopes nest like a stack: when one ends, the environment that was current at its
            // start comes back, so `nested` gives way to `fe` and `fe` to the posix one. `nested`
            // is declared outside this block so that it outlives its scope.
            scoped_env inner(&nested);
            EXPECT_EQ(env::current(), &nested);
        }
        EXPECT_EQ(env::current(), &fe);
    }
    EXPECT_EQ(env::current(), env::posix());
    EXPECT_EQ(env::set_current(nullptr), env::posix());
}

TEST(env, last_error_is_errno_and_never_zero) {
    errno = ENOENT;
    EXPECT_EQ(last_error(), ENOENT);
    errno = 0;
    // EIO takes the place of 0, so a failure that left errno at zero cannot be taken for success.
    EXPECT_EQ(last_error(), EIO);
}

TEST(env, posix_open_sets_close_on_exec) {
    scratch_dir dir;
    // Close-on-exec is not among the flags passed, so it has to come from the environment; it
    // keeps the descriptor from leaking into programs started by exec.
    int fd = env::posix()->open(dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
}

}  // namespace
