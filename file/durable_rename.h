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
// The directories of a rename are kept open for the next file of the
// commit (close_commit_directories closes them); see durable_rename.cpp.
int durable_rename(const pathname& staged, const pathname& destination, int& error, int& synced,
                   struct stat* status = nullptr);
// Closes the directories durable_rename keeps open (the end of a commit).
void close_commit_directories();
