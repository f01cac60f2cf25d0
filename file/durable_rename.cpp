#include "file/durable_rename.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/package_driver.h"
#include "service/directory_sync.h"
#include "service/tree_removal.h"

int sync_staged_file(const pathname& staged, int& error) {
    return sync_staged_data(staged, error);
}

namespace {

constexpr dev_t unknown_device = static_cast<dev_t>(-1);

// The directory of `path` ("." for a bare name).
pathname directory_of(const pathname& path) {
    pathname directory = path.get_parent();
    if (directory.is_empty())
        directory = pathname(".");
    return directory;
}

// The directories of the last rename of a commit, kept for the next file,
// which comes from the same service directory into the same destination
// directory as a rule: they are opened (O_PATH) when a second file comes,
// and its look and its rename, and those of the files after it, are made
// through them, by name, without the path walks and the bookkeeping of a
// rename by paths.  They serve only the command that comes right after
// the one that used them last in the same phase (package_driver's commit
// turn, the resolution epoch): no other command can have moved a
// directory in between.  The first rename into a directory always goes by
// its paths, so the environment's checks and refusals stay as they were.
struct commit_directories {
    bool noted = false;
    pathname staged_dir;
    pathname destination_dir;
    int staged_fd = -1;
    int destination_fd = -1;
    dev_t device = unknown_device;
    unsigned long turn = 0;
    unsigned long epoch = 0;

    commit_directories() = default;
    commit_directories(const commit_directories&) = delete;
    commit_directories& operator=(const commit_directories&) = delete;
    ~commit_directories() {
        // At the end of the process: no environment call any more.
        if (staged_fd >= 0)
            ::close(staged_fd);
        if (destination_fd >= 0)
            ::close(destination_fd);
    }

    void close_all() {
        env* e = env::current();
        if (staged_fd >= 0)
            e->close(staged_fd);
        if (destination_fd >= 0)
            e->close(destination_fd);
        staged_fd = destination_fd = -1;
        noted = false;
    }

    // For the command now running, for these two directories?
    bool serve(const pathname& staged, const pathname& destination) const {
        return noted && turn + 1 == package_driver::commit_turn() &&
               epoch == env::resolution_epoch() && staged_dir == staged &&
               destination_dir == destination;
    }

    // Opens the two directories where they are not open yet.  False when
    // one cannot be opened.
    bool open_both() {
        if (staged_fd >= 0)
            return true;
        env* e = env::current();
        constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        staged_fd = e->open(staged_dir.mbcs_str(), flags, 0);
        if (staged_fd < 0)
            return false;
        destination_fd = e->open(destination_dir.mbcs_str(), flags, 0);
        return destination_fd >= 0;
    }
};

commit_directories& last_commit() {
    static commit_directories d;
    return d;
}

// The last component of `path` as the system names it.
std::string name_of(const pathname& path) {
    return path.get_file().to_mbcs();
}

// Notes the directories of a rename by paths for the next file.
void keep_directories(const pathname& staged_dir, const pathname& destination_dir, dev_t device) {
    commit_directories& d = last_commit();
    d.close_all();
    if (device == unknown_device)
        return;
    d.noted = true;
    d.staged_dir = staged_dir;
    d.destination_dir = destination_dir;
    d.device = device;
    d.turn = package_driver::commit_turn();
    d.epoch = env::resolution_epoch();
}

// The rename through the kept directories: 1 when it was made, -1 when it
// was not (the staged file is not known to be synced there, or the rename
// failed): the caller then goes by paths.
int rename_through_kept(commit_directories& d, const pathname& staged, const pathname& destination,
                        struct stat* status) {
    env* e = env::current();
    const std::string from = name_of(staged);
    struct stat where {};
    if (e->fstatat(d.staged_fd, from.c_str(), &where, AT_SYMLINK_NOFOLLOW) != 0 ||
        where.st_dev != d.device || !staged_data_synced(where.st_dev))
        return -1;
    if (e->renameat(d.staged_fd, from.c_str(), d.destination_fd, name_of(destination).c_str()) != 0)
        return -1;  // by paths again: its failure is then told as it always was
    if (status != nullptr)
        *status = where;
    d.turn = package_driver::commit_turn();
    defer_directory_sync(d.destination_dir, d.device);
    return 1;
}

}  // namespace

void close_commit_directories() {
    last_commit().close_all();
}

int durable_rename(const pathname& staged, const pathname& destination, int& error, int& synced,
                   struct stat* status) {
    error = 0;
    synced = 0;
    if (status != nullptr)
        status->st_mode = 0;
    const pathname staged_dir = directory_of(staged);
    const pathname destination_dir = directory_of(destination);
    commit_directories& kept = last_commit();
    if (kept.serve(staged_dir, destination_dir)) {
        if (kept.open_both() && rename_through_kept(kept, staged, destination, status) == 1) {
            synced = 1;
            return 1;
        }
        kept.close_all();
    }
    // The file system the staged file is on is the destination's too once
    // the rename has succeeded (a rename never crosses file systems).
    dev_t device = unknown_device;
    if (sync_staged_data(staged, error, &device, status) == 0)
        return 0;
    synced = 1;
    file f(staged);
    if (f.rename_to(destination, 0) == 0) {
        error = f.get_error();
        kept.close_all();
        return 0;
    }
    // The directory that received the new name is synced once for the
    // whole commit, before the service area goes away (commit_cleanup):
    // until then the staged copy is still there, so a crash leaves the old
    // or the new file either way.
    if (device != unknown_device)
        defer_directory_sync(destination_dir, device);
    else
        defer_directory_sync(destination_dir);
    // The staged file's directory may be empty now: the end of the commit
    // removes it without reading it first.
    note_emptied_directory(staged_dir);
    keep_directories(staged_dir, destination_dir, device);
    return 1;
}
