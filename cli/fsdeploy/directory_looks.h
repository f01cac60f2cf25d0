// directory_looks: the status (lstat) of many paths, looked at through one
// descriptor of each directory that holds them, on a few threads.
//
// A path looked at by its name alone has its directory found again for
// every look (beneath the roots of a confined run, on threads that share
// what the environment remembers of resolved directories); the paths of a
// package's tree come a directory at a time, so the paths of each
// directory are looked at through it, opened once:
//   - the directory itself is looked at first (lstat, through the
//     environment in use), and opened (O_PATH, O_NOFOLLOW) only when it is
//     a real directory beneath the run's roots, never a root itself nor a
//     place outside them (env::is_boundary): its opening then stays where
//     the look at it found it, and nothing is opened that a run could be
//     refused;
//   - each path of it is looked at by its last component there (fstatat,
//     not following a final symbolic link), as lstat would.
// A path whose directory could not be looked at or opened that way, a path
// without a directory part, and a path whose look there failed, are left
// to the caller's own look by name: its answer is then the one it always
// was.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Calls take(i, &st, slot) for each index i of `paths` with st its lstat,
// and take(i, nullptr, slot) for each index the caller is to look at by
// name itself.  Every index is taken once, on one of the threads of
// parallel_for (so `take` must not touch what another index touches);
// `slot` tells the threads apart.  A null entry of `paths` is taken as
// take(i, nullptr, slot).  The paths are grouped by directory in the order
// given, so the calls made do not depend on the threads' timing.
void look_in_directories(const std::vector<const std::string*>& paths,
                         const std::function<void(size_t, const struct stat*, unsigned)>& take);
