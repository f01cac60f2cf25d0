#include "cli/fsdeploy/run_recorder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_set>

#include "cli/fsdeploy/directory_looks.h"
#include "cli/fsdeploy/parallel_for.h"
#include "cli/fsdeploy/path_facts.h"
#include "cli/fsdeploy/record_removal.h"
#include "cli/fsdeploy/recovery.h"
#include "engine/codec/codable.h"

namespace {

// At most this many conflicting paths are named one by one.
constexpr size_t max_listed = 10;

// Raises the signal just before the Nth call of one operation (see
// test_kill_switch).
class kill_env : public fault_env {
  public:
    kill_env(env* below, std::string op, long n, int signal)
        : fault_env(below), _op(std::move(op)), _n(n), _signal(signal) {}
    int open(const char* path, int flags, mode_t mode) override {
        tick("open");
        return fault_env::open(path, flags, mode);
    }
    int rename(const char* from, const char* to) override {
        tick("rename");
        return fault_env::rename(from, to);
    }
    // A rename through open directories is a rename all the same.
    int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override {
        tick("rename");
        return fault_env::renameat(from_dirfd, from, to_dirfd, to);
    }
    int unlink(const char* path) override {
        tick("unlink");
        return fault_env::unlink(path);
    }

  private:
    void tick(const char* op) {
        if (_op == op && --_n == 0)
            ::raise(_signal);
    }
    std::string _op;
    long _n;
    int _signal;
};

// Looks at paths (lstat) and remembers those found missing, so that a path
// below one of them is known to be missing without a look of its own: a
// package's destinations come directories first, and the destinations of a
// new tree are all below the few that are missing at its top.
class missing_parents {
  public:
    // lstat of `path` into `st`; false when nothing is there (or it cannot
    // be looked at).
    bool exists(const std::string& path, struct stat& st) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash != 0 &&
            _missing.find(std::string_view(path).substr(0, slash)) != _missing.end()) {
            _missing.insert(path);
            return false;
        }
        if (env::current()->lstat(path.c_str(), &st) == 0)
            return true;
        if (errno == ENOENT)
            _missing.insert(path);
        return false;
    }

  private:
    // Looked up by a part of a path, without a copy of it.
    struct text_hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    std::unordered_set<std::string, text_hash, std::equal_to<>> _missing;
};

// Paths whose facts a thread must have to pay for itself: a look at one
// costs a few microseconds, starting a thread some tens.  The facts are
// read through the environment in use (the run's confinement, or the
// system itself), which several threads may share.
constexpr size_t paths_per_thread = 256;

// absolute_path of a path the object carries, without a round trip through
// its multi-byte text.
std::string absolute_text(const pathname& path) {
    return path.make_absolute().to_mbcs();
}

std::vector<std::string> destinations_of(const std::vector<cm_object*>& objects) {
    // Each object's destinations, asked on a few threads (the objects
    // answer from what they hold), then each path once, in package order.
    std::vector<std::vector<std::string>> carried(objects.size());
    std::vector<carried_path> scratch[parallel_for_threads];
    parallel_for(objects.size(), paths_per_thread, [&](size_t i, unsigned slot) {
        std::vector<carried_path>& paths = scratch[slot];
        paths.clear();
        objects[i]->get_carried_paths(paths);
        for (const carried_path& p : paths)
            if (p.role == path_role::destination)
                carried[i].push_back(absolute_text(p.path));
    });
    std::vector<std::string> out;
    out.reserve(objects.size());
    std::unordered_set<std::string_view> seen;  // views of `carried`
    seen.reserve(objects.size());
    for (const std::vector<std::string>& paths : carried)
        for (const std::string& path : paths)
            if (seen.insert(path).second)
                out.push_back(path);
    return out;
}

// The CRC-32 that the last direct add of each object checked what it wrote
// against, by destination; a destination that more than one object carries
// is left out (which of them wrote last is not known here), and so is one
// carried by an object that did not check what it wrote.
std::map<std::string, uint32_t> installed_crcs(const std::vector<cm_object*>& objects) {
    std::map<std::string, uint32_t> out;
    std::set<std::string> unknown;
    for (cm_object* o : objects) {
        std::vector<carried_path> paths;
        o->get_carried_paths(paths);
        uint32_t crc = 0;
        const bool known = o->get_installed_crc(crc);
        for (const carried_path& p : paths) {
            if (p.role != path_role::destination)
                continue;
            std::string path = absolute_text(p.path);
            if (unknown.count(path) != 0)
                continue;
            const auto [at, added] = out.emplace(path, crc);
            if (!added || !known) {
                out.erase(at);
                unknown.insert(std::move(path));
            }
        }
    }
    return out;
}

}  // namespace

