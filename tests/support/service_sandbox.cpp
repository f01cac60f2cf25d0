/*
 * Builds a directory tree for a test, points the configuration at it, and undoes both at the end.
 * The settings go through static calls to base_configuration, so sandboxes should not overlap: the
 * end of one resets the settings of the other. The static helpers write, read and list files.
 * held_lock has a forked child take a file lock, so that the code under test meets a lock held by
 * another process.
 */
#include "tests/support/service_sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/run/configuration.h"

namespace fs = std::filesystem;

service_sandbox::service_sandbox() {
    std::string pattern = (fs::temp_directory_path() / "fsd-service-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    // mkdtemp() has put the final name into `pattern` by now, so _root cannot be taken any
    // earlier.
    _root = pathname(pattern);
    _work = _root.join("work");
    fs::create_directories(_work.to_mbcs());
    // Unlike the working directory, the area is only a path at this point; nothing is created
    // there.
    _area = _root.join("area");
    base_configuration::set_var("working_dir", _work);
    base_configuration::set_var("staging_dir", _area.get_dir());
    _package.set_name("pkg");
    _package.set_version("1.0");
}

service_sandbox::~service_sandbox() {
    std::error_code ignored;
    // Tests may leave read-only directories behind.
    for (auto it = fs::recursive_directory_iterator(_root.to_mbcs(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory() follows links, so links are excluded to keep directories outside the tree
        // unchanged. The rights are added before increment() tries to enter the directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(_root.to_mbcs(), ignored);
    base_configuration::reset();
}

pathname service_sandbox::path(const std::string& relative) const {
    return _root.join(relative);
}

std::vector<std::string> service_sandbox::control_lines() const {
    std::vector<std::string> lines;
    // A missing service.ctl gives an empty list, just as an empty one does.
    std::ifstream in(_work.join("service.ctl").to_mbcs());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> service_sandbox::names(const pathname& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With `ec` passed, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir.to_mbcs(), ec)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> service_sandbox::tree(const pathname& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path base(dir.to_mbcs());
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Directories are listed as well as files: a file b in a directory a gives "a" and "a/b".
        out.push_back(fs::relative(it->path(), base).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void service_sandbox::write(const pathname& path, const std::string& content) {
    const fs::path p(path.to_mbcs());
    // Opening a stream for writing creates the file but not its parents.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string service_sandbox::read(const pathname& path) {
    std::ifstream in(path.to_mbcs(), std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool service_sandbox::exists(const pathname& path) {
    struct stat st;
    return ::lstat(path.to_mbcs().c_str(), &st) == 0;
}

void service_sandbox::set_mtime(const pathname& path, long seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    // The first slot is the access time and the second the modification time; both get the same
    // whole second.
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.to_mbcs().c_str(), times, 0);
}

// Two pipes keep parent and child in step. The child reports on `ready` whether it got the lock,
// and the constructor waits for that byte, so the outcome is known when it returns. The child then
// blocks on `release` until the destructor closes the other end.
held_lock::held_lock(const pathname& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0)
        return;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const std::string name = path.to_mbcs();
    _child = ::fork();
    // The child must close its own copy of release[1]; while it held that write end open, its
    // read() would never see the end of the pipe.
    if (_child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(name.c_str(), O_RDONLY);
        // Without LOCK_NB this waits for any other holder of the lock, and the constructor waits
        // with it.
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1)
            _exit(1);
        char byte;
        // Holds the lock until the parent closes its end (or dies).
        while (::read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    _release_fd = release[1];
    char answer = '0';
    // If the child dies before it answers, read() returns 0 and _ok is left as it was.
    if (_child > 0 && ::read(ready[0], &answer, 1) == 1)
        _ok = answer == '1';
    ::close(ready[0]);
}

held_lock::~held_lock() {
    // The close has to come before waitpid(): it is what lets the child exit, and in the reverse
    // order both would wait for ever.
    if (_release_fd >= 0)
        ::close(_release_fd);
    if (_child > 0)
        ::waitpid(_child, nullptr, 0);
}
