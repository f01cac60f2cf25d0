#include "service/directory_sync.h"

#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/files/file.h"

namespace {

std::set<pathname>& pending() {
    static std::set<pathname> directories;
    return directories;
}

// File systems synced as a whole since staged data was last written there.
std::set<dev_t>& synced_devices() {
    static std::set<dev_t> devices;
    return devices;
}

}  // namespace

void defer_directory_sync(const pathname& directory) {
    pending().insert(directory);
}

int sync_deferred_directories(int& error) {
    // Take the pending nodes over (the set is empty, so merge moves them all
    // and leaves pending() empty).
    std::set<pathname> directories;
    directories.merge(pending());
    int ok = 1;
    for (const pathname& directory : directories) {
        file dir(directory);
        if (dir.sync())
            continue;
        // A directory that is gone holds no new name any more (a temporary
        // object removed with its empty parents, say): nothing to sync.
        if (dir.get_error() == ENOENT || dir.get_error() == ENOTDIR)
            continue;
        // Kept for the next attempt.
        pending().insert(directory);
        if (ok)
            error = dir.get_error();
        ok = 0;
    }
    return ok;
}

size_t deferred_directory_count() {
    return pending().size();
}

void note_staged_write(const pathname& path) {
    struct stat st {};
    if (env::current()->stat(path.mbcs_str(), &st) != 0) {
        // Not known where the data goes: every file system counts as dirty.
        synced_devices().clear();
        return;
    }
    synced_devices().erase(st.st_dev);
}

int sync_staged_data(const pathname& staged, int& error) {
    env* e = env::current();
    // Once its file system has been synced whole, a staged file needs only
    // a look at where it is.
    struct stat where {};
    if (!synced_devices().empty() && e->stat(staged.mbcs_str(), &where) == 0 &&
        synced_devices().count(where.st_dev) != 0)
        return 1;
    fd_guard fd(e->open(staged.mbcs_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = last_error();
        return 0;
    }
    struct stat st {};
    const bool known = e->fstat(fd.get(), &st) == 0;
    if (known && synced_devices().count(st.st_dev) != 0)
        return 1;
    if (known && e->syncfs(fd.get()) == 0) {
        synced_devices().insert(st.st_dev);
        return 1;
    }
    if (e->fsync(fd.get()) == 0)
        return 1;
    error = last_error();
    return 0;
}
