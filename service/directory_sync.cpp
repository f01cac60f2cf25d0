#include "service/directory_sync.h"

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
