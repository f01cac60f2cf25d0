// run_recorder: records an install of a package file in the package
// database, and refuses one that must not start.
//
// Before the run (before_install), nothing has changed yet; it refuses:
//   - any install at a target where an earlier run is unfinished (still
//     running, or dead: then `fsdeploy recover` must finish it first);
//   - a package whose name and version are installed there already, with
//     every path it owns in place (nothing to do; --reinstall installs it
//     again; a path that went missing is put back without it);
//   - destinations that another package owns (--force takes them over) or
//     that exist on disk and belong to no package (--replace-files, or
//     --force, overwrites them).
// Then it starts a run record ("started") with the package's destinations.
//
// During the run (state_changed, called by the driver): "staged" records
// where each destination was staged with its size and CRC-32, "committing"
// is recorded before the first destination is replaced, so that a run that
// dies can be rolled back or finished from the record alone.  At the end,
// a run that succeeded removes what an earlier version owned and the new
// one no longer has, and replaces the package's record with what is now on
// disk, in one transaction with the run's end; a run that failed after it
// had changed destinations records what is there as an incomplete install
// (a later install of the same version goes ahead without --reinstall), and
// a transactional run that failed before its commit changes no record.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/fsdeploy/install_db.h"
#include "cli/fsdeploy/runner.h"
#include "engine/files/env.h"

struct db_flags {
    bool reinstall = false;      // install the installed version again
    bool force = false;          // take over paths of other packages, overwrite unowned ones
    bool replace_files = false;  // overwrite existing paths that no package owns
};

// For the tests of recovery only: the environment variable
// FSDEPLOY_TEST_KILL="STATE" kills the process with SIGKILL as soon as the
// run has recorded STATE; "STATE:OPERATION:N" just before the Nth call of
// OPERATION ("open", "rename" or "unlink") that follows; a suffix "/stop"
// stops the process (SIGSTOP) instead, so that a test can meet a run that
// is still alive.  The counting environment stays installed over the one
// in use until this object goes.
class test_kill_switch {
  public:
    test_kill_switch() = default;
    ~test_kill_switch();
    test_kill_switch(const test_kill_switch&) = delete;
    test_kill_switch& operator=(const test_kill_switch&) = delete;
    void reached(run_state state);

  private:
    std::unique_ptr<env> _counter;
    env* _below = nullptr;
};

class run_recorder : public run_observer {
  public:
    run_recorder(install_db& db, package_run& package, const run_options& options,
                 const db_flags& flags, std::ostream& out, std::ostream& err);

    // Nullopt: go on with the run (a run record was started).  Otherwise
    // the exit status, nothing having changed.
    std::optional<int> before_install();
    void state_changed(run_state state, const std::vector<cm_object*>& objects) override;
    void refused_before_changes() override;
    // After the run, with its exit status: reports what the record says and
    // returns the status (exit_status::failed when the record could not be
    // written).
    int after_install(int status);

  private:
    void record_staged(const std::vector<cm_object*>& objects);
    // `objects`: the run's objects, whose checked CRC-32 of what they
    // installed spares reading their destinations again.
    void record_end(bool succeeded, const std::vector<cm_object*>& objects);
    // Starts reading the package file for its SHA-256; digest() waits for
    // it ("" for a package that is no file).
    void start_digest();
    std::string digest();

    install_db& _db;
    package_run& _package;
    const run_options& _options;
    db_flags _flags;
    std::ostream& _out;
    std::ostream& _err;
    std::string _target;
    std::vector<std::string> _destinations;
    std::optional<package_record> _previous;
    run_record _run;
    run_state _last = run_state::started;
    // The staged facts of each destination (transactional runs).
    std::unordered_map<std::string, owned_path> _staged;
    std::vector<std::string> _notes;  // printed after the run's summary
    std::string _db_failure;          // the first error of the database during the run
    test_kill_switch _kill;
    std::future<std::string> _digest;
    std::string _sha256;
};
