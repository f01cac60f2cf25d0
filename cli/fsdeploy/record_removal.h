// record_removal: removes what the package database says a package owns,
// without the package file, and the confinement such a run works in.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/fsdeploy/install_db.h"
#include "engine/files/confined_env.h"

struct removal_result {
    size_t removed = 0;  // files and links deleted, empty directories removed
    size_t absent = 0;   // already gone
    size_t kept = 0;     // directories that still hold something
    // Of those, the ones that hold something the package does not own (not
    // only directories kept for that reason).
    std::vector<std::string> kept_for_others;
    size_t changed = 0;  // of those removed: size or time differed from the record
    // The paths that are still there because they could not be removed,
    // and why (one line each, naming the path).
    std::vector<std::string> failed;
    std::vector<std::string> errors;
};

// Removes `paths` (deepest first) through the environment in use: files and
// links are deleted whatever became of their content since installation;
// directories only when empty.  Parents that become empty are removed too,
// up to but never including `target`.  A path that is a directory now while
// the record says otherwise is left alone and reported.
removal_result remove_recorded(const std::vector<owned_path>& paths, const std::string& target);

// When the record `previous` is replaced by one that owns `now`: the paths
// `previous` owned and the new one has not (and that no other package has
// taken over) are removed with `remove` set, kept otherwise; what is kept
// and still there (with `remove`, what could not be removed) is appended to
// `files` with its facts, to stay owned.  Returns what the removal did.
removal_result settle_obsolete(install_db& db, const package_record& previous,
                               const std::set<std::string>& now, bool remove,
                               std::vector<owned_path>& files);

// An environment confined to `target`, the working directory and the
// staging areas `areas`, over the one in use; null with the reason in
// `error` when a root is unusable.
std::unique_ptr<confined_env> confine_to(const std::string& target,
                                         const std::vector<std::string>& areas, std::string& error);

// "/a/b" for "b" below "/a" made absolute, with "." and ".." folded.
std::string absolute_path(const std::string& path);
