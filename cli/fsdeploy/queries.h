// queries: what the package database tells about installed packages
// (fsdeploy list, info, files, owner).  `db` may be null: no database yet,
// so nothing is installed.  Each returns the exit status: ok, or failed when
// what was asked for is not installed (owner: a path that no package owns).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/fsdeploy/install_db.h"

class package_run;

// Every installed package: name, version, target, paths owned, when.
int list_packages(install_db* db, int verbosity, std::ostream& out);
// The record of the package `name` (in `target` only, when not empty).
int show_installed(install_db* db, const std::string& name, const std::string& target,
                   int verbosity, std::ostream& out, std::ostream& err);
// What the opened package file would install, and where its name is
// installed now.
int show_package_file(install_db* db, const package_run& package, const std::string& target,
                      int verbosity, std::ostream& out);
// The paths the package `name` owns (in `target` only, when not empty);
// with more detail their type, mode, owner, size, time and CRC-32.
int list_owned(install_db* db, const std::string& name, const std::string& target, int verbosity,
               std::ostream& out, std::ostream& err);
// The package that owns each of `paths`.
int show_owners(install_db* db, const std::vector<std::string>& paths, int verbosity,
                std::ostream& out, std::ostream& err);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string format_time(long long seconds);
