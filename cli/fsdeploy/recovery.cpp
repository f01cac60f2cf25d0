/*
 * Brings runs that the database still lists as unfinished to a definite end once their process is
 * gone. recover_runs skips live runs and gives each other one to a recoverer, which confines
 * itself to the run's roots and then rolls back, completes the commit, adopts a direct install or
 * finishes a removal. Work on the files comes before the call that closes the run in the database,
 * so a recovery that is itself cut short leaves the run listed and can be repeated. Problems met
 * on the way are collected, printed at the end and make the recovery count as failed. The other
 * functions tell callers whether a run is alive and refuse new work on a target with an unfinished
 * one.
 */
#include "cli/fsdeploy/recovery.h"

#include <signal.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "cli/fsdeploy/path_facts.h"
#include "cli/fsdeploy/queries.h"
#include "cli/fsdeploy/record_removal.h"
#include "cli/fsdeploy/runner.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/configuration.h"

namespace {

pathname working_dir() {
    return pathname(base_configuration::get_var("working_dir")).make_absolute();
}

// "name version" of a run.
std::string package_of(const run_record& r) {
    return r.name + " " + r.version;
}

// `path` is `dir` or lies below it.
bool at_or_below(const std::string& path, const std::string& dir) {
    // `dir` must not be empty, as its last character is read. When it ends in a slash, as "/"
    // does, the prefix match is enough; otherwise a slash must follow, so "/stage2/x" is not below
    // "/stage".
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir.back() == '/' || path[dir.size()] == '/'));
}

// The name of the check file that marks `path` while it is written: the
// hash of the path, as eight hex digits, and ".chk".
std::string check_file_name(const std::string& path) {
    // Eight digits, ".chk" and the final null take 13 bytes. A hash of 0x1a2b gives
    // "00001a2b.chk"; the padding matters because names are compared as whole strings.
    char name[16];
    std::snprintf(name, sizeof name, "%08x.chk",
                  static_cast<unsigned>(pathname(ustring(path.c_str())).hash_code()));
    return name;
}

// Removes the check files in the working directory whose target lies at or
// below one of `dirs`, and the empty ones named for one of `written` (the
// paths the run wrote): a run that died between making a check file and
// writing its target into it leaves it empty.
void drop_check_files(const std::vector<std::string>& dirs, const std::vector<std::string>& written,
                      std::vector<std::string>& problems) {
    const pathname work = working_dir();
    std::vector<pathname> names;
    if (file(work).list(names, ustring("*.chk")) < 0)
        return;
    // An empty check file does not say what it was for, so its name is the only link to this run.
    // Hashing the written paths gives the names this run could have used.
    std::set<std::string> written_names;
    for (const std::string& w : written)
        written_names.insert(check_file_name(w));
    for (const pathname& name : names) {
        const pathname check = work.join(name);
        std::string target;
        if (read_file_content(check, target) != 0)
            continue;
        // An empty file whose name is not in the set may belong to another run. It falls through
        // to the loop below, where an empty target matches no directory, and stays.
        if (target.empty() && written_names.count(name.to_mbcs()) != 0) {
            file f(check);
            // These file methods return 0 for failure, so the comparison with 0 is the error
            // branch here and in the calls further down.
            if (f.remove(0) == 0)
                problems.push_back("cannot remove the check file " + check.to_mbcs() + ": " +
                                   std::strerror(f.get_error()));
            continue;
        }
        for (const std::string& dir : dirs) {
            if (at_or_below(target, dir)) {
                file f(check);
                if (f.remove(0) == 0)
                    problems.push_back("cannot remove the check file " + check.to_mbcs() + ": " +
                                       std::strerror(f.get_error()));
                // One match is enough: with nested directories a second one would try to remove
                // the same file again.
                break;
            }
        }
    }
}

