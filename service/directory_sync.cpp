#include "service/directory_sync.h"

#include <cerrno>
#include <set>

#include "engine/file.h"

namespace {

std::set<pathname>& pending() {
    static std::set<pathname> directories;
    return directories;
}

}  // namespace

void defer_directory_sync(const pathname& directory) {
    pending().insert(directory);
}

int sync_deferred_directories(int& error) {
    std::set<pathname> directories;
    directories.swap(pending());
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
