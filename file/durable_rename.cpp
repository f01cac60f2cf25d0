#include "file/durable_rename.h"

#include <cerrno>

#include "engine/files/file.h"
#include "service/directory_sync.h"
#include "service/tree_removal.h"

int sync_staged_file(const pathname& staged, int& error) {
    return sync_staged_data(staged, error);
}

namespace {

constexpr dev_t unknown_device = static_cast<dev_t>(-1);

// The rename of a synced staged file and the deferred sync of the
// directory that receives it (on `device`, when known).
int rename_and_defer(const pathname& staged, const pathname& destination, dev_t device,
                     int& error) {
    file f(staged);
    if (f.rename_to(destination, 0) == 0) {
        error = f.get_error();
        return 0;
    }
    // The directory that received the new name is synced once for the
    // whole commit, before the service area goes away (commit_cleanup):
    // until then the staged copy is still there, so a crash leaves the old
    // or the new file either way.
    pathname directory = destination.get_parent();
    if (directory.is_empty())
        directory = pathname(".");
    if (device != unknown_device)
        defer_directory_sync(directory, device);
    else
        defer_directory_sync(directory);
    // The staged file's directory may be empty now: the end of the commit
    // removes it without reading it first.
    note_emptied_directory(staged.get_parent());
    return 1;
}

}  // namespace

int durable_rename(const pathname& staged, const pathname& destination, int& error, int& synced,
                   struct stat* status) {
    error = 0;
    synced = 0;
    // The file system the staged file is on is the destination's too once
    // the rename has succeeded (a rename never crosses file systems).
    dev_t device = unknown_device;
    if (sync_staged_data(staged, error, &device, status) == 0)
        return 0;
    synced = 1;
    return rename_and_defer(staged, destination, device, error);
}
