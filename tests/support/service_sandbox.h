// A throw-away tree for tests of staging, commit and removal: a temporary
// root with a working directory (service control file, check files) and a
// service area on the root's volume, a package to own the objects, and
// small file helpers.  A held_lock keeps a file locked from another process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "engine/run/cm_package.h"
#include "engine/strings/pathname.h"

class service_sandbox {
  public:
    // Creates the root, sets "working_dir" to <root>/work and "staging_dir"
    // so that the service area of the root's volume is <root>/area.
    service_sandbox();
    // Removes the tree and restores the configuration's defaults.
    ~service_sandbox();
    service_sandbox(const service_sandbox&) = delete;
    service_sandbox& operator=(const service_sandbox&) = delete;

    // <root>/<relative>.
    pathname path(const std::string& relative) const;
    const pathname& root() const { return _root; }
    const pathname& work() const { return _work; }
    const pathname& area() const { return _area; }
    // A package named "pkg", version "1.0".
    cm_package& package() { return _package; }

    // "service.ctl" lines ("" when absent).
    std::vector<std::string> control_lines() const;
    // Names in a directory, sorted (empty when it is missing).
    static std::vector<std::string> names(const pathname& dir);
    // Every path below `dir` (files and directories), relative, sorted.
    static std::vector<std::string> tree(const pathname& dir);

    // Writes `content` to `path`, creating the parents.
    static void write(const pathname& path, const std::string& content);
    // The content, or "<missing>".
    static std::string read(const pathname& path);
    static bool exists(const pathname& path);
    // Sets the modification (and access) time in seconds.
    static void set_mtime(const pathname& path, long seconds);

  private:
    pathname _root;
    pathname _work;
    pathname _area;
    cm_package _package;
};

// Another process holds flock(LOCK_EX) on a file until destruction.
class held_lock {
  public:
    explicit held_lock(const pathname& path);
    ~held_lock();
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    bool ok() const { return _ok; }

  private:
    pid_t _child = -1;
    int _release_fd = -1;
    bool _ok = false;
};
