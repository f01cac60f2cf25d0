// Deferred directory syncs of a commit.
//
// A rename is durable only once the directory that holds the new name has
// been synced.  A commit of many files into few directories need not sync a
// directory after every rename: it can record the directory here and have
// every recorded directory synced once before the run's service area is
// removed (commit_cleanup does that), which keeps every destination at its
// old or its new content after a crash, as syncing after each rename would.
// The staged data itself must still be synced before its rename.
//
// The list is process-wide and kept in memory only; the engine runs one
// object at a time, so it is not locked.
#pragma once

#include <sys/types.h>

#include "engine/strings/pathname.h"

// Records `directory` (once) for the next sync_deferred_directories().
// `device`, when the caller knows it, is the file system that holds the
// directory (st_dev): directories recorded with their file system are made
// durable by one sync of that whole file system, which also covers the
// directories the commit created there; the others are synced one by one.
void defer_directory_sync(const pathname& directory);
void defer_directory_sync(const pathname& directory, dev_t device);
// Makes every recorded directory durable and forgets it (one that no
// longer exists is simply forgotten): one syncfs per file system that
// recorded directories are on, and an fsync of each directory where that
// sync cannot be had.  1, or 0 with the first error number in `error`: the
// others are still synced, and those that failed stay recorded for the next
// call.
int sync_deferred_directories(int& error);
// How many directories wait for their sync.
size_t deferred_directory_count();

// Staged data.  Before an object writes into its staging path, staging
// calls note_staged_write with the service area (prepare does).  A commit
// makes a staged file durable with sync_staged_data: the first one after
// staged data was written syncs the whole file system that holds the file
// once (syncfs), which covers every file staged there so far, and the
// commits after it need no sync of their own until data is staged there
// again.  Where the file system cannot be synced as a whole, the file alone
// is.  1, or 0 with the error number in `error` (nothing is then known to
// be on disk).  `device`, when given, gets the file system that holds the
// staged file where it was learnt (it is left alone otherwise); `status`,
// when given, gets the staged file's status wherever it was read (its
// st_mode is 0 otherwise): lstat's where its file system is synced already,
// the open file's where it is synced now.
// note_staged_write looks a path up once per resolution epoch
// (env::resolution_epoch; the driver starts one before every phase): the
// objects of one phase stage into the same few service areas.
void note_staged_write(const pathname& path);
int sync_staged_data(const pathname& staged, int& error, dev_t* device = nullptr,
                     struct stat* status = nullptr);
// Whether the file system `device` has been synced whole since data was
// last staged there (sync_staged_data needs no sync of its own there).
bool staged_data_synced(dev_t device);
// sync_staged_data for a staged file that is open already as `fd`, on the
// file system `device` (its st_dev).
int sync_staged_descriptor(int fd, dev_t device, int& error);
