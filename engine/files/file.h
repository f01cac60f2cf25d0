// file: operations on one path.  Every system call goes through env.
//
// Operations that answer yes/no return 1 or 0.  A failing operation records
// the error number (an errno value, see last_error()) that get_error()
// returns; a succeeding one leaves it unchanged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/fd_guard.h"
#include "engine/strings/pathname.h"

// The names in the directory `dir` ("." and ".." left out), read through
// the current environment and appended to `names`.  False on error (errno
// set, also after the directory is closed).
bool read_directory_names(const std::string& dir, std::vector<std::string>& names);

class file {
  public:
    explicit file(const pathname& path) : _path(path) {}
    explicit file(const ustring& path) : _path(path) {}
    explicit file(const char* path) : _path(path) {}
    // The file at `path` that is open as `fd` (the descriptor stays the
    // caller's and must outlive this object): exists, is_file,
    // is_directory, get_attributes, set_attributes, set_owner, set_group
    // and set_time_stamps act on the descriptor instead of resolving the
    // path again; the other operations use the path.  The descriptor's
    // status is read once and kept up to date by these calls, and times or
    // a mode the file has already are not set again.  A descriptor below 0
    // is the same as none.
    file(const pathname& path, int fd) : _path(path), _fd(fd) {}
    // The same, with the descriptor's status read by the caller just now
    // (fstat of `fd`): the first question about it needs no call.
    file(const pathname& path, int fd, const struct stat& status)
        : _path(path), _fd(fd), _known(fd >= 0), _status(status) {}

    // The file at `path` whose status the caller read just now, with no
    // descriptor yet: exists, is_file, is_directory and get_attributes
    // answer from that status, and set_attributes, set_owner, set_group and
    // set_time_stamps set only what it shows to differ, through a
    // descriptor of the path (a final link not followed) that the first
    // such change opens and this object and its copies then hold.  A file
    // that has everything already costs no call.
    static file open_when_changed(const pathname& path, const struct stat& status);

    const pathname& get_path() const { return _path; }
    int get_error() const { return _error; }

    // Anything at the path (a dangling symbolic link counts as existing).
    int exists();
    int is_file();       // regular file (links followed)
    int is_directory();  // directory (links followed)
    int is_link();       // symbolic link itself
    // The one rule of "locked" on this platform (file.cpp tells how it is
    // probed): the file exists and either cannot be opened for writing
    // because it is busy (ETXTBSY), or another process holds a flock(),
    // POSIX record or open-file-description lock on it.  `for_source` 0
    // tests the file as a destination (any lock held by another process
    // blocks us), 1 as a source that is to be read (an exclusive lock held
    // by another process).  Locks our own process holds never count, and
    // probing never releases them.  A missing file is not locked.
    int is_locked(int for_source);
    // Exists and is readable (directory: listable); a file must also not be
    // locked as a source (error EWOULDBLOCK then).
    int can_read();
    // The parent directory is writable: all a rename needs here (locks and a
    // running program do not stop it).
    int can_rename();
    int mk_dir();   // one directory, mode 0777 & ~umask; 1 also if it exists as a directory
    int mk_tree();  // the directory and every missing ancestor
    // remove(0): a file, a symbolic link or an empty directory.
    // remove(1): a file, a symbolic link or a whole tree (links are never followed).
    // A missing path is an error (ENOENT).  A tree removal goes on past an
    // entry it cannot delete and reports the first error.
    int remove(int recursive);
    // Removes the entries of this directory whose names match `pattern`
    // ('*', '?'); with `descend` set, directories that match are removed
    // with their content and non-matching sub-directories are searched too.
    // Without it, matching sub-directories are removed only when empty
    // (non-empty ones are left, which is not an error).  Links are removed,
    // never followed.
    int remove(const ustring& pattern, int descend);
    // Appends the names (not paths) of the entries matching `pattern`, as
    // pathname objects, in name order; "." and ".." never appear.  Returns
    // the number of names added, -1 on error.
    int list(std::vector<pathname>& out, const ustring& pattern);
    // copy(dest, 0): copies content and mode of a regular file (dest is
    // written through a temporary in its directory and renamed into place).
    // copy(dest, 1): moves a file or directory by renaming; fails (EXDEV) when
    // the rename cannot be done, the caller then copies.
    int copy(file& dest, int move);
    // rename(2) to `target`; flag reserved (0).
    int rename_to(const pathname& target, int flag);

