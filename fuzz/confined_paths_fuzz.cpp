// Feeds arbitrary paths to the confined environment over a real tree: a
// root with links that stay inside and links that lead out (relative,
// absolute, through "..", loops), and a tree beside it that must never
// change.  Each input picks the resolution (openat2 or the walk), a call and
// a path below the root (bytes, "..", "/" and all); whatever the call does,
// nothing outside the root may be created, written, renamed or removed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/files/confined_env.h"
#include "engine/files/env.h"

namespace {

struct fixture {
    std::string base, root, outside;

    fixture() {
        char pattern[] = "/tmp/fsd-confine-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        base = pattern;
        root = base + "/root";
        outside = base + "/outside";
        ::mkdir(root.c_str(), 0755);
        ::mkdir(outside.c_str(), 0755);
        const int fd = ::open((outside + "/secret").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 || ::write(fd, "secret", 6) != 6)
            std::abort();
        ::close(fd);
    }
    ~fixture() {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // The links the paths may run through, planted again before each call
    // (a call may have removed or replaced them).
    void plant() const {
        ::mkdir((root + "/a").c_str(), 0755);
        ::mkdir((root + "/a/b").c_str(), 0755);
        const char* relative[][2] = {
            {"a", "in"},          {"../outside", "out"}, {"../../outside", "a/up"},
            {"..", "a/b/dotdot"}, {"loop", "loop"},      {"../outside/secret", "file"}};
        for (const auto& l : relative)
            ::symlink(l[0], (root + "/" + l[1]).c_str());
        ::symlink((root + "/a").c_str(), (root + "/abs_in").c_str());
        ::symlink(outside.c_str(), (root + "/abs_out").c_str());
        ::symlink("/", (root + "/slash").c_str());
    }

    // What lies outside: the secret's content, mode and size, and the
    // number of entries beside it.
    std::string outside_state() const {
        struct stat st {};
        ::lstat((outside + "/secret").c_str(), &st);
        char buffer[16] = {};
        const int fd = ::open((outside + "/secret").c_str(), O_RDONLY | O_NOFOLLOW);
        ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer - 1) : -1;
        if (fd >= 0)
            ::close(fd);
        struct stat dir {};
        ::lstat(outside.c_str(), &dir);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0) + " " +
               std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
               std::to_string(dir.st_nlink) + " " + std::to_string(dir.st_mtime);
    }
};

fixture& the_fixture() {
    static fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 512)
        return 0;
    fixture& f = the_fixture();
    static const std::string before = f.outside_state();
    f.plant();

    const bool walk = (data[0] & 1) != 0;
    const int call = data[1] % 12;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // A second path for rename and link: after the first NUL.
    std::string other = "a/moved";
    const size_t nul = rest.find('\0');
    if (nul != std::string::npos) {
        other = rest.substr(nul + 1);
        rest.resize(nul);
        const size_t more = other.find('\0');
        if (more != std::string::npos)
            other.resize(more);
    }
    const std::string path = f.root + "/" + rest;
    const std::string second = f.root + "/" + other;

    run_roots roots;
    roots.add(f.root, root_kind::target);
    confined_env e(roots, env::posix());
    e.use_walk_only(walk);
    struct stat st;
    char buffer[256];
    switch (call) {
        case 0: {
            int fd = e.open(path.c_str(), O_RDONLY, 0);
            if (fd >= 0)
                e.close(fd);
            break;
        }
        case 1: {
            int fd = e.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)e.write(fd, "x", 1);
                e.close(fd);
            }
            break;
        }
        case 2:
            e.stat(path.c_str(), &st);
            break;
        case 3:
            e.lstat(path.c_str(), &st);
            break;
        case 4:
            e.unlink(path.c_str());
            break;
        case 5:
            e.mkdir(path.c_str(), 0755);
            break;
        case 6:
            e.rmdir(path.c_str());
            break;
        case 7:
            e.rename(path.c_str(), second.c_str());
            break;
        case 8:
            e.chmod(path.c_str(), 0777);
            break;
        case 9:
            e.utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
            break;
        case 10:
            e.link(path.c_str(), second.c_str());
            break;
        case 11: {
            (void)e.readlink(path.c_str(), buffer, sizeof buffer);
            DIR* dir = e.opendir(path.c_str());
            if (dir != nullptr)
                e.closedir(dir);
            break;
        }
    }
    if (f.outside_state() != before) {
        std::fprintf(stderr, "the tree beside the root changed: call %d, path '%s'\n", call,
                     rest.c_str());
        std::abort();
    }
    return 0;
}
