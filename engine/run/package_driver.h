// package_driver: runs a package through its checks and phases, the way the
// engine does, for the front end and the tests alike.
//
// What it runs is a command sequence (cm_command.h): either the package's
// own command tree (the constructor without objects), or a list of objects
// that the caller keeps (the constructor with objects), which the driver
// wraps in add commands of its own that borrow the objects.  One logic
// serves both.
//
// A phase goes command by command in sequence order (the leaves of the
// tree, pre-order): the check (can_execute: check_add of an add command,
// check_remove of a remove command), then the operation (do_execute: add,
// resp. remove).  The sequence is followed as it stands at each step, so
// commands linked in while the phase runs are run in their place too:
//   - commands inserted after the current one (a remote directory's add
//     commands, the removes of files a directory does not name) come next;
//   - commands inserted before the current one by its check (a directory's
//     check_remove scheduling the removal of its contents) run first, each
//     with its own check, and then the current command's operation.
// Commands that are not to be executed (cm_command::is_to_be_executed) are
// passed over; in the phases that read the package stream their data is
// skipped (skip_data).
//
// In the phases that read the package stream (PHASE_EXECUTE, PHASE_PREPARE)
// a command whose check refuses it passes over its data (skip_data) so that
// the next command finds its own entry, and after a network error the
// stream is reconnected and the same command's phase run again:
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
// A direct install first asks every add command's object whether the
// target as it stands lets it go ahead (cm_object::check_before_changes:
// the base file of a delta is the one it was made against); when one
// refuses, nothing runs and no destination changes.  Every other check
// stays with its command, in sequence order.
//
// A transactional install stages everything (PREPARE), checks the end of
// the archive, and only then commits (PREPARE_END, COMMIT, COMMIT_END); a
// failure while staging drops what was staged (remove(PHASE_PREPARE) of
// every command's object) and changes no destination.
//
// A removal (remove_direct) removes the objects of the add commands, and
// the objects given to the driver, in the reverse of the sequence order, so
// that a directory's contents go before the directory; remove commands are
// passed over.
//
// With worker threads (set_write_behind_threads), a file's add in the
// phases that read the package stream may read its entry whole and leave
// the writing to a worker (engine/run/write_behind.h): the driver goes on
// with the next commands while it runs.  What the run says stays what it
// says without workers: each command's result, its report line and its
// messages are taken in sequence order, a message of a later command waits
// for the unfinished work before it, and a command runs ahead of results
// not yet in only when it reads nothing that work writes
// (write_behind_object) and those results could not stop the run before
// it (the early stop below).  Every piece of work is finished before the
// phase ends.
//
// Before each phase the environment in use forgets the paths it resolved
// (env::forget_resolutions), so every phase resolves its paths afresh.
//
// Lines for people go to `out`: "refused (PHASE, code N): OBJECT" when a
// check refuses, "failed (PHASE, code N): OBJECT" when an operation fails
// (OBJECT is the object's get_name(), or the command's for one without),
// followed by ": CALL PATH: REASON" when the environment can name the
// system call that failed last in that object's step.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "engine/run/cm_command.h"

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
        size_t index = 0;  // the command it came from: its place in the sequence
        bool in_check = false;
        int failures = 0;           // commands that failed, over all phases run
        int absent = 0;             // objects a removal found nothing of
        std::string archive_error;  // the end of the archive, when it was bad
        // When the run stopped early because its commands failed for one
        // cause: how many commands of the sequence it had come to, the
        // failed ones included (0: it did not stop early).
        int stopped_after = 0;
        // A direct install whose objects refused it before anything was
        // changed: no phase ran, and the state hook heard nothing.
        bool refused_before_changes = false;
        bool ok() const { return failures == 0 && archive_error.empty(); }
        // Counts a failed command; the first one's result, phase and place
        // are kept.
        void count_failure(int first_rc, int first_phase, size_t at, bool checking) {
            if (failures++ != 0)
                return;
            rc = first_rc;
            phase = first_phase;
            index = at;
            in_check = checking;
        }
    };

    // Counts the commands that the commit phase of any run has come to:
    // one more before each command.  An object may carry what it learnt of
    // the file system while it committed (a directory it opened) over to the
    // command that follows only when the count shows that the two came one
    // right after the other, with no command between them.
    static unsigned long commit_turn();

    // Runs the package's command tree.  `raw` is the package's raw stream
    // when it can be reconnected (null: a network error ends the command's
    // phase).
    package_driver(cm_package& package, package_stream* raw, std::ostream& out);
    // Runs `objects` in this order instead.  The objects belong to the
    // caller and are already attached to `package`.
    package_driver(cm_package& package, std::vector<cm_object*> objects, package_stream* raw,
                   std::ostream& out);
    ~package_driver();
    package_driver(const package_driver&) = delete;
    package_driver& operator=(const package_driver&) = delete;

    void set_max_attempts(int attempts) { _max_attempts = attempts; }
    // Called after each command of a phase that reads the package stream
    // (PHASE_EXECUTE, PHASE_PREPARE) with the commands done and the total
    // (which grows when commands are inserted), and the package stream's raw
    // offset (bytes read so far).
    using progress_hook = std::function<void(int phase, size_t done, size_t total, long bytes)>;
    void set_progress(progress_hook hook) { _progress = std::move(hook); }
    // Stops a run of phases at the first result that is not RC_OK (the
    // tests' way); by default every command gets its turn.
    void set_stop_at_first_failure(bool stop) { _stop = stop; }
    // A phase that reads the package stream stops once `limit` commands
    // failed for one cause (result, system call and reason, the message and
    // its reason but for the path it names), no command failed otherwise,
    // and fewer commands succeeded than failed: the rest would only fail
    // alike.  0 never stops; 10 by default.
    void set_same_cause_limit(int limit) { _same_cause_limit = limit; }
    // Worker threads that may finish file operations of the phases that
    // read the package stream (PHASE_EXECUTE, PHASE_PREPARE) while it is
    // read on (engine/run/write_behind.h); 0,
    // the default, finishes every operation in its command.  Results,
    // report lines, messages and the early stop stay in sequence order: a
    // command runs before the results of earlier ones are in only when it
    // says it reads nothing their unfinished work writes, and only while
    // those results could not stop the run before it.  Not with
    // set_stop_at_first_failure, nor for an environment that is not safe
    // to call from several threads.
    void set_write_behind_threads(unsigned threads) { _write_behind_threads = threads; }
    int reconnects() const { return _reconnects; }
    // Called at each state change of install_direct, install_transactional
    // and remove_direct (remove: started, then done or failed), before the
    // run goes on.
    using state_hook = std::function<void(run_state)>;
    void set_state_hook(state_hook hook) { _state_hook = std::move(hook); }

    // EXECUTE (checked), the end of the archive, EXECUTE_END.
    outcome install_direct();
    // PREPARE (checked) and the end of the archive; on a failure every
    // command's PREPARE is undone (remove(PHASE_PREPARE) of its object) and
    // nothing more runs; otherwise PREPARE_END, COMMIT (checked) and
    // COMMIT_END.
    outcome install_transactional();
    // Removes the objects directly (remove(PHASE_EXECUTE)), in reverse
    // sequence order; a directory that stays because it is not empty
    // (RC_NOT_REMOVED) is no failure.  Objects that were not there to begin
    // with are counted as absent.
    outcome remove_direct();
    // The phases in order, each checked (can_execute) when `check` is set.
    outcome run_phases(const std::vector<int>& phases, bool check);
    // One phase over every command (adding to `result`).
    void run_phase(int phase, bool check, outcome& result);
    // Reads on to the central directory; empty, or what is wrong.
    std::string check_archive_end();

    // A fresh reader over the raw stream from raw offset `offset`; the
    // package is marked connected.  False when the stream cannot be
    // reconnected.
    bool restart_stream_at(long offset);

    static const char* phase_name(int phase);

  private:
    int execute_with_resume(cm_command& c, int phase);
    void report(const char* what, int phase, int rc, cm_command& c);
    // The report line of command `c`: "WHAT (PHASE, code RC): OBJECT", and
    // ": CALL PATH: REASON" for the failed call `f`, when there is one.
    static std::string report_line(const char* what, int phase, int rc, cm_command& c,
                                   const env::failed_call& f);
    // What a failure is owed to, as one comparable text: its result, the
    // failed call `f` and the last message but for the path it names.
    std::string failure_cause(int rc, bool in_check, const env::failed_call& f) const;
    void tell(run_state state) {
        if (_state_hook)
            _state_hook(state);
    }
    // Before a direct install changes anything: the object of every add
    // command to be executed answers check_before_changes(PHASE_EXECUTE);
    // each refusal is reported as a refused check and counted in `result`.
    // True when one refused: the run then changes nothing.
    bool refused_before_changes(outcome& result);
    // Undoes the staging of every command (remove(PHASE_PREPARE)).
    void drop_staging();
    cm_command* first() const;
    cm_command* next(const cm_command* c) const;
    // The number of commands after `c` in the sequence (all for null).
    size_t count_after(const cm_command* c) const;

    cm_package& _package;
    // The sequence: the package's command tree, or _borrowed.
    command_list* _sequence;
    // Commands that borrow the caller's objects (second constructor).
    std::unique_ptr<command_list> _borrowed;
    package_stream* _raw;
    std::ostream& _out;
    int _max_attempts = 16;
    bool _stop = false;
    int _same_cause_limit = 10;
    unsigned _write_behind_threads = 0;
    int _reconnects = 0;
    progress_hook _progress;
    state_hook _state_hook;
};
