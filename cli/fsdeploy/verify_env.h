// verify_env: the confined environment of a verify, which reads the working
// directory once instead of looking for a check file beside every file.
//
// Every file that verify finds is asked whether a check file in the working
// directory says that its last write never ended (a look at a name
// "%08x.chk" there, which is almost always missing, and a missing name is
// the slowest look there is on some file systems).  A verify writes nothing
// and makes no check file, so the working directory is listed once, at the
// first such look: from then on a check-file name that the listing did not
// hold is answered missing (ENOENT) without a call, and one that it held is
// looked at as before.  Everything else is the confined environment's.
//
// The listing reads the directory through the confinement.  A working
// directory that does not exist holds no check file; one that cannot be
// read leaves every look to the disk, as before.  A check file that
// another process makes in the working directory while the verify runs is
// not seen: the verify answers as of the moment it listed the directory.
// Safe to call from several threads (the listing is made once, then only
// read).
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/files/confined_env.h"

class verify_env : public confined_env {
  public:
    explicit verify_env(run_roots roots, env* below = env::current());

    int lstat(const char* path, struct stat* st) override;

    // Whether the working directory was listed (after the first look at a
    // check file; for tests).
    bool listed() const { return _listed; }

  private:
    // Whether `path` is a check file's name in the working directory.
    bool is_check_file_path(const char* path) const;
    // Reads the working directory (once).
    void list_working_dir();

    std::once_flag _once;
    std::string _prefix;  // the working directory, as check files are named there, with "/"
    bool _listed = false;
    std::unordered_set<std::string> _present;  // check-file names the listing held
};
