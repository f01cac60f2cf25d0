#include "service/tree_removal.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"

namespace {

// The directories noted since the last removal took them.
struct emptied_dirs {
    std::vector<std::string> dirs;
    pathname last;  // the directory noted last (the same one comes again and again)
};

emptied_dirs& emptied() {
    static emptied_dirs e;
    return e;
}

int error_now() {
    return errno != 0 ? errno : EIO;
}

int remove_path(const std::string& path) {
    env* e = env::current();
    // An empty directory goes at once; a file or a link is found so too
    // (rmdir never follows a link).
    if (e->rmdir(path.c_str()) == 0)
        return 0;
    const int first_try = errno;
    if (first_try == ENOENT)
        return ENOENT;
    if (first_try == ENOTDIR)
        return e->unlink(path.c_str()) == 0 ? 0 : error_now();
    // Not empty (or not removable as it stands): what it holds goes first,
    // then the directory itself.
    std::vector<std::string> names;
    if (!read_directory_names(path, names)) {
        // No directory after all (its rmdir failed for want of a right
        // before it looked at the type): the unlink's error is the one.
        if (errno == ENOTDIR)
            return e->unlink(path.c_str()) == 0 ? 0 : error_now();
        return error_now();
    }
    int first = 0;
    std::string child = path;
    if (child.empty() || child.back() != '/')
        child.push_back('/');
    const size_t base = child.size();
    for (const std::string& name : names) {
        child.resize(base);
        child += name;
        const int err = remove_path(child);
        if (err != 0 && err != ENOENT && first == 0)
            first = err;
    }
    if (e->rmdir(path.c_str()) != 0 && first == 0)
        first = error_now();
    return first;
}

}  // namespace

void note_emptied_directory(const pathname& dir) {
    emptied_dirs& e = emptied();
    if (!e.dirs.empty() && e.last == dir)
        return;
    e.last = dir;
    e.dirs.push_back(dir.to_mbcs());
}

int remove_emptied_tree(const pathname& path) {
    const std::string top = path.to_mbcs();
    emptied_dirs& e = emptied();
    if (!e.dirs.empty()) {
        // The directories noted below `path`, deepest first: a directory's
        // text is followed by its children's in descending order.  Whatever
        // one still holds stays for the walk below (a failure there is not
        // final).
        std::string prefix = top;
        if (prefix.empty() || prefix.back() != '/')
            prefix.push_back('/');
        std::vector<std::string> below;
        std::vector<std::string> others;
        for (std::string& d : e.dirs)
            (d.compare(0, prefix.size(), prefix) == 0 ? below : others).push_back(std::move(d));
        e.dirs = std::move(others);
        e.last = pathname();
        std::sort(below.begin(), below.end(), std::greater<>());
        below.erase(std::unique(below.begin(), below.end()), below.end());
        for (const std::string& d : below)
            env::current()->rmdir(d.c_str());
    }
    return remove_path(top);
}
