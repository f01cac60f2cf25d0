/*
 * Filters directory listings while a source tree is walked, and records what it held back. Opening
 * a directory ties its path to the handle; reading then takes raw entries from a ready listing or
 * the real directory, builds each full path, and returns the entry or moves on to the next. The
 * records grow during reading, so they are complete only after the walk, and the link mode and the
 * hidden file must be set before it. Lookups on entries go straight to the environment below.
 */
#include "cli/fsdeploy/pack_view.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

// What kind of entry `st` is, as pack_view::skipped names it; 0 for a
// regular file or a directory, which are packed.
char kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return 0;
    // Only a result of lstat can say this: stat would describe what the link leads to.
    if (S_ISLNK(st.st_mode))
        return 'l';
    if (S_ISFIFO(st.st_mode))
        return 'f';
    if (S_ISCHR(st.st_mode))
        return 'c';
    if (S_ISBLK(st.st_mode))
        return 'b';
    if (S_ISSOCK(st.st_mode))
        return 's';
    return '?';
}

// The text of the symbolic link at `path`, as it stands.
bool read_text(env* e, const std::string& path, std::string& text) {
    // readlink adds no closing zero and does not report a cut text, so a full buffer counts as too
    // small. A text of 255 bytes fits at once; one of 256 bytes is read again with 512.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = e->readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            text.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

char pack_view::unfollowed_kind(const std::string& path) {
    struct stat to {};
    // stat goes through the link, so a failure of any sort, not just a missing destination, counts
    // as dangling.
    if (_below->stat(path.c_str(), &to) != 0)
        return 'd';
    if (!S_ISDIR(to.st_mode))
        return 0;
    // Following a link to a directory that holds it would never end.
    std::string dir = path.substr(0, path.rfind('/') + 1) + ".";
    // Climbs from the link's own directory, comparing device and inode with the destination. For
    // a/b/x the steps are a/b/., a/b/./.. and a/b/./../.., so it is the real parents that are met,
    // whatever links the path went through. If the climb fails or reaches its limit, the link is
    // followed.
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat at {
        }, up{};
        if (_below->stat(dir.c_str(), &at) != 0)
            return 0;
        if (at.st_dev == to.st_dev && at.st_ino == to.st_ino)
            return 'o';
        const std::string parent = dir + "/..";
        // The root is its own parent: equal numbers mean the top was reached without meeting the
        // destination.
        if (_below->stat(parent.c_str(), &up) != 0 ||
            (up.st_dev == at.st_dev && up.st_ino == at.st_ino))
            return 0;
        dir = parent;
    }
    return 0;
}

DIR* pack_view::opendir(const char* path) {
    if (load_ahead* ahead = load_ahead::current()) {
        auto listed = std::make_unique<listed_dir>();
        if (ahead->take_listing(path, listed->entries)) {
            // Never passed to the C library: readdir() and closedir() know it.
            DIR* handle = reinterpret_cast<DIR*>(listed.get());
            // Moving the owner does not move the listed_dir, so its address stays valid as the
            // handle until closedir() erases it.
            _listed.emplace(handle, std::move(listed));
            _open[handle] = path;
            return handle;
        }
    }
    DIR* d = fault_env::opendir(path);
    if (d != nullptr)
        _open[d] = path;
    return d;
}

int pack_view::closedir(DIR* dir) {
    _open.erase(dir);
    // A removed element means the handle was a ready listing, now freed, which the C library must
    // not be asked to close.
    if (_listed.erase(dir) != 0)
        return 0;
    return fault_env::closedir(dir);
}

// For a ready listing the result points into the listed_dir and is overwritten by the next call on
// the same handle.
struct dirent* pack_view::next_entry(DIR* dir) {
    const auto at = _listed.find(dir);
    if (at == _listed.end())
        return fault_env::readdir(dir);
    listed_dir& d = *at->second;
    if (d.next >= d.entries.size())
        return nullptr;
    const load_ahead::listed_entry& e = d.entries[d.next++];
    // Clearing the entry also provides the zero after the name, because string::copy writes none.
    d.entry = dirent{};
    d.entry.d_ino = e.inode;
    d.entry.d_type = e.type;
    // The name came from a dirent: it fits.
    e.name.copy(d.entry.d_name, sizeof d.entry.d_name - 1);
    return &d.entry;
}

struct dirent* pack_view::readdir(DIR* dir) {
    const auto where = _open.find(dir);
    for (;;) {
        struct dirent* e = next_entry(dir);
        // A handle with no recorded path gets its entries unfiltered, since no full path can be
        // built for them.
        if (e == nullptr || where == _open.end() || std::strcmp(e->d_name, ".") == 0 ||
            std::strcmp(e->d_name, "..") == 0)
            return e;
        std::string path = where->second;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += e->d_name;
        // The entry itself, never what a link points to.
        struct stat st {};
        char kind = 0;
        // The type in the entry saves an lstat for plain files and directories. Other types,
        // unknown ones included, are looked up; if that fails, kind stays 0 and the entry is
        // treated as ordinary.
        if (e->d_type == DT_REG || e->d_type == DT_DIR)
            kind = 0;
        else if (_below->lstat(path.c_str(), &st) == 0)
            kind = kind_of(st);
        // Such a name is only noted here, and the entry goes on through the tests below. insert()
        // reports true just the first time, which keeps repeated listings from adding it again.
        if (std::strstr(e->d_name, "$(target)") != nullptr && _seen_unsafe.insert(path).second)
            _unsafe.push_back(path);
        if (kind == 'l') {
            if (_follow_links) {
                kind = unfollowed_kind(path);
            } else {
                // Kept as a link: the pack adds it with its text.
                std::string text;
                if (read_text(_below, path, text) && _seen_links.insert(path).second)
                    _links.push_back({path, text});
                continue;
            }
        }
        if (kind == 0 && is_hidden(e->d_name, path))
            continue;
        if (kind == 0)
            return e;
        if (_seen_left_out.insert(path).second)
            _left_out.push_back({path, kind});
    }
}

// Holds one file at a time: a later successful call replaces the earlier one, and a path that is
// no regular file changes nothing.
void pack_view::hide_file(const std::string& path) {
    struct stat st {};
    if (_below->stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const size_t slash = path.rfind('/');
    _hidden_name = slash == std::string::npos ? path : path.substr(slash + 1);
    _hidden_device = st.st_dev;
    _hidden_inode = st.st_ino;
}

bool pack_view::is_hidden(const char* name, const std::string& path) {
    // The name is compared first, so lstat runs only for entries of the same name. Device and
    // inode then keep a namesake in another directory visible.
    if (_hidden_name.empty() || _hidden_name != name)
        return false;
    struct stat st {};
    return _below->lstat(path.c_str(), &st) == 0 && st.st_dev == _hidden_device &&
           st.st_ino == _hidden_inode;
}