run_recorder::run_recorder(install_db& db, package_run& package, const run_options& options,
                           const db_flags& flags, std::ostream& out, std::ostream& err)
    : _db(db), _package(package), _options(options), _flags(flags), _out(out), _err(err) {}

std::optional<int> run_recorder::before_install() {
    _target = absolute_path(_options.target);
    const std::string name = _package.package().get_name().to_mbcs();
    const std::string version = _package.package().get_version().to_mbcs();

    // An unfinished run at the target comes first: what it left is not
    // known until it is recovered.
    if (refuse_if_unfinished(_db, _target, _err))
        return exit_status::failed;

    _previous = _db.package_at(name, _target);
    // The same version again changes nothing, unless asked to or unless
    // some of what it owns has gone from the disk: then it is put back.
    size_t missing = 0;
    if (_previous && _previous->complete && _previous->version == version && !_flags.reinstall) {
        for (const owned_path& f : _db.files_of(_previous->id)) {
            struct stat st {};
            if (env::current()->lstat(f.path.c_str(), &st) != 0)
                ++missing;
        }
    }
    if (_previous && _previous->complete && _previous->version == version && !_flags.reinstall &&
        missing == 0) {
        if (_options.verbosity > 0) {
            _out << name << " " << version << " is already installed in " << _target;
            start_digest();
            if (_previous->sha256 != digest())
                _out << " (from another package file of the same version)";
            _out << ": nothing was changed (--reinstall installs it again)\n";
        }
        return exit_status::ok;
    }

    // Paths the package would overwrite that are not its own.
    _destinations = destinations_of(_package.objects());
    std::set<std::string> own;
    if (_previous)
        for (const owned_path& f : _db.files_of(_previous->id))
            own.insert(f.path);
    std::vector<std::string> conflicts;
    bool other_packages = false, unowned = false;
    // Most installs meet a database where no other package owns anything,
    // and a target where most destinations are new.
    const bool others = _db.others_own_paths(_previous ? _previous->id : 0);
    missing_parents absent;
    for (const std::string& d : _destinations) {
        bool owned_elsewhere = false;
        for (const path_owner& o : others ? _db.owners_of(d) : std::vector<path_owner>()) {
            if (_previous && o.package.id == _previous->id)
                continue;
            owned_elsewhere = true;
            if (o.file.type == "directory")
                continue;  // directories are shared
            if (!_flags.force) {
                conflicts.push_back(d + ": owned by " + o.package.name + " " + o.package.version +
                                    " (installed in " + o.package.target + ")");
                other_packages = true;
            }
        }
        if (owned_elsewhere || own.count(d) != 0 || _flags.force || _flags.replace_files)
            continue;
        struct stat st {};
        if (absent.exists(d, st) && !S_ISDIR(st.st_mode)) {
            conflicts.push_back(d + ": exists and belongs to no package");
            unowned = true;
        }
    }
    if (!conflicts.empty()) {
        _err << "fsdeploy: " << name << " " << version << " would overwrite " << conflicts.size()
             << (conflicts.size() == 1 ? " path that is" : " paths that are")
             << " not its own; nothing was changed:\n";
        for (size_t i = 0; i < conflicts.size() && i < max_listed; ++i)
            _err << "  " << conflicts[i] << "\n";
        if (conflicts.size() > max_listed)
            _err << "  ... and " << conflicts.size() - max_listed << " more\n";
        _err << "fsdeploy: "
             << (other_packages && unowned ? "--force installs over all of them, --replace-files "
                                             "over those of no package"
                 : other_packages          ? "--force installs over the paths of other packages"
                                           : "--replace-files (or --force) overwrites them")
             << "\n";
        return exit_status::failed;
    }

    start_digest();
    _run.command = "install";
    _run.name = name;
    _run.version = version;
    _run.target = _target;
    const std::string archive = _package.package().get_archive_path().to_mbcs();
    _run.package_file = archive.empty() ? _options.package : absolute_path(archive);
    // The digest is recorded with the package, when it is known.
    _run.transactional = _options.transactional;
    _run.pid = static_cast<long long>(::getpid());
    _run.process_start = process_start_time(_run.pid);
    std::vector<std::string> areas;
    if (_options.transactional)
        for (const std::string& a : _package.staging_areas())
            areas.push_back(absolute_path(a));
    const std::optional<run_record> blocker =
        _db.begin_run(_run, _destinations, areas, [](const run_record&) { return true; });
    if (blocker) {
        _err << "fsdeploy: " << blocking_run_message(*blocker, run_is_alive(*blocker)) << "\n";
        return exit_status::failed;
    }
    if (_options.verbosity > 0 && _previous) {
        if (_previous->version == version && missing != 0)
            _out << missing << (missing == 1 ? " path" : " paths") << " of " << name << " "
                 << version << " went missing in " << _target << ": installing it again\n";
        else if (_previous->version == version)
            _out << (_previous->complete ? "reinstalling " : "completing the install of ") << name
                 << " " << version << " in " << _target << "\n";
        else
            _out << "replacing " << name << " " << _previous->version << " by " << version << " in "
                 << _target << "\n";
    }
    return std::nullopt;
}

