// db_commands: the commands that work with the package database, as the
// front end's main() calls them.
//
//   list                     every installed package
//   info NAME [TARGET]       the record of an installed package
//   info PACKAGE [TARGET]    what a package file would install (PACKAGE
//                            names an existing file)
//   files NAME [TARGET]      the paths a package owns
//   owner PATH...            the package that owns each path
//   recover [TARGET]         finishes or rolls back the runs a dead process
//                            left unfinished
//   remove NAME [TARGET]     removes what the record says the package owns
//                            (when NAME names no file; a package file is
//                            removed through run_recorded)
// TARGET may be left out when the package is installed in one place only.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/fsdeploy/run_recorder.h"
#include "cli/fsdeploy/runner.h"

// `command` with `operands` is one of the above.
bool is_db_command(const std::string& command, const std::vector<std::string>& operands);
// What is wrong with the operands of such a command (a usage error).
std::optional<std::string> db_usage_fault(const std::string& command,
                                          const std::vector<std::string>& operands);
// Runs it; the exit status.
int run_db_command(const std::string& command, const std::vector<std::string>& operands,
                   const run_options& options, std::ostream& out, std::ostream& err);

// install or remove of the opened package file, with the package database:
// an install is checked and recorded (run_recorder); a removal of a package
// that the database knows in the target removes what its record says it
// owns, otherwise what the package file holds.
int run_recorded(const std::string& command, package_run& package, const run_options& options,
                 const db_flags& flags, std::ostream& out, std::ostream& err);
