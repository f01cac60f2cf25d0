// recovery: finds the runs that a dead process left unfinished and finishes
// or rolls them back (fsdeploy recover).
//
// A run is alive while its process runs: the same process id with the same
// start time.  A dead run is handled by what it had reached:
//   - a transactional install left "committing": the commit is completed
//     from the service area (each staged file that is whole, its size and
//     CRC-32 as recorded when it was staged, is moved onto its
//     destination), the service area cleaned up and the package recorded,
//     with what an earlier version had and this one has not removed;
//   - a transactional install left "started" or "staged": rolled back: its
//     service directories with the staged and temporary files in them,
//     their lines in the service control file and their check files are
//     removed; no destination changes,
//     and an earlier version stays recorded;
//   - a direct install: nothing can be rolled back, so what it had written
//     is recorded as an incomplete install (install the package again);
//   - a removal: finished from the record.
#pragma once

#include <ostream>
#include <string>

#include "cli/fsdeploy/install_db.h"

// The start time of process `pid` (clock ticks since boot, from
// /proc/PID/stat); 0 when there is no such process.
long long process_start_time(long long pid);
// The process that ran `run` is still running.
bool run_is_alive(const run_record& run);
// What a run that blocks another at its target says, and what to do.
std::string blocking_run_message(const run_record& run, bool alive);
// When a run at `target` is unfinished, says so on `err` (as
// blocking_run_message) and returns true.
bool refuse_if_unfinished(install_db& db, const std::string& target, std::ostream& err);

// Recovers every dead unfinished run (at `target` only, when not empty).
// Returns the exit status: ok when there was nothing to do or all was
// recovered, failed when something could not be.
int recover_runs(install_db& db, const std::string& target, int verbosity, std::ostream& out,
                 std::ostream& err);

// Removes the service directories of the package `name` `version` that lie
// below the staging areas `areas`, their lines in the service control file
// and the check files of what was staged in them (the areas themselves
// stay, as after any run).  Works through the environment in use; problems are appended
// to `problems`.  Returns the number of service directories removed.
int drop_service_dirs(const std::string& name, const std::string& version,
                      const std::vector<std::string>& areas, std::vector<std::string>& problems);
