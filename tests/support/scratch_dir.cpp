/*
 * Makes a uniquely named directory, removes its tree on destruction, and offers static file
 * helpers built on system calls. A file that cannot be opened for writing, or a directory or link
 * that cannot be made, throws; the reading helpers return "<missing>" instead, which then shows up
 * in a test's comparison. The destructor walks the tree twice, first to open up directories, then
 * to delete from the leaves upwards.
 */
#include "tests/support/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Gives 0 whatever remove() returns, because any other value would end the nftw() walk and leave
// the rest of the tree.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

scratch_dir::scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly below "/".
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fsd-test-XXXXXX";
    // mkdtemp() writes the final name over the X characters, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    _path = buffer.data();
}

scratch_dir::~scratch_dir() {
    // Tests may leave read-only directories behind: open them up first.
    ::nftw(
        _path.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
            // Deleting an entry needs write permission on its directory. The owner's rights are
            // added and the other bits kept, so 0555 becomes 0755. FTW_PHYS keeps both walks from
            // following links out of the tree.
            if (type == FTW_D)
                ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
            return 0;
        },
        16, FTW_PHYS);
    ::nftw(_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void scratch_dir::write(const std::string& path, const std::string& content, mode_t mode) {
    // The umask reduces this mode, and an existing file ignores it, so fchmod() sets it again at
    // the end.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string scratch_dir::read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

void scratch_dir::make_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot create " + path);
}

void scratch_dir::make_link(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link);
}

bool scratch_dir::present(const std::string& path) {
    struct stat st {};
    // lstat() looks at the link itself, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string scratch_dir::names(const std::string& dir) {
    std::vector<std::string> list;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return "<missing>";
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            list.push_back(n);
    }
    ::closedir(d);
    // readdir() gives no fixed order; sorted, files b and a always read "a b".
    std::sort(list.begin(), list.end());
    std::string out;
    for (const auto& n : list)
        out += (out.empty() ? "" : " ") + n;
    return out;
}