void run_recorder::state_changed(run_state state, const std::vector<cm_object*>& objects) {
    if (_run.id == 0)
        return;
    const run_state before = _last;
    _last = state;
    if (!_db_failure.empty())
        return;
    try {
        switch (state) {
            case run_state::started:
                break;
            case run_state::staged:
                record_staged(objects);
                break;
            case run_state::committing:
                _db.set_run_state(_run.id, state);
                break;
            case run_state::done:
                record_end(true, objects);
                break;
            case run_state::failed:
                // A transactional run that failed before its commit changed
                // no destination: the record stays as it was.
                if (_options.transactional && before != run_state::committing)
                    _db.finish_run(_run.id, run_state::failed);
                else
                    record_end(false, objects);
                break;
        }
    } catch (const db_error& e) {
        _db_failure = e.what();
    }
    _kill.reached(state);
}

void run_recorder::refused_before_changes() {
    // No destination changed: the record stays as it was, as after a
    // transactional run that failed before its commit.
    if (_run.id == 0 || !_db_failure.empty())
        return;
    try {
        _db.finish_run(_run.id, run_state::failed);
    } catch (const db_error& e) {
        _db_failure = e.what();
    }
}

void run_recorder::record_staged(const std::vector<cm_object*>& objects) {
    // One place per object: what it staged, the CRC-32 it checked the
    // staged copy against (where it did), and whether its facts were read.
    std::vector<run_path> found(objects.size());
    std::vector<const std::string*> staging(objects.size(), nullptr);
    std::vector<uint32_t> crcs(objects.size(), 0);
    std::vector<char> checked(objects.size(), 0);
    std::vector<char> read(objects.size(), 0);
    std::vector<carried_path> scratch[parallel_for_threads];
    parallel_for(objects.size(), paths_per_thread, [&](size_t i, unsigned slot) {
        std::vector<carried_path>& paths = scratch[slot];
        paths.clear();
        objects[i]->get_carried_paths(paths);
        // The first destination and the first service path; only an object
        // that has both was staged.
        const pathname* destination = nullptr;
        const pathname* service = nullptr;
        for (const carried_path& c : paths) {
            if (c.role == path_role::destination && destination == nullptr)
                destination = &c.path;
            else if (c.role == path_role::service_path && service == nullptr)
                service = &c.path;
        }
        if (destination == nullptr || service == nullptr)
            return;
        run_path& p = found[i];
        p.path = absolute_text(*destination);
        p.staging = absolute_text(*service);
        if (p.path.empty() || p.staging.empty())
            return;
        staging[i] = &p.staging;
        checked[i] = objects[i]->get_staged_crc(crcs[i]) ? 1 : 0;
    });
    // What was staged is whole (the object checked it while staging); its
    // size and CRC-32 tell a later recovery that it still is.  The CRC-32
    // the object checked the staged copy against is taken as it stands;
    // only a copy it did not check is read again.
    look_in_directories(staging, [&](size_t i, const struct stat* status, unsigned) {
        if (staging[i] == nullptr)
            return;
        run_path& p = found[i];
        read[i] = checked[i] != 0 ? read_installed_facts(p.staging, crcs[i], p.staged, status)
                                  : read_path_facts(p.staging, true, p.staged, status);
    });
    _staged.reserve(objects.size());
    std::vector<run_path> staged;
    staged.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        if (read[i] == 0)
            continue;
        _staged[found[i].path] = found[i].staged;
        staged.push_back(std::move(found[i]));
    }
    _db.set_run_staged(_run.id, staged);
}