// Moves every staged file that is whole onto its destination.  Returns the
// number moved; `bad` gets the destinations whose staged file is damaged or
// missing (and that are not in place either).
size_t complete_commit(const std::vector<run_path>& paths, std::vector<std::string>& bad,
                       std::vector<std::string>& problems) {
    size_t moved = 0;
    for (const run_path& p : paths) {
        owned_path staged;
        const bool there = !p.staging.empty() && read_path_facts(p.staging, false, staged);
        if (!there) {
            // Already moved, or never staged: the destination must be it.
            owned_path dest;
            // A missing staged file is accepted only when the destination exists with the staged
            // size, which is what an earlier move leaves behind. It is not counted in `moved`. The
            // CRC is not compared here, and a path without a staging name goes to `bad` in every
            // case.
            if (p.staging.empty() || !read_path_facts(p.path, false, dest) ||
                dest.size != p.staged.size)
                bad.push_back(p.path);
            continue;
        }
        uint32_t crc = 0;
        // Cheap checks come first, so the file is read for its CRC only when type and size agree.
        // A staged file that cannot be read counts as damaged. After a bad file the loop goes on,
        // so the remaining files still get into place.
        if (staged.type != p.staged.type || staged.size != p.staged.size ||
            (p.staged.has_crc && (!crc32_of_file(p.staging, crc) || crc != p.staged.crc))) {
            bad.push_back(p.path);
            continue;
        }
        file parent(pathname(p.path).get_parent());
        if (staged.type == "directory") {
            // A directory is made in place; what it holds comes as objects
            // of its own.
            file dest((pathname(p.path)));
            if (dest.mk_tree() == 0) {
                problems.push_back("cannot create " + p.path + ": " +
                                   std::strerror(dest.get_error()));
                bad.push_back(p.path);
            } else {
                ++moved;
            }
            continue;
        }
        file source((pathname(p.staging)));
        // The data reaches the disk before the name does.
        if (parent.mk_tree() == 0 || source.sync() == 0 ||
            source.rename_to(pathname(p.path), 0) == 0) {
            const int err = parent.get_error() != 0 ? parent.get_error() : source.get_error();
            problems.push_back("cannot move " + p.staging + " to " + p.path + ": " +
                               std::strerror(err));
            bad.push_back(p.path);
            continue;
        }
        // Syncing the directory makes the rename itself last through a crash. Its result is not
        // checked, and the file counts as moved either way.
        parent.sync();
        ++moved;
    }
    return moved;
}

// This set is what settle_obsolete takes as the paths of the new version; whatever the old record
// owns outside it is obsolete.
std::set<std::string> destinations(const std::vector<run_path>& paths) {
    std::set<std::string> out;
    for (const run_path& p : paths)
        out.insert(p.path);
    return out;
}

// The facts of what a run put in place, with the CRC-32 recorded at
// staging when the size still agrees.
std::vector<owned_path> facts_in_place(const std::vector<run_path>& paths) {
    std::vector<owned_path> out;
    for (const run_path& p : paths) {
        owned_path f;
        // Paths that are not in place yield no facts and are left out, so the record owns only
        // what was found. A path that was never staged has no staged facts to pass on, hence the
        // null.
        if (read_committed_facts(p.path, p.staging.empty() ? nullptr : &p.staged, f))
            out.push_back(std::move(f));
    }
    return out;
}

// Removes the spare files (".chk-spare.PID.N") that the run's process,
// `pid`, kept in the working directory to make its check files from: the
// run is dead, so they are of no more use.  A process that has taken the
// same id since is left alone.
void drop_spare_files(long long pid, std::vector<std::string>& problems) {
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves it gone;
    // another error, such as EPERM for a process of another user, leaves the files alone. Ids of 0
    // and below are refused first because kill would address process groups with them.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        return;
    const pathname work = working_dir();
    std::vector<pathname> names;
    // The dot after the id keeps process 471 from matching the files of process 4711.
    const std::string pattern = ".chk-spare." + std::to_string(pid) + ".*";
    if (file(work).list(names, ustring(pattern.c_str())) < 0)
        return;
    for (const pathname& name : names) {
        file f(work.join(name));
        if (f.remove(0) == 0)
            problems.push_back("cannot remove the spare file " + work.join(name).to_mbcs() + ": " +
                               std::strerror(f.get_error()));
    }
}

