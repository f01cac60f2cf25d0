// package_driver: runs the objects of one package through their checks and
// phases, the way the engine does, for the front end and the tests alike.
//
// A phase goes object by object in package order: the check (check_add),
// then the operation (add).  In the phases that read the package stream
// (PHASE_EXECUTE, PHASE_PREPARE) an object whose check refuses it passes
// over its data (skip_data) so that the next object finds its own entry,
// and after a network error the stream is reconnected and the same object's
// phase run again:
//   - when the object kept what arrived (a restart file), the stream goes
//     on at the package's current offset;
//   - when the object passed over its entry (the skipping mark), a fresh
//     reader starts at the current offset, which is the next entry;
//   - otherwise a fresh reader starts at the header of the entry that was
//     being read.
// Attempts are bounded per object.  After the last object has read its
// data, the reader goes on to the archive's central directory, which must
// be whole and agree with the entries read.
//
// A transactional install stages everything (PREPARE), checks the end of
// the archive, and only then commits (PREPARE_END, COMMIT, COMMIT_END); a
// failure while staging drops what was staged and changes no destination.
//
// Before each phase the environment in use forgets the paths it resolved
// (env::forget_resolutions), so every phase resolves its paths afresh.
//
// Lines for people go to `out`: "refused (PHASE, code N): OBJECT" when a
// check refuses, "failed (PHASE, code N): OBJECT" when an operation fails,
// followed by ": CALL PATH: REASON" when the environment can name the
// system call that failed last in that object's step.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class cm_object;
class cm_package;
class package_stream;

// The states of an install run, as the driver reports them to whoever
// records runs: started before the first phase; staged when a
// transactional run has staged everything and the archive is whole;
// committing just before the first destination is replaced; done or failed
// at the end.
enum class run_state { started, staged, committing, done, failed };

class package_driver {
  public:
    struct outcome {
        int rc = 0;        // RC_OK, or the first result that was not
        int phase = 0;     // the phase of that result
        size_t index = 0;  // the object it came from
        bool in_check = false;
        int failures = 0;           // objects that failed, over all phases run
        int absent = 0;             // objects a removal found nothing of
        std::string archive_error;  // the end of the archive, when it was bad
        bool ok() const { return failures == 0 && archive_error.empty(); }
    };

    // `raw` is the package's raw stream when it can be reconnected (null:
    // a network error ends the object's phase).  The objects belong to the
    // caller and are already attached to `package`.
    package_driver(cm_package& package, std::vector<cm_object*> objects, package_stream* raw,
                   std::ostream& out);

    void set_max_attempts(int attempts) { _max_attempts = attempts; }
    // Called after each object of a phase that reads the package stream
    // (PHASE_EXECUTE, PHASE_PREPARE) with the objects done and the total,
    // and the package stream's raw offset (bytes read so far).
    using progress_hook = std::function<void(int phase, size_t done, size_t total, long bytes)>;
    void set_progress(progress_hook hook) { _progress = std::move(hook); }
    // Stops a run of phases at the first result that is not RC_OK (the
    // tests' way); by default every object gets its turn.
    void set_stop_at_first_failure(bool stop) { _stop = stop; }
    int reconnects() const { return _reconnects; }
    // Called at each state change of install_direct, install_transactional
    // and remove_direct (remove: started, then done or failed), before the
    // run goes on.
    using state_hook = std::function<void(run_state)>;
    void set_state_hook(state_hook hook) { _state_hook = std::move(hook); }

    // EXECUTE (checked), the end of the archive, EXECUTE_END.
    outcome install_direct();
    // PREPARE (checked) and the end of the archive; on a failure every
    // object's PREPARE is undone (remove(PHASE_PREPARE)) and nothing more
    // runs; otherwise PREPARE_END, COMMIT (checked) and COMMIT_END.
    outcome install_transactional();
    // Removes every object directly (remove(PHASE_EXECUTE)); a directory
    // that stays because it is not empty (RC_NOT_REMOVED) is no failure.
    // Objects that were not there to begin with are counted as absent.
    outcome remove_direct();
    // The phases in order, each checked (check_add) when `check` is set.
    outcome run_phases(const std::vector<int>& phases, bool check);
    // One phase over every object (adding to `result`).
    void run_phase(int phase, bool check, outcome& result);
    // Reads on to the central directory; empty, or what is wrong.
    std::string check_archive_end();

    // A fresh reader over the raw stream from raw offset `offset`; the
    // package is marked connected.  False when the stream cannot be
    // reconnected.
    bool restart_stream_at(long offset);

    static const char* phase_name(int phase);

  private:
    int add_with_resume(cm_object& o, int phase);
    void report(const char* what, int phase, int rc, cm_object& o);
    void tell(run_state state) {
        if (_state_hook)
            _state_hook(state);
    }

    cm_package& _package;
    std::vector<cm_object*> _objects;
    package_stream* _raw;
    std::ostream& _out;
    int _max_attempts = 16;
    bool _stop = false;
    int _reconnects = 0;
    progress_hook _progress;
    state_hook _state_hook;
};
