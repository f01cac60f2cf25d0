/*
 * Takes a snapshot of a directory tree and names the differences between two snapshots.
 * list_tree() starts walk() at the root with an empty relative path, and walk() calls itself for
 * each directory, filling one shared map. tree_differences() first goes through the expected
 * entries, then looks for extra ones in the actual map. The map is sorted by path, so the report
 * does not depend on the order in which the system returns names.
 */
#include "tests/support/tree_listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

void walk(const std::string& root, const std::string& relative, tree_listing& out) {
    // An empty relative path stands for the root, so its children are keyed "a" and not "/a".
    const std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    // The names are collected and the handle closed before descending, so a deep tree does not
    // hold one open directory per level.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        const std::string rel = relative.empty() ? n : relative + "/" + n;
        const std::string path = root + "/" + rel;
        struct stat st {};
        // lstat describes a link itself, so a link to a directory is not walked and cannot cause a
        // loop.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        tree_entry e;
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.mtime = st.st_mtime;
        if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISREG(st.st_mode)) {
            e.type = 'f';
            // Size is filled in for regular files alone; for other types it stays 0 and never
            // differs.
            e.size = st.st_size;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            e.content = s.str();
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            // readlink adds no terminating zero, so the target's length is taken from its return
            // value.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            const ssize_t n_read = ::readlink(path.c_str(), target.data(), target.size());
            if (n_read > 0)
                e.content.assign(target.data(), static_cast<size_t>(n_read));
        } else {
            e.type = 'o';
        }
        out[rel] = e;
        if (e.type == 'd')
            walk(root, rel, out);
    }
}

}  // namespace

tree_listing list_tree(const std::string& root) {
    tree_listing out;
    walk(root, "", out);
    return out;
}

std::string tree_differences(const tree_listing& expected, const tree_listing& actual,
                             bool with_times) {
    std::string out;
    auto line = [&](const std::string& path, const std::string& what) {
        out += path + ": " + what + "\n";
    };
    for (const auto& [path, want] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) {
            line(path, "missing");
            continue;
        }
        const tree_entry& got = it->second;
        // With another type the remaining fields are not comparable, so one line is enough.
        if (got.type != want.type) {
            line(path, std::string("type ") + got.type + ", expected " + want.type);
            continue;
        }
        if (got.mode != want.mode)
            line(path, "mode " + octal(got.mode) + ", expected " + octal(want.mode));
        if (got.uid != want.uid || got.gid != want.gid)
            line(path, "owner " + std::to_string(got.uid) + ":" + std::to_string(got.gid) +
                           ", expected " + std::to_string(want.uid) + ":" +
                           std::to_string(want.gid));
        // Content is compared at equal size only. Links both have size 0, so a changed target is
        // reported as "content differs".
        if (got.size != want.size)
            line(path,
                 "size " + std::to_string(got.size) + ", expected " + std::to_string(want.size));
        else if (got.content != want.content)
            line(path, "content differs");
        if (with_times && want.type != 'l' && got.mtime != want.mtime)
            line(path,
                 "time " + std::to_string(got.mtime) + ", expected " + std::to_string(want.mtime));
    }
    for (const auto& [path, got] : actual)
        if (expected.find(path) == expected.end())
            line(path, std::string("not expected (") + got.type + ")");
    return out;
}