// Recovers a single run and is used once. It holds references only, so the database, the run
// record and the streams must outlive it. The steps report trouble by adding to _problems and
// carry on where they can.
class recoverer {
  public:
    recoverer(install_db& db, const run_record& run, std::ostream& out, std::ostream& err)
        : _db(db), _run(run), _out(out), _err(err) {}

    // True when the run was recovered whole.
    bool recover() {
        std::string why;
        const std::vector<std::string> areas = _db.run_staging_areas(_run.id);
        // Nothing on disk is touched before this succeeds. When a root is unusable the run stays
        // unfinished in the database and can be recovered later.
        std::unique_ptr<confined_env> confined = confine_to(_run.target, areas, why);
        if (!confined) {
            _err << "fsdeploy: run " << _run.id << ": " << why << "\n";
            return false;
        }
        // Declared after `confined`, so it is destroyed first and never refers to an environment
        // that has been freed.
        scoped_env confine(confined.get());
        bool ok = false;
        // The order of the tests decides. A removal is finished whatever its other fields say, and
        // a direct install has no staged copies to fall back on. A transactional install that
        // reached the committing state may have replaced files already, so it can only go forward;
        // before that state the target is untouched and dropping the staged files undoes it.
        if (_run.command == "remove")
            ok = finish_removal();
        else if (!_run.transactional)
            ok = adopt_direct();
        else if (_run.state == run_state::committing)
            ok = finish_commit(areas);
        else
            ok = roll_back(areas);
        drop_spare_files(_run.pid, _problems);
        for (const std::string& p : _problems)
            _err << "fsdeploy: " << p << "\n";
        // Even a step that returned true counts as failed when a problem was noted, for example a
        // check file that could not be removed.
        return ok && _problems.empty();
    }

  private:
    // Every path the run wrote or staged.
    std::vector<std::string> written_by_run(const std::vector<run_path>& paths) const {
        // Check files are named after the path being written, which may be the staged one or the
        // destination, so both are listed.
        std::vector<std::string> written;
        for (const run_path& p : paths) {
            written.push_back(p.path);
            if (!p.staging.empty())
                written.push_back(p.staging);
        }
        return written;
    }

    // Clears the staging areas first and closes the run afterwards. The run ends as failed because
    // its package was not installed; that the rollback itself went well is told by the return
    // value. The message can still name the state the run was left in, since _run is the record as
    // read before finish_run.
    bool roll_back(const std::vector<std::string>& areas) {
        const int dirs = drop_service_dirs(_run.name, _run.version, areas, _problems);
        drop_check_files(areas, written_by_run(_db.run_paths(_run.id)), _problems);
        _db.finish_run(_run.id, run_state::failed);
        std::optional<package_record> previous = _db.package_at(_run.name, _run.target);
        _out << "rolled back the install of " << package_of(_run) << " into " << _run.target
             << " (run " << _run.id << ", left " << state_name(_run.state) << "): "
             << (dirs == 0 ? "nothing was staged"
                           : "the staged files were removed (" + std::to_string(dirs) +
                                 (dirs == 1 ? " service directory)" : " service directories)"))
             << "; no file of the target was changed";
        if (previous)
            _out << "; " << previous->name << " " << previous->version << " stays installed";
        _out << "\n";
        return true;
    }

