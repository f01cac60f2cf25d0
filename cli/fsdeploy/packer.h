// Builds package files through the plug-in: from a directory tree (pack) or
// from the archive of a package built earlier (rebuild).
//
// pack: one add container (made by its factory) whose root directory
// command covers the tree: source the tree, destination "$(target)",
// descend into sub-directories, CRC-32 computed and checked.  Loading the
// container expands the directory into commands for every file and
// sub-directory (their attributes and CRC-32 read on the way); then the
// package entry is written, and each command saves its data in package
// order.  Special files are left out, each named in a warning line.  A
// file that changes while it is packed fails the pack.
//
// Links are kept as tar keeps them: a symbolic link becomes a link command
// with its text as it stands (relative, absolute or dangling), added after
// the rest of the tree, and a file with several names in the tree is packed
// once, under the name met first, its other names becoming hard links to
// it.  With follow_links the tree's links are followed instead: what they
// lead to is packed (the expansion's followed links and directories), and
// dangling links and links to a directory that holds them are left out with
// a warning.
//
// rebuild: the package entry of the earlier package is read back into its
// command tree and written again, and each command copies its entry from
// the earlier archive; the result is the same archive, byte for byte.
//
// The package is written to a temporary file beside PACKAGE and renamed
// into place when it is whole: a failed pack leaves no package behind.
#pragma once

#include <functional>
#include <ostream>
#include <string>

// The name a package gets when none is given: the file name of `package`
// without its directory and extension ("app" for dist/app.fsp), or
// "package" when nothing is left.
std::string default_package_name(const std::string& package);

struct pack_options {
    std::string package;  // package file to write
    std::string source;   // tree to pack, or the package to rebuild from
    // The package's name; empty: the package file's name without its
    // directory and its extension (default_package_name).
    std::string name;
    std::string version = "1.0";
    bool store = false;  // stored entries instead of deflated ones
    // Installing removes what the target holds that the package does not
    // name (the root directory's remove_extraneous).
    bool remove_extraneous = false;
    // A delta package against the package OLD.fsp (base) or the tree
    // base_dir, absolute paths (delta_pack.h).
    std::string base, base_dir;
    // The inventory file (JSON lines), when one is wanted.
    std::string inventory;
    // Packs what symbolic links lead to instead of the links.
    bool follow_links = false;
    // Called by pack_tree once the package is written and reported, with
    // the package still in memory, when set: fsdeploy ends the process
    // there, since taking apart the objects of thousands of files only
    // hands back memory that the process's end hands back anyway.
    std::function<void()> when_packed;
};

// Each returns 0 on success; on failure the reason in `error` (and the
// package log's lines before it in `err`).  What was done goes to `out`,
// warnings to `err`.
int pack_tree(const pack_options& options, std::ostream& out, std::ostream& err,
              std::string& error);
int rebuild_package(const pack_options& options, std::ostream& out, std::ostream& err,
                    std::string& error);
