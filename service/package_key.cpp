#include "service/package_key.h"

#include "engine/files/env.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_map>

ustring service_package_key(const cm_package* package, const pathname& volume,
                            const cm_command* container) {
    ustring key;
    if (package != nullptr)
        key += package->get_name();
    key += u' ';
    if (package != nullptr)
        key += package->get_version();
    key += u' ';
    key += volume;
    if (container != nullptr) {
        key += u' ';
        key += container->get_name();
    }
    key += ustring(" :: ");
    return key;
}

pathname service_control_path() {
    return pathname(base_configuration::get_var("working_dir")).join("service.ctl");
}

pathname service_area_of(const pathname& volume) {
    return volume.join(base_configuration::get_var("staging_dir"));
}

bool is_below_service_area(const pathname& dir, const pathname& area) {
    // The objects of a package ask about the same directory and area one
    // after the other: the last answer is kept (it depends on the two
    // texts alone).
    static ustring last_dir;
    static ustring last_area;
    static bool last_answer = false;
    if (!last_dir.is_empty() && dir == last_dir && area == last_area)
        return last_answer;
    const bool below =
        !dir.is_empty() && dir.is_subpath_of(area) && dir.normalized() != area.normalized();
    last_dir = dir;
    last_area = area;
    last_answer = below;
    return below;
}

namespace {

// What a volume look-up learnt of one directory: its device and its
// volume.  A directory that does not exist (yet) has those of its nearest
// existing ancestor, which is where it will be made.
struct known_dir {
    dev_t device = 0;
    pathname volume;
    bool missing = false;  // the directory itself was not there
};

// Directories looked up since the environment last forgot its resolutions
// (the driver has it forget them before every phase): the files of a
// package share few directories, and each directory is walked up once.
struct volume_cache {
    unsigned long epoch = 0;
    bool valid = false;
    std::unordered_map<std::string, known_dir> dirs;
    // The directory answered last, as it was asked for: the files of one
    // directory come one after the other.
    bool has_last = false;
    ustring last_dir;
    known_dir last;
};

volume_cache& cache() {
    static volume_cache c;
    return c;
}

// The device and volume of the absolute directory `dir`.
bool directory_volume(const pathname& dir, known_dir& out, int& error) {
    volume_cache& c = cache();
    const unsigned long now = env::resolution_epoch();
    if (!c.valid || c.epoch != now) {
        c.dirs.clear();
        c.has_last = false;
        c.epoch = now;
        c.valid = true;
    }
    if (c.has_last && c.last_dir == dir) {
        out = c.last;
        return true;
    }
    auto answer = [&](const known_dir& found) {
        c.has_last = true;
        c.last_dir = dir;
        c.last = found;
        out = found;
    };
    const std::string key = dir.to_mbcs();
    if (auto it = c.dirs.find(key); it != c.dirs.end()) {
        answer(it->second);
        return true;
    }
    struct stat st;
    const bool here = env::current()->stat(key.c_str(), &st) == 0;
    if (!here && errno != ENOENT && errno != ENOTDIR) {
        error = last_error();
        return false;
    }
    known_dir found;
    if (dir.is_root()) {
        if (!here) {
            error = ENOENT;
            return false;
        }
        found = {st.st_dev, dir};
    } else {
        known_dir above;
        if (!directory_volume(dir.get_parent(), above, error))
            return false;
        found = !here || st.st_dev == above.device ? above : known_dir{st.st_dev, dir};
        found.missing = !here;
    }
    c.dirs.emplace(key, found);
    answer(found);
    return true;
}

}  // namespace

namespace {

// The absolute path find_volume answered last, during which resolution
// epoch: the check and the staging of one object ask about its destination
// one after the other.
struct last_volume {
    unsigned long epoch = 0;
    bool valid = false;
    ustring path;
    pathname volume;
};

last_volume& last_found() {
    static last_volume v;
    return v;
}

int find_volume_uncached(const pathname& path, pathname& volume, int& error);

}  // namespace

int find_volume(const pathname& path, pathname& volume, int& error) {
    last_volume& last = last_found();
    const unsigned long now = env::resolution_epoch();
    if (last.valid && last.epoch == now && last.path == path) {
        volume = last.volume;
        return 1;
    }
    if (!find_volume_uncached(path, volume, error))
        return 0;
    // A relative path names another place once the current directory
    // changes: only absolute ones are kept.
    if (!path.is_empty() && path.text().front() == u'/')
        last = {now, true, path, volume};
    return 1;
}

