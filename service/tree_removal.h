// Removal of a service directory after its commit.
//
// Once a commit has renamed every staged file onto its destination, the
// service directory holds only empty directories.  Taking each of them away
// with one rmdir, and reading a directory only when that rmdir finds it not
// empty, removes such a tree in about one call per directory, where a look
// at every path first and a read of every directory would cost several.
#pragma once

#include "engine/strings/pathname.h"

// Records `dir`, a directory of a service area that a commit has just
// renamed a staged file out of, for the next remove_emptied_tree of a tree
// that holds it: those directories are taken away first, deepest first,
// each with one rmdir, before the tree is walked for what is left.  Kept in
// memory only, like the deferred directory syncs (one object at a time).
void note_emptied_directory(const pathname& dir);

// Removes `path` with everything below it: directories, files and links
// (a link is removed, never followed).  Every path is removed through the
// current environment.  Goes on after a failure; 0 when all is gone, or
// the first error number (ENOENT when `path` itself is not there).
int remove_emptied_tree(const pathname& path);