    // Goes forward from a half-done commit: moves what is still staged, clears the staging areas,
    // settles the earlier version's files and records the result.
    bool finish_commit(const std::vector<std::string>& areas) {
        const std::vector<run_path> paths = _db.run_paths(_run.id);
        std::vector<std::string> bad;
        const size_t moved = complete_commit(paths, bad, _problems);
        // Must come after complete_commit, which reads the staged files from these directories.
        // Damaged copies are deleted here as well, which is why the closing message asks for a new
        // install.
        drop_service_dirs(_run.name, _run.version, areas, _problems);
        drop_check_files(areas, written_by_run(paths), _problems);
        const bool whole = bad.empty();
        std::vector<owned_path> files = facts_in_place(paths);
        size_t obsolete_removed = 0;
        if (const std::optional<package_record> previous = _db.package_at(_run.name, _run.target)) {
            // The earlier version's leftovers are removed only when the new one is whole.
            // Otherwise they stay on disk and are appended to `files`, so that they keep an owner.
            // This has to run before record(), which takes the finished list.
            const removal_result removed =
                settle_obsolete(_db, *previous, destinations(paths), whole, files);
            obsolete_removed = removed.removed;
            for (const std::string& e : removed.errors)
                _problems.push_back(e);
        }
        record(files, whole);
        _out << "completed the commit of " << package_of(_run) << " into " << _run.target
             << " (run " << _run.id << "): " << moved << (moved == 1 ? " file" : " files")
             << " moved into place";
        if (obsolete_removed != 0)
            _out << ", " << obsolete_removed << " of the earlier version removed";
        _out << "\n";
        if (!whole) {
            _err << "fsdeploy: " << bad.size() << (bad.size() == 1 ? " file" : " files")
                 << " could not be committed (the staged copy is damaged or missing):\n";
            // At most ten paths are listed: with 13 bad ones, ten are named and the last line says
            // "... and 3 more".
            for (size_t i = 0; i < bad.size() && i < 10; ++i)
                _err << "  " << bad[i] << "\n";
            if (bad.size() > 10)
                _err << "  ... and " << bad.size() - 10 << " more\n";
            _err << "fsdeploy: " << package_of(_run)
                 << " is recorded as incompletely installed; install it again\n";
        }
        return whole;
    }

    // A direct install wrote straight into the target, so there is nothing to restore. What is
    // found in place is recorded as an incomplete package, which gives those files an owner until
    // the package is installed again.
    bool adopt_direct() {
        const std::vector<run_path> paths = _db.run_paths(_run.id);
        const std::set<std::string> now = destinations(paths);
        const std::vector<std::string> dests(now.begin(), now.end());
        // The destinations serve as both lists: as directories they match check files that name
        // one of them, or a path below, and as written paths they identify the empty ones.
        drop_check_files(dests, dests, _problems);
        std::vector<owned_path> files = facts_in_place(paths);
        // With removal off, the earlier version's remaining files are added to `files`, so the
        // count in the message includes them.
        if (const std::optional<package_record> previous = _db.package_at(_run.name, _run.target))
            settle_obsolete(_db, *previous, now, false, files);
        record(files, false);
        _out << "the direct install of " << package_of(_run) << " into " << _run.target << " (run "
             << _run.id << ") was interrupted and cannot be rolled back: the " << files.size()
             << " files in place are recorded as an incomplete install; install the package "
                "again to complete it\n";
        // True although the package is incomplete: the recovery did all it could, and the run is
        // closed.
        return true;
    }

    bool finish_removal() {
        const std::optional<package_record> previous = _db.package_at(_run.name, _run.target);
        // The package's record is already gone, so the removal got through and only the run was
        // left open. Closing it is all that remains.
        if (!previous) {
            _db.finish_run(_run.id, run_state::done);
            _out << "the removal of " << package_of(_run) << " from " << _run.target << " (run "
                 << _run.id << ") had finished\n";
            return true;
        }
        // Safe to repeat over the full list: paths the first attempt deleted are counted as
        // absent, so `removed` holds only what went this time.
        const removal_result removed = remove_recorded(_db.files_of(previous->id), _run.target);
        for (const std::string& e : removed.errors)
            _problems.push_back(e);
        // Paths that could not be removed are passed along and the run ends as failed; a null
        // pointer says that none are left.
        _db.record_removal(_run.id, previous->id,
                           removed.failed.empty() ? nullptr : &removed.failed,
                           removed.failed.empty() ? run_state::done : run_state::failed);
        _out << "finished the removal of " << package_of(_run) << " from " << _run.target
             << " (run " << _run.id << "): " << removed.removed << " more removed\n";
        return removed.failed.empty();
    }

