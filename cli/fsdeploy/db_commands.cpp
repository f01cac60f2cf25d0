/*
 * Runs the commands that query or change the package database, and the install or removal of an
 * opened package file. Most queries are handed straight to their own functions, with a null
 * database when none exists yet. Both ways of removing an installed package meet in
 * remove_record(), which registers a run, deletes the recorded files inside a confined environment
 * and stores the outcome. An install is wrapped in a recorder that can stop it beforehand and sets
 * the final status afterwards. Database errors become a message and a failed status at the two
 * entry points.
 */
#include "cli/fsdeploy/db_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cli/fsdeploy/queries.h"
#include "cli/fsdeploy/record_removal.h"
#include "cli/fsdeploy/recovery.h"
#include "engine/files/env.h"
#include "engine/net/http_text.h"
#include "engine/run/configuration.h"

namespace {

std::string database_path() {
    return install_db::path_in(absolute_path(base_configuration::get_var("working_dir").to_mbcs()));
}

// The database, or null when there is none yet.
std::unique_ptr<install_db> open_existing() {
    const std::string path = database_path();
    struct stat st {};
    // The file is looked for first, so a command run before any install finds a null pointer
    // instead of an error from opening a missing database.
    if (env::current()->stat(path.c_str(), &st) != 0)
        return nullptr;
    return std::make_unique<install_db>(path, false);
}

bool names_file(const std::string& operand) {
    // A URL or standard input names a package as a package file does.
    if (operand == "-" || is_http_url(operand))
        return true;
    struct stat st {};
    // A directory does not count, so a folder "foo" in the current directory does not stop "remove
    // foo" from meaning the installed package.
    return env::current()->stat(operand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string target_operand(const std::vector<std::string>& operands, size_t at) {
    // An empty string means that no target was given, which remove_by_name() takes as any place. A
    // given one is made absolute because it is compared as text with the recorded target.
    return operands.size() > at ? absolute_path(operands[at]) : std::string();
}

// Removes what the record `p` says it owns, as a run of its own.
int remove_record(install_db& db, const package_record& p, int verbosity, std::ostream& out,
                  std::ostream& err) {
    // An unfinished run on the same target is refused before anything new is recorded or deleted.
    if (refuse_if_unfinished(db, p.target, err))
        return exit_status::failed;
    const std::vector<owned_path> files = db.files_of(p.id);
    run_record run;
    run.command = "remove";
    run.name = p.name;
    run.version = p.version;
    run.target = p.target;
    run.package_file = p.package_file;
    run.sha256 = p.sha256;
    run.pid = static_cast<long long>(::getpid());
    // The start time is kept with the pid because the system reuses pids; the pair tells this
    // process from a later one with the same number.
    run.process_start = process_start_time(run.pid);
    std::vector<std::string> paths;
    for (const owned_path& f : files)
        paths.push_back(f.path);
    // A returned record is the run that stands in the way, and nothing has been removed then. Once
    // this succeeds, the run is closed below either by finish_run(), when the target cannot be
    // confined, or by record_removal().
    if (const auto blocker = db.begin_run(run, paths, {}, [](const run_record&) { return true; })) {
        err << "fsdeploy: " << blocking_run_message(*blocker, run_is_alive(*blocker)) << "\n";
        return exit_status::failed;
    }
    std::string why;
    std::unique_ptr<confined_env> confined = confine_to(p.target, {}, why);
    if (!confined) {
        db.finish_run(run.id, run_state::failed);
        err << "fsdeploy: " << why << "\n";
        return exit_status::failed;
    }
    removal_result removed;
    {
        // The confinement ends with this block, so the database update that follows runs outside
        // it.
        scoped_env confine(confined.get());
        test_kill_switch kill;
        kill.reached(run_state::started);
        removed = remove_recorded(files, p.target);
    }
    const bool ok = removed.failed.empty();
    // A null list says that everything went; otherwise the paths that could not be removed are
    // passed on. The run ends as done or failed to match.
    db.record_removal(run.id, p.id, ok ? nullptr : &removed.failed,
                      ok ? run_state::done : run_state::failed);
    for (const std::string& e : removed.errors)
        err << "fsdeploy: " << e << "\n";
    if (verbosity > 0)
        for (const std::string& dir : removed.kept_for_others)
            out << "kept " << dir << ": it holds files the package does not own\n";
    // Verbosity 0 silences a successful removal, but a failed one is summarised regardless.
    if (verbosity > 0 || !ok) {
        out << "removed " << removed.removed << " of " << files.size() << " files from "
            << p.target;
        // The verb follows the count: 1 gives "(1 was not there)", 3 gives "(3 were not there)".
        if (removed.absent != 0)
            out << " (" << removed.absent << (removed.absent == 1 ? " was" : " were")
                << " not there)";
        if (removed.changed != 0)
            out << "; " << removed.changed << " of them had changed since installation";
        if (!ok)
            out << "; " << removed.failed.size() << " could not be removed and stay recorded";
        out << "\n";
    }
    return ok ? exit_status::ok : exit_status::failed;
}

// Narrows the packages of that name to the given target and goes on only when exactly one is left.
// A null `db` counts as nothing installed.
int remove_by_name(install_db* db, const std::string& name, const std::string& target,
                   int verbosity, std::ostream& out, std::ostream& err) {
    std::vector<package_record> records;
    if (db != nullptr)
        for (package_record& p : db->packages_named(name))
            if (target.empty() || p.target == target)
                records.push_back(std::move(p));
    if (records.empty()) {
        err << "fsdeploy: " << name << " is not installed"
            << (target.empty() ? "" : " in " + target)
            << (name.find('/') != std::string::npos ? " (and no package file has that name)" : "")
            << ": nothing was removed\n";
        return exit_status::failed;
    }
    // With several matches nothing is removed. The targets are listed and the usage status is
    // returned, since the user has to choose one.
    if (records.size() > 1) {
        err << "fsdeploy: " << name << " is installed in " << records.size() << " places:";
        for (const package_record& p : records)
            err << " " << p.target;
        err << "\nfsdeploy: name the TARGET_DIR to remove it from\n";
        return exit_status::usage;
    }
    return remove_record(*db, records[0], verbosity, out, err);
}

}  // namespace

bool is_db_command(const std::string& command, const std::vector<std::string>& operands) {
    if (command == "list" || command == "info" || command == "files" || command == "owner" ||
        command == "recover")
        return true;
    // Without operands the answer is false; testing for that first also keeps operands[0] from
    // being read on an empty list.
    return command == "remove" && !operands.empty() && !names_file(operands[0]);
}

// Returns the first fault found, or nothing when the counts fit. It has to pass before
// run_db_command(), which reads operands[0] for files, info and remove without checking.
std::optional<std::string> db_usage_fault(const std::string& command,
                                          const std::vector<std::string>& operands) {
    const size_t n = operands.size();
    if (command == "list" && n != 0)
        return "list takes no arguments";
    if ((command == "info" || command == "files") && (n < 1 || n > 2))
        return command + " wants NAME" + (command == "info" ? " or PACKAGE" : "") + " [TARGET_DIR]";
    if (command == "owner" && n < 1)
        return std::string("owner wants PATH...");
    if (command == "recover" && n > 1)
        return std::string("recover wants at most a TARGET_DIR");
    if (command == "remove" && (n < 1 || n > 2))
        return std::string("remove wants NAME [TARGET_DIR] or PACKAGE TARGET_DIR");
    return std::nullopt;
}

int run_db_command(const std::string& command, const std::vector<std::string>& operands,
                   const run_options& options, std::ostream& out, std::ostream& err) {
    try {
        std::unique_ptr<install_db> db = open_existing();
        const int verbosity = options.verbosity;
        if (command == "list")
            return list_packages(db.get(), verbosity, out);
        if (command == "owner")
            return show_owners(db.get(), operands, verbosity, out, err);
        if (command == "files")
            return list_owned(db.get(), operands[0], target_operand(operands, 1), verbosity, out,
                              err);
        if (command == "recover") {
            // recover_runs() takes a reference, so a missing database is settled here, as success:
            // without one there are no runs to recover.
            if (!db) {
                if (verbosity > 0)
                    out << "nothing to recover\n";
                return exit_status::ok;
            }
            return recover_runs(*db, target_operand(operands, 0), verbosity, out, err);
        }
        if (command == "remove")
            return remove_by_name(db.get(), operands[0], target_operand(operands, 1), verbosity,
                                  out, err);
        // info
        if (!names_file(operands[0]))
            return show_installed(db.get(), operands[0], target_operand(operands, 1), verbosity,
                                  out, err);
        run_options opened = options;
        opened.command = run_command::verify;
        opened.package = operands[0];
        // The package is opened against "/" when no target is given, while show_package_file()
        // below receives an empty string in that case and can tell that it was left out.
        opened.target = operands.size() > 1 ? operands[1] : "/";
        package_run package(opened);
        std::string error;
        if (!package.open(error)) {
            err << "fsdeploy: " << error << "\n";
            return exit_status::failed;
        }
        return show_package_file(db.get(), package, target_operand(operands, 1), verbosity, out);
    } catch (const db_error& e) {
        err << "fsdeploy: " << e.what() << "\n";
        return exit_status::failed;
    }
}

int run_recorded(const std::string& command, package_run& package, const run_options& options,
                 const db_flags& flags, std::ostream& out, std::ostream& err) {
    try {
        if (command == "remove") {
            std::unique_ptr<install_db> db = open_existing();
            const std::string name = package.package().get_name().to_mbcs();
            const std::string target = absolute_path(options.target);
            // Checked here as well as in remove_record(), because the removal through the package
            // file below does not pass through that function.
            if (db && refuse_if_unfinished(*db, target, err))
                return exit_status::failed;
            const std::optional<package_record> p =
                db ? db->package_at(name, target) : std::nullopt;
            // A package the database does not know there (installed before
            // it was kept, or with another working directory) is removed as
            // its package file says.
            if (!p)
                return package.remove(out, err);
            return remove_record(*db, *p, options.verbosity, out, err);
        }
        // Unlike the removal above, an install does not look for an existing database first, so
        // the first install works too.
        install_db db(database_path(), true);
        run_recorder recorder(db, package, options, flags, out, err);
        // A status returned here ends the command before any file is installed.
        if (const std::optional<int> status = recorder.before_install())
            return *status;
        package.set_observer(&recorder);
        // The recorder observes only this call. It is a local object, so the package must drop its
        // pointer before the function returns. after_install() takes the install's status and
        // gives the one to exit with.
        const int status = package.install(out, err);
        package.set_observer(nullptr);
        return recorder.after_install(status);
    } catch (const db_error& e) {
        err << "fsdeploy: " << e.what() << "\n";
        return exit_status::failed;
    }
}
