// The staging path of an object, once prepare has found its service
// directory: what is to be done when something is there already.
#pragma once

#include "engine/strings/pathname.h"

// `path` (a staging path) is taken by a file.  A file that an interrupted
// copy left (its check file exists) is deleted and the path stays; any
// other file belongs to another staging and stays, and `path` becomes a
// fresh unique name beside it (an empty file made for it).  1, or 0 when no
// such name can be had (`failed_dir` is the directory it was sought in).
int settle_taken_staging_path(pathname& path, pathname& failed_dir);

// While one of these exists on a thread, prepare() on that thread leaves a
// file object's staging path unexamined: the caller creates the staged file
// exclusively, which finds a taken path in the same call, and settles it
// with settle_taken_staging_path.
class staging_path_check_deferred {
  public:
    staging_path_check_deferred();
    ~staging_path_check_deferred();
    staging_path_check_deferred(const staging_path_check_deferred&) = delete;
    staging_path_check_deferred& operator=(const staging_path_check_deferred&) = delete;

    // Whether one exists on this thread.
    static bool active();
};
