// run_roots: the places one package run may use.
//
// A run acts only beneath its roots: the install target (or targets), the
// working directory (service control file, check, restart and temporary
// files), the staging area on each volume the run stages on, and the root
// that remote sources are read from (read-only).  A root is a directory,
// named by an absolute path; the run trusts that path itself as given (it
// is the user's, not the package's), and nothing a package or the file
// system below it can do takes an operation out of it (see confined_env).
//
// Paths here are byte strings (the multibyte form the system calls take).
// Matching is lexical and by whole components: "/t" holds "/t/a" but not
// "/tx".  A path's components are read up to its first "..": what follows
// is left to the resolution beneath the root, which refuses an escape.
#pragma once

#include <string>
#include <vector>

#include "engine/strings/pathname.h"

class cm_object;

enum class root_kind { target, working, staging, remote };

struct run_root {
    std::string path;  // absolute, no trailing "/", no "." or ".." components
    root_kind kind;
    bool writable;  // every kind but remote
};

// What a path that a package carries is used for; each role has the roots
// that may hold it.
enum class path_role {
    destination,    // a target
    base,           // a target (the file a delta is applied to)
    remote_source,  // the remote root
    working_file,   // the working directory (restart files)
    service_path,   // a staging area
};

struct carried_path {
    pathname path;
    path_role role;
};

class run_roots {
  public:
    // Adds a root.  `path` must be absolute and free of ".." components;
    // "." and repeated "/" are dropped.  False (and nothing added) otherwise.
    bool add(const std::string& path, root_kind kind);
    // A single file that may be read although it lies beneath no root (the
    // package archive the run was given).
    void allow_read(const std::string& path);

    const std::vector<run_root>& roots() const { return _roots; }
    bool empty() const { return _roots.empty(); }

    // The index of the root that holds `path` (absolute), -1 for none: the
    // longest root whose components begin the path; of two with the same
    // path, the writable one.  `rest` receives what follows the root,
    // relative, without leading "/" (empty for the root itself); it may
    // hold ".." components.
    int find(const std::string& path, std::string& rest) const;
    // `path` (free of "..") is a strict ancestor of a root: "/" or "/opt"
    // for a root "/opt/app".
    bool is_ancestor(const std::string& path) const;
    // `path` equals a root.
    bool is_root(const std::string& path) const;
    bool may_read_file(const std::string& path) const;

    // Checks a path that a package carries against the roots its role
    // allows, lexically: it must be absolute, free of "..", and strictly
    // beneath such a root.  Empty on success, otherwise why not (one line
    // that names the path).
    std::string check(const carried_path& p) const;
    // Checks every path that the objects carry (cm_object's
    // get_carried_paths).  Empty when all are beneath their roots;
    // otherwise one line per path that is not ("<object>: <why>"), the
    // first `max_lines` of them, and in `count` how many there were.
    std::string check_objects(const std::vector<cm_object*>& objects, int& count,
                              int max_lines = 10) const;
    // The same for paths already taken from their objects.
    struct carrier {
        cm_object* object;
        const std::vector<carried_path>* paths;
    };
    std::string check_carriers(const std::vector<carrier>& carriers, int& count,
                               int max_lines = 10) const;

    // Drops "." and empty components; false when the path is not absolute
    // or holds "..".
    static bool normalise(const std::string& path, std::string& out);
    static const char* kind_name(root_kind kind);

  private:
    std::vector<run_root> _roots;
    std::vector<std::string> _readable_files;
};