    // Ties the two outcomes together: a complete package closes its run as done, an incomplete one
    // as failed.
    void record(const std::vector<owned_path>& files, bool complete) {
        package_record r;
        r.name = _run.name;
        r.version = _run.version;
        r.target = _run.target;
        r.package_file = _run.package_file;
        r.sha256 = _run.sha256;
        r.complete = complete;
        _db.record_install(_run.id, r, files, complete ? run_state::done : run_state::failed);
    }

    install_db& _db;
    const run_record& _run;
    std::ostream& _out;
    std::ostream& _err;
    std::vector<std::string> _problems;
};

}  // namespace

// Returns when the process started, in the kernel's clock ticks since boot, or 0 when there is no
// such process or its stat line cannot be read.
long long process_start_time(long long pid) {
    std::string stat;
    if (pid <= 0 ||
        read_file_content(pathname("/proc/" + std::to_string(pid) + "/stat"), stat) != 0)
        return 0;
    // "pid (comm) state ppid ...": the command may hold blanks and
    // parentheses, so the fields are counted after the last ")".
    const size_t close = stat.rfind(')');
    // For "42 (a) b) S 1 ..." the first ")" belongs to the command; the last one ends it.
    if (close == std::string::npos)
        return 0;
    size_t at = close + 1;
    // The start time is field 22; the fields after ")" begin with field 3.
    for (int field = 3; field < 22; ++field) {
        // `at` starts on the blank before field 3 and each pass moves it to the next blank. The 19
        // passes, for 3 to 21, leave it on the blank before field 22, so the number starts at `at`
        // + 1.
        at = stat.find(' ', at + 1);
        if (at == std::string::npos)
            return 0;
    }
    return std::strtoll(stat.c_str() + at + 1, nullptr, 10);
}

// A process id alone proves nothing, as the system reuses ids; the start time must agree too. The
// test for 0 keeps a dead process from matching a run whose recorded start is 0.
bool run_is_alive(const run_record& run) {
    const long long start = process_start_time(run.pid);
    return start != 0 && start == run.process_start;
}

// The advice depends on `alive`: a running process has to be waited for, a dead one needs a
// recovery.
std::string blocking_run_message(const run_record& run, bool alive) {
    const std::string what =
        std::string(run.command == "remove" ? "a removal of " : "an install of ") +
        package_of(run) + (run.command == "remove" ? " from " : " into ") + run.target;
    if (alive)
        return what + " is running now (run " + std::to_string(run.id) + ", process " +
               std::to_string(run.pid) + "): wait until it has finished";
    return what + " did not finish (run " + std::to_string(run.id) + ", left " +
           state_name(run.state) + " on " + format_time(run.updated_at) +
           "): run \"fsdeploy recover\" with the same working directory before changing " +
           run.target + " again";
}

// True means that the caller must not go on. Live and dead runs both block, and only the first
// match is reported. Targets are compared as plain strings, so `target` must be spelled as the run
// recorded it.
bool refuse_if_unfinished(install_db& db, const std::string& target, std::ostream& err) {
    for (const run_record& r : db.unfinished_runs()) {
        if (r.target == target) {
            err << "fsdeploy: " << blocking_run_message(r, run_is_alive(r)) << "\n";
            return true;
        }
    }
    return false;
}