void run_recorder::record_end(bool succeeded, const std::vector<cm_object*>& objects) {
    std::vector<owned_path> files;
    // The CRC-32 an object checked what it wrote against matters only for
    // a destination that was not staged: when every one was, the objects
    // need not be asked.  (The destinations are each listed once.)
    const std::map<std::string, uint32_t> checked = _staged.size() == _destinations.size()
                                                        ? std::map<std::string, uint32_t>()
                                                        : installed_crcs(objects);
    std::vector<owned_path> facts(_destinations.size());
    std::vector<char> there(_destinations.size(), 0);
    std::vector<const std::string*> paths;
    paths.reserve(_destinations.size());
    for (const std::string& d : _destinations)
        paths.push_back(&d);
    look_in_directories(paths, [&](size_t i, const struct stat* status, unsigned) {
        const std::string& d = _destinations[i];
        const auto staged = _staged.find(d);
        const auto known = checked.find(d);
        there[i] =
            staged == _staged.end() && known != checked.end()
                ? read_installed_facts(d, known->second, facts[i], status)
                : read_committed_facts(d, staged == _staged.end() ? nullptr : &staged->second,
                                       facts[i], status);
    });
    files.reserve(facts.size());
    for (size_t i = 0; i < facts.size(); ++i)
        if (there[i] != 0)
            files.push_back(std::move(facts[i]));  // else not installed
    if (_previous) {
        // What the earlier version owned and this one has not goes; a run
        // that did not finish keeps it.
        const std::set<std::string> now(_destinations.begin(), _destinations.end());
        const removal_result removed = settle_obsolete(_db, *_previous, now, succeeded, files);
        if (removed.removed != 0)
            _notes.push_back("removed " + std::to_string(removed.removed) +
                             (removed.removed == 1 ? " file" : " files") + " that " +
                             _previous->version + " had and " + _run.version + " has not");
        for (const std::string& e : removed.errors)
            _notes.push_back("error: " + e);
    }
    package_record record;
    record.name = _run.name;
    record.version = _run.version;
    record.target = _target;
    record.package_file = _run.package_file;
    record.sha256 = digest();
    record.complete = succeeded;
    _db.record_install(_run.id, record, files, succeeded ? run_state::done : run_state::failed);
    if (!succeeded)
        _notes.push_back("recorded " + _run.name + " " + _run.version +
                         " as incompletely installed; install it again to complete it");
}

void run_recorder::start_digest() {
    // A package that is no file here (a URL, standard input) has none.  The
    // file is read a second time, beside the run by a thread of its own,
    // since a large one takes a while.
    const std::string archive = _package.package().get_archive_path().to_mbcs();
    if (archive.empty() || _digest.valid())
        return;
    env* e = env::current();
    _digest = std::async(std::launch::async, [archive, e] {
        std::string hex, why;
        return sha256_of_file(archive, hex, why, e) ? hex : "unknown: " + why;
    });
}

std::string run_recorder::digest() {
    if (_digest.valid())
        _sha256 = _digest.get();
    return _sha256;
}

int run_recorder::after_install(int status) {
    if (_options.verbosity > 0)
        for (const std::string& n : _notes)
            _out << n << "\n";
    if (!_db_failure.empty()) {
        _err << "fsdeploy: the run could not be recorded: " << _db_failure << "\n";
        return exit_status::failed;
    }
    return status;
}

test_kill_switch::~test_kill_switch() {
    if (_counter && env::current() == _counter.get())
        env::set_current(_below);
}

void test_kill_switch::reached(run_state state) {
    const char* setting = std::getenv("FSDEPLOY_TEST_KILL");
    if (setting == nullptr || _counter)
        return;
    std::string text = setting;
    int signal = SIGKILL;
    if (const size_t stop = text.rfind("/stop");
        stop != std::string::npos && stop + 5 == text.size()) {
        text.resize(stop);
        signal = SIGSTOP;
    }
    const size_t colon = text.find(':');
    if (text.substr(0, colon) != state_name(state))
        return;
    if (colon == std::string::npos) {
        ::raise(signal);
        return;
    }
    const size_t second = text.find(':', colon + 1);
    if (second == std::string::npos)
        return;
    const long n = std::strtol(text.c_str() + second + 1, nullptr, 10);
    _below = env::current();
    _counter =
        std::make_unique<kill_env>(_below, text.substr(colon + 1, second - colon - 1), n, signal);
    env::set_current(_counter.get());
}
