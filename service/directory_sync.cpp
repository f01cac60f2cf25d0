#include "service/directory_sync.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/files/file.h"

namespace {

// Directories waiting for their sync, with the file system that holds
// them where the caller knew it.
using pending_map = std::map<pathname, std::optional<dev_t>>;

pending_map& pending() {
    static pending_map directories;
    return directories;
}

// The entry recorded last: the files of one directory are committed one
// after the other, and each asks for the same directory again.  Null once
// the pending directories were taken over.
pending_map::value_type*& last_deferred() {
    static pending_map::value_type* last = nullptr;
    return last;
}

// Records `directory` with `device` (where known).
void defer(const pathname& directory, std::optional<dev_t> device) {
    pending_map::value_type*& last = last_deferred();
    if (last == nullptr || !(last->first == directory))
        last = &*pending().try_emplace(directory, device).first;
    if (!last->second)
        last->second = device;
}

// File systems synced as a whole since staged data was last written there.
std::set<dev_t>& synced_devices() {
    static std::set<dev_t> devices;
    return devices;
}

// A directory that is gone holds no new name any more (a temporary object
// removed with its empty parents, say): nothing to sync.
bool is_gone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// One sync of the file system `device` through one of `directories` that
// is still there and still on it.  1 when that sync was made or none of
// them is left; 0 when it could not be had (the caller then syncs each).
int sync_file_system_of(const std::vector<pathname>& directories, dev_t device) {
    env* e = env::current();
    for (const pathname& directory : directories) {
        fd_guard fd(e->open(directory.mbcs_str(),
                            O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
        if (fd.get() < 0) {
            if (is_gone(last_error()))
                continue;
            return 0;
        }
        struct stat st {};
        if (e->fstat(fd.get(), &st) != 0 || st.st_dev != device)
            return 0;
        return e->syncfs(fd.get()) == 0 ? 1 : 0;
    }
    return 1;
}

// fsync of each directory; those that fail stay recorded.
int sync_each(const std::vector<pathname>& directories, std::optional<dev_t> device, int& error,
              int ok) {
    for (const pathname& directory : directories) {
        file dir(directory);
        if (dir.sync() || is_gone(dir.get_error()))
            continue;
        pending().emplace(directory, device);
        if (ok)
            error = dir.get_error();
        ok = 0;
    }
    return ok;
}

}  // namespace

void defer_directory_sync(const pathname& directory) {
    defer(directory, std::nullopt);
}

void defer_directory_sync(const pathname& directory, dev_t device) {
    defer(directory, device);
}

int sync_deferred_directories(int& error) {
    // Take the pending directories over: those that fail are recorded
    // again.
    pending_map directories;
    directories.swap(pending());
    last_deferred() = nullptr;
    std::map<dev_t, std::vector<pathname>> by_device;
    std::vector<pathname> alone;
    for (auto& [directory, device] : directories) {
        if (device)
            by_device[*device].push_back(directory);
        else
            alone.push_back(directory);
    }
    int ok = 1;
    for (const auto& [device, list] : by_device) {
        if (sync_file_system_of(list, device))
            continue;
        ok = sync_each(list, device, error, ok);
    }
    return sync_each(alone, std::nullopt, error, ok);
}

size_t deferred_directory_count() {
    return pending().size();
}

namespace {

// Where the paths that note_staged_write was given lie, for one
// resolution epoch.
struct staged_places {
    unsigned long epoch = 0;
    bool valid = false;
    std::unordered_map<std::string, dev_t> devices;
};

staged_places& places() {
    static staged_places p;
    return p;
}

}  // namespace

void note_staged_write(const pathname& path) {
    staged_places& p = places();
    const unsigned long now = env::resolution_epoch();
    if (!p.valid || p.epoch != now) {
        p.devices.clear();
        p.epoch = now;
        p.valid = true;
    }
    std::string key = path.to_mbcs();
    if (auto it = p.devices.find(key); it != p.devices.end()) {
        synced_devices().erase(it->second);
        return;
    }
    struct stat st {};
    if (env::current()->stat(key.c_str(), &st) != 0) {
        // Not known where the data goes: every file system counts as dirty.
        synced_devices().clear();
        return;
    }
    synced_devices().erase(st.st_dev);
    p.devices.emplace(std::move(key), st.st_dev);
}

int sync_staged_data(const pathname& staged, int& error, dev_t* device, struct stat* status) {
    env* e = env::current();
    if (status != nullptr)
        status->st_mode = 0;
    // Once its file system has been synced whole, a staged file needs only
    // a look at where it is (the name itself, which is what a rename moves).
    struct stat where {};
    if (!synced_devices().empty() && e->lstat(staged.mbcs_str(), &where) == 0 &&
        synced_devices().count(where.st_dev) != 0) {
        if (device != nullptr)
            *device = where.st_dev;
        if (status != nullptr)
            *status = where;
        return 1;
    }
    fd_guard fd(e->open(staged.mbcs_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = last_error();
        return 0;
    }
    struct stat st {};
    if (e->fstat(fd.get(), &st) != 0) {
        // Where it lies is not known: the file alone is synced.
        if (e->fsync(fd.get()) == 0)
            return 1;
        error = last_error();
        return 0;
    }
    if (device != nullptr)
        *device = st.st_dev;
    if (status != nullptr)
        *status = st;
    return sync_staged_descriptor(fd.get(), st.st_dev, error);
}

bool staged_data_synced(dev_t device) {
    return synced_devices().count(device) != 0;
}

int sync_staged_descriptor(int fd, dev_t device, int& error) {
    env* e = env::current();
    if (synced_devices().count(device) != 0)
        return 1;
    if (e->syncfs(fd) == 0) {
        synced_devices().insert(device);
        return 1;
    }
    if (e->fsync(fd) == 0)
        return 1;
    error = last_error();
    return 0;
}
