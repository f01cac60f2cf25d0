// Durable replacement of a file by a staged copy.
//
// A staged file that is renamed onto its destination must have its data on
// disk before the rename, and the rename itself must reach the disk: only
// then does a power cut leave either the old or the new file, never an
// empty or partial one.  So the staged data is synced, the rename done, and
// the directory that received the new name synced.
//
// A commit of many files batches them: one sync of the staged data per file
// system, the renames, then each directory that received names once.
#pragma once

#include <sys/stat.h>

#include "engine/files/fd_guard.h"
#include "engine/strings/pathname.h"

// Makes the staged file's data durable (sync_staged_data: one sync of its
// file system covers every file staged there).  1 or 0 (`error` gets the
// error number).
int sync_staged_file(const pathname& staged, int& error);
// Renames `staged` onto `destination` durably.  1 on success; 0 when the
// data could not be synced (nothing renamed, `synced` 0) or the rename
// failed (`synced` 1; `error` is the rename's).  The sync of the directory
// that received the new name is deferred (defer_directory_sync, with the
// file system it is on), so no directory error can be known here: the
// commit makes those directories durable with one sync of each file system
// (each directory alone where that fails) before it removes the service
// area (commit_cleanup), and a failure
// of that sync fails the cleanup, which keeps the service area and its
// control-file line for another attempt.
// `status`, when given, gets the staged file's status as sync_staged_data
// read it (st_mode 0 where it read none).
int durable_rename(const pathname& staged, const pathname& destination, int& error, int& synced,
                   struct stat* status = nullptr);

// The staged file of a commit, opened before its rename (for reading, a
// final symbolic link not followed): the open shows that it is there, and
// the sync of its data, the rename and the attributes written after it act
// on the one file, whose descriptor follows it to its new name.
class staged_file {
  public:
    explicit staged_file(const pathname& staged);
    // 1 when the file is open; otherwise get_error() tells why (ENOENT or
    // ENOTDIR: nothing is there).
    int is_open() const { return _fd.get() >= 0; }
    int get_error() const { return _error; }
    // The open descriptor (the caller may act on it, not close it).
    int get_fd() const { return _fd.get(); }
    // Its status as read when it was opened.  A rename changes none of it
    // but the status-change time.
    const struct stat& get_status() const { return _status; }
    // durable_rename of the open file onto `destination`: the same results
    // and the same deferred sync of the directory that receives it.
    int rename_to(const pathname& destination, int& error, int& synced);

  private:
    pathname _path;
    fd_guard _fd;
    struct stat _status {};
    int _error = 0;
};
