// Undo packages: what puts a target back as it was before an install.
//
// make_undo_package, before the install changes anything, takes for every
// command of the package, in package order, its undo command (the engine's
// get_undo_command): for what exists at a destination an add command
// wrapping the snapshot of it (get_object, with its attributes, owner and
// times as they are on disk), whose files also keep a backup copy in the
// service area (the command's do_backup, PHASE_BACKUP; the undo package
// itself takes their data from the destination, since it is written before
// anything changes); for what does not exist yet a remove command.  The undo
// package holds them in the reverse order, so that what the install added
// goes before the directories that hold it, and directories get their
// times back after their files.
//
// The snapshots are made to restore exactly what was there: settings of
// the new definition that would change the restored data or act beyond the
// object are cleared (translation, variable substitution, temporary,
// remove_extraneous, descend_dirs, and the owner and group names, so that
// the ids found on disk apply), and the CRC-32 of the data is computed and
// checked.  Removals leave parent directories alone: a directory the
// install made has its own removal.
//
// The undo package is named after the installed one, with the version
// "VERSION (undo)"; its variable "undo_target" holds the target it
// restores.  Its destinations are absolute.
#pragma once

#include <ostream>
#include <string>

#include "engine/strings/pathname.h"

class cm_package;
class env;
struct run_options;

inline constexpr const char* undo_target_variable = "undo_target";

// Writes the undo package of `install` (whose commands are those of the
// coming run, destinations substituted) to `path`.  The snapshots and
// backups are taken through `confined` (the run's confinement; null: none),
// on the calling thread in package order; the removals of what is known to
// be missing (what lies below a directory found missing) are made, and the
// package's first entry is encoded, on a few threads.  The file is written
// beside `path` and renamed into place.  False with the reason in `error`:
// then no undo package is written, and the install should not go on.
bool make_undo_package(cm_package& install, const std::string& target, const pathname& path,
                       env* confined, std::string& error);

// The undo package of the install before: set_aside_undo_package moves the
// one at `path` (if any) beside it before a new one is written there;
// settle_undo_package, once the new install is over, drops it when the
// install may have changed the target, or else puts it back (or, when there
// was none, removes the new one), so that a run that changed nothing does
// not take away the way back from the install before it.
void set_aside_undo_package(const pathname& path);
void settle_undo_package(const pathname& path, bool changed);

// Where the front end keeps the undo package of the last install of the
// package `name`: "undo/NAME.fsp" in the working directory, with the bytes
// of NAME outside letters, digits, '.', '_' and '-' written as %XX.
pathname undo_package_path(const pathname& working_dir, const std::string& name);

// fsdeploy undo NAME: installs the undo package of the last install of
// NAME (directly, into the target it records) and then removes it, so that
// a second undo finds none.  `options` carries the run options of the
// command line (plug-in, verbosity); the package and target are set here.
int undo_last_install(const std::string& name, const pathname& working_dir,
                      const run_options& options, std::ostream& out, std::ostream& err);