// Deletes the package's service directories inside `areas` with their lines in the control file,
// and returns how many went. Without areas nothing can match, so the control file is not even
// opened.
int drop_service_dirs(const std::string& name, const std::string& version,
                      const std::vector<std::string>& areas, std::vector<std::string>& problems) {
    if (areas.empty())
        return 0;
    text_file control(working_dir().join("service.ctl"));
    if (control.get_error() != 0) {
        problems.push_back("cannot read the service control file " + control.get_path().to_mbcs() +
                           ": " + std::strerror(control.get_error()));
        return 0;
    }
    // Lines "NAME VERSION VOLUME[ CONTAINER] :: DIR" with DIR in an area;
    // backup directories ("bk...") are the undo package's and stay.
    const std::string prefix = name + " " + version + " ";
    std::vector<ustring> drop;
    std::vector<std::string> dirs;
    for (int i = 0; i < control.count(); ++i) {
        const std::string line = control[i].to_mbcs();
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        for (const std::string& area : areas) {
            // The slash after the area keeps "/stage" from matching "/stage2/x" and means the area
            // itself is never chosen. `at` + 4 skips the four characters " :: ", so "app 1.2 7 ::
            // /stage/d1" gives "/stage/d1".
            const size_t at = line.find(" :: " + area + "/", prefix.size());
            if (at == std::string::npos)
                continue;
            const std::string dir = line.substr(at + 4);
            if (pathname(dir).get_file().starts_with(ustring("bk")))
                break;
            drop.push_back(control[i]);
            dirs.push_back(dir);
            break;
        }
    }
    int removed = 0;
    // Lines are removed only now, after the scan, so that the indexes used above do not shift.
    // drop[i] and dirs[i] belong together. A directory already gone still loses its line; one that
    // cannot be removed keeps it.
    for (size_t i = 0; i < dirs.size(); ++i) {
        file dir((pathname(dirs[i])));
        if (dir.exists() != 0 && dir.remove(1) == 0) {
            problems.push_back("cannot remove the service directory " + dirs[i] + ": " +
                               std::strerror(dir.get_error()));
            continue;
        }
        control.remove_line(drop[i]);
        ++removed;
    }
    // The control file is written once, after all deletions, and left untouched when none
    // succeeded.
    if (removed != 0 && control.commit_changes() == 0)
        problems.push_back("cannot write the service control file " + control.get_path().to_mbcs() +
                           ": " + std::strerror(control.get_error()));
    return removed;
}

int recover_runs(install_db& db, const std::string& target, int verbosity, std::ostream& out,
                 std::ostream& err) {
    // A stream without a buffer discards what it is given, so at verbosity 0 the progress text
    // vanishes while errors still reach `err`.
    std::ostream nowhere(nullptr);
    std::ostream& said = verbosity > 0 ? out : nowhere;
    const std::vector<run_record> runs = db.unfinished_runs();
    int status = exit_status::ok;
    size_t handled = 0;
    for (const run_record& r : runs) {
        if (!target.empty() && r.target != target)
            continue;
        // A live run is no error and leaves the status as it is.
        if (run_is_alive(r)) {
            said << "run " << r.id << " (" << package_of(r) << " into " << r.target
                 << ") is still running in process " << r.pid << ": left alone\n";
            continue;
        }
        // A live run of the same package shares its service directories.
        bool shared = false;
        // drop_service_dirs selects by name and version, not by target, so recovering this run
        // could delete the staged files of a live one that installs the same version elsewhere.
        for (const run_record& other : runs)
            shared = shared || (other.id != r.id && other.name == r.name &&
                                other.version == r.version && run_is_alive(other));
        if (shared) {
            err << "fsdeploy: run " << r.id << " (" << package_of(r)
                << ") shares its service area with a run that is still going: recover it when "
                   "that has finished\n";
            status = exit_status::failed;
            continue;
        }
        ++handled;
        // One failed recovery sets the exit status, and the remaining runs still get their turn.
        if (!recoverer(db, r, said, err).recover())
            status = exit_status::failed;
    }
    if (handled == 0)
        said << (target.empty() ? std::string("nothing to recover")
                                : "nothing to recover in " + target)
             << "\n";
    return status;
}