    // Creates a new unique name "dir/prefixXXXXXX" (six letters and digits)
    // atomically: flag 1 an empty file (O_CREAT|O_EXCL, mode `file_mode`,
    // 0600 unless given; the umask applies), flag 0 a directory (mode 0700).
    // The process never returns a name twice.  Empty optional when it
    // cannot (errno tells why).
    static std::optional<pathname> get_temp_name(const pathname& dir, const ustring& prefix,
                                                 int flag, mode_t file_mode = 0600);

    // Reads the status of the path once (links followed): from then on this
    // object's get_size, times, get_attributes, is_file and is_directory
    // answer from it, without a call each.  For a burst of questions about
    // one file; 1, or 0 (nothing held) when the path cannot be read.
    int hold_status();

    long long get_size();   // -1 on error
    ustring get_version();  // always empty on Linux
    // Times in seconds since the epoch, -1 on error.  Linux has no creation
    // or archive time: both report the status-change time.
    long creation_time();
    long last_access_time();
    long last_archive_time();
    long last_write_time();

    // The mode in the UNIX attribute layout with owner and group (links are
    // followed; a dangling link reports its own).  Layout, one bit each:
    //   owner  r 0x4000   w 0x8000    x 0x10000   s(setuid) 0x20000  l 0x40000
    //   group  r 0x80000  w 0x100000  x 0x200000  s(setgid) 0x400000
    //   others r 0x800000 w 0x1000000 x 0x2000000
    // Bit l has no Linux mode bit: it is never reported and ignored when
    // applied.  1 or 0.
    int get_attributes(uint32_t& unix_mask, int& uid, int& gid);
    // Applies a mask in the same layout (chmod).  The layout has no sticky
    // bit: the file keeps the one it has.  On a descriptor, or a path whose
    // status is held, a mode the file has already is not set again.
    int set_attributes(uint32_t unix_mask);
    int set_owner(int uid);  // -1 leaves the owner as it is
    int set_group(int gid);  // -1 leaves the group as it is
    // Sets access and modification times (seconds); links are not followed.
    int set_time_stamps(long access_time, long write_time);
    // Makes the file writable by its owner again (clears nothing else).
    int reset_attributes();
    // fsync of the file (or directory) at the path.
    int sync();

    // Converts the file's text from the locale's character set to UTF-8,
    // writing `dest`.  1 or 0.
    int translate_to_utf8(const pathname& dest);

    // UNIX attribute layout <-> st_mode permission bits (07777 without the
    // sticky bit).
    static uint32_t mode_to_mask(mode_t mode);
    static mode_t mask_to_mode(uint32_t mask);

  private:
    int fail();  // records last_error(), returns 0
    // open_when_changed: opens the descriptor for a change.  1 or 0.
    int open_for_change();
    // stat(2) of the path, or fstat(2) of the descriptor when there is one.
    int stat_of(struct stat& st);
    long time_of(int which);
    pathname _path;
    int _fd = -1;
    bool _known = false;  // _status holds the descriptor's status
    bool _held = false;   // _status holds the path's status (hold_status)
    struct stat _status {};
    int _error = 0;
    bool _open_when_changed = false;
    std::shared_ptr<fd_guard> _opened;  // the descriptor open_for_change made
};

// Reads the whole file at `path` into `out` (appending).  0, or the error
// number (ENOENT for a missing file).
int read_file_content(const pathname& path, std::string& out);

// Symbolic link `link_path` -> `target`.
class symblink {
  public:
    symblink(const pathname& target, const pathname& link_path)
        : _target(target), _link(link_path) {}
    int create();  // 1 or 0; an existing link_path is an error
    int remove();  // removes the link itself
    int exists();  // link_path is a symbolic link
    // Reads the link's target into `target` (as stored, not resolved).
    int read_link_info(pathname& target);
    const pathname& get_target() const { return _target; }
    const pathname& get_link() const { return _link; }
    int get_error() const { return _error; }

  private:
    pathname _target;
    pathname _link;
    int _error = 0;
};

// Hard link `link_path` to the existing file `target`.
class hardlink {
  public:
    hardlink(const pathname& target, const pathname& link_path)
        : _target(target), _link(link_path) {}
    int create();
    int remove();
    // link_path exists and is the same inode as target.
    int exists();
    int read_link_info(pathname& target);  // target as given
    int get_error() const { return _error; }

  private:
    pathname _target;
    pathname _link;
    int _error = 0;
};
