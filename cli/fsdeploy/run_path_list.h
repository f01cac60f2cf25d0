// run_path_list: a run's destinations, and what it staged of them, as one
// byte string.
//
// A run records every destination of its package before its first change
// and drops them all when it ends; only a recovery ever reads them back,
// and then all of them.  One row per destination made the database look up
// and write thousands of b-tree entries on every run, twice; one string per
// run is written and dropped at once.
//
// The form (all integers as LEB128 varints, signed ones zigzag-coded):
//   format (1), count, then per destination:
//     path length, path bytes, flags (1: staged, 2: has a CRC-32),
//     and when staged: staging path length and bytes, type length and
//     bytes, size, mode, uid, gid, mtime, and the CRC-32 when flagged.
// The database file may be damaged: decode_run_paths checks every length
// and value against what is left and names the first thing that is wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/fsdeploy/install_db.h"

// The string of `paths`, in the order given.
std::string encode_run_paths(const std::vector<run_path>& paths);

// The destinations `bytes` holds, into `out` (replaced).  False, with `why`
// saying what is wrong, for a string encode_run_paths did not make; `out`
// is then empty.
bool decode_run_paths(std::string_view bytes, std::vector<run_path>& out, std::string& why);