namespace {

int find_volume_uncached(const pathname& path, pathname& volume, int& error) {
    const pathname current = path.make_absolute();
    if (current.is_empty()) {
        error = ENOENT;
        return 0;
    }
    if (current.is_root()) {
        struct stat st;
        if (env::current()->lstat(current.mbcs_str(), &st) != 0) {
            error = last_error();
            return 0;
        }
        volume = current;
        return 1;
    }
    known_dir above;
    if (!directory_volume(current.get_parent(), above, error))
        return 0;
    if (above.missing) {
        // Nothing can stand in a directory that is not there; what is made
        // there later is made on the volume of the directory's ancestor.
        volume = above.volume;
        return 1;
    }
    // The entry itself (a final symbolic link is not followed): it may be a
    // mount point of its own.
    struct stat st;
    const bool here = env::current()->lstat(current.mbcs_str(), &st) == 0;
    if (!here && errno != ENOENT && errno != ENOTDIR) {
        error = last_error();
        return 0;
    }
    volume = !here || st.st_dev == above.device ? above.volume : current;
    return 1;
}

}  // namespace

namespace {

// What the service control file looked like when a package's line was
// read from it: a file that changed since (anyone may write it) is read
// again.
struct control_signature {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const control_signature& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

control_signature signature_of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool current_signature(const std::string& control, control_signature& out) {
    struct stat st;
    if (env::current()->stat(control.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        out = control_signature{};
        return true;
    }
    out = signature_of(st);
    return true;
}

struct known_line {
    std::string control;  // the service control file's path
    control_signature signature;
    pathname dir;
    // The file, open (O_PATH) since it was read: one fstat of it shows a
    // change made in place (size, times) or a file put in its place (this
    // one then has no name left).  The path itself is looked at again once
    // per resolution epoch (the driver starts one before every phase).
    // -1 when the file was not there or could not be opened; the path is
    // looked at every time then.  Kept for the life of the process.
    int fd = -1;
    unsigned long epoch = 0;
};

std::unordered_map<std::string, known_line>& known_lines() {
    static std::unordered_map<std::string, known_line> lines;
    return lines;
}

void forget_line(std::unordered_map<std::string, known_line>::iterator it) {
    if (it->second.fd >= 0)
        env::current()->close(it->second.fd);
    known_lines().erase(it);
}

// Whether the file that `line` was read from is as it was then.
bool unchanged(known_line& line) {
    const unsigned long now = env::resolution_epoch();
    if (line.fd >= 0 && line.epoch == now) {
        struct stat st;
        return env::current()->fstat(line.fd, &st) == 0 && st.st_nlink > 0 &&
               signature_of(st) == line.signature;
    }
    control_signature current;
    if (!current_signature(line.control, current) || !(current == line.signature))
        return false;
    line.epoch = now;
    return true;
}

}  // namespace

bool known_service_line(const ustring& key, pathname& dir) {
    auto it = known_lines().find(key.to_mbcs());
    if (it == known_lines().end())
        return false;
    if (it->second.control != service_control_path().to_mbcs() || !unchanged(it->second)) {
        forget_line(it);
        return false;
    }
    dir = it->second.dir;
    return true;
}

void remember_service_line(const ustring& key, const pathname& dir) {
    const std::string name = key.to_mbcs();
    if (auto it = known_lines().find(name); it != known_lines().end())
        forget_line(it);
    known_line line;
    line.control = service_control_path().to_mbcs();
    line.dir = dir;
    line.epoch = env::resolution_epoch();
    env* e = env::current();
    const int fd = e->open(line.control.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat st;
    if (fd >= 0 && e->fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        line.fd = fd;
        line.signature = signature_of(st);
    } else {
        if (fd >= 0)
            e->close(fd);
        if (!current_signature(line.control, line.signature))
            return;
    }
    known_lines().emplace(name, std::move(line));
}

pathname volume_of(const pathname& path) {
    pathname volume;
    int error = 0;
    return find_volume(path, volume, error) ? volume : path.get_volume();
}

pathname path_below_volume(const pathname& path, const pathname& volume) {
    const pathname absolute = path.make_absolute();
    if (volume.is_root())
        return absolute;
    pathname rest(absolute.substr(volume.length()));
    if (rest.is_empty())
        rest = pathname("/");
    return rest;
}

int find_service_line(const text_file& control, const ustring& key) {
    ustring pattern = key;
    pattern += u'*';
    for (int line = control.find_line_matching_pattern(pattern, 0); line >= 0;
         line = control.find_line_matching_pattern(pattern, line + 1)) {
        const pathname dir(control[line].substr(key.length()));
        if (!dir.get_file().starts_with(ustring("bk")))
            return line;
    }
    return -1;
}
