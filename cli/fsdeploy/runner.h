// package_run: drives one package through its phases, the way the engine
// does: the package entry is read into the package's command tree (every
// command and object made through the plug-in's factories), which the
// engine's driver checks and runs phase by phase; after a network error the
// package stream is reconnected and the phase repeated.
//
// What it says counts files and directories apart: "installed 5 of 6
// files and 2 of 2 directories".  A removal leaves the target itself, and
// a directory that holds what the package does not own, which it names in
// one line ("kept DIR: it holds files the package does not own").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/net/http_package_stream.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_driver.h"

class package_source;

// Told of every state of an install as the driver reaches it, with the
// package's objects (the package database records runs this way).
class run_observer {
  public:
    virtual ~run_observer() = default;
    virtual void state_changed(run_state state, const std::vector<cm_object*>& objects) = 0;
    // The run's objects refused it before it changed anything (no state
    // was told).
    virtual void refused_before_changes() {}
};

// The destination an object carries (empty: none).
pathname destination_of(const cm_object& o);

// The exit statuses of fsdeploy.
namespace exit_status {
constexpr int ok = 0;
constexpr int differences = 1;  // verify found objects that are missing or differ
constexpr int usage = 2;        // a bad option, a missing argument, an unknown command
constexpr int failed = 3;       // nothing or not all was done
}  // namespace exit_status

enum class run_command { install, verify, remove };

struct run_options {
    run_command command = run_command::install;
    std::string package;  // package file, "-" (standard input) or an http(s) URL
    http_options http;    // how a URL is fetched
    std::string target;   // install root
    std::string plugin;   // path of libfsobjects.so
    // Remote sources are read beneath this directory only (empty: the
    // target).
    std::string remote_root;
    bool transactional = false;
    std::set<long> breaks;  // simulated connection breaks (stream offsets)
    int max_attempts = 16;  // per object, for network errors
    // 0: errors only; 1: what was done; 2: more detail (every object
    // verify looked at, every failure line).
    int verbosity = 1;
    // Called by install before the run changes anything, with the package
    // as it is to be run and the run's confinement (the undo package is
    // taken there); false, with the reason, stops the install.  Empty: none.
    std::function<bool(cm_package& package, env* confined, std::string& error)> before_changes;
    // Called once the run is over when before_changes succeeded: whether the
    // run may have changed the target.
    std::function<void(bool changed)> after_changes;
};

class package_run {
  public:
    explicit package_run(run_options options);
    ~package_run();

    // Loads the plug-in, opens the package and builds its objects.
    bool open(std::string& error);
    // Each returns the process exit status: exit_status::ok when everything
    // succeeded, exit_status::failed when something was not done (verify:
    // exit_status::differences when objects are missing or differ).
    // What was done goes to `out`, the package log to `err`.
    int install(std::ostream& out, std::ostream& err);
    int verify(std::ostream& out, std::ostream& err);
    int remove(std::ostream& out, std::ostream& err);

    // The objects of the package's commands (files and directories), and
    // the files among them.
    size_t object_count() const;
    size_t file_count() const;
    int reconnects() const { return _reconnects; }
    // The package changed on the server before the run changed anything on
    // the target: a new run may start with the new package.
    bool may_start_again() const;
    // The package as opened: its name, version and the objects it owns
    // once installed (the directory that stands for the target itself is
    // not one of them).
    const cm_package& package() const { return _package; }
    std::vector<cm_object*> objects() const;
    // The staging areas of the volumes that hold destinations.
    const std::vector<std::string>& staging_areas() const { return _staging_areas; }
    // Told of the states of install (not owned; null: none).
    void set_observer(run_observer* observer) { _observer = observer; }

  private:
    // The package's objects, in package order (owned by its commands).
    struct package_object {
        cm_command* command;
        cm_object* object;
        bool directory;
        bool removal;  // of a remove command: nothing the package installs
    };
    // Every command's object in sequence order, kept until the sequence may
    // have changed (a run inserts commands).
    const std::vector<package_object>& package_objects() const;
    std::vector<cm_object*> object_pointers() const;
    // A line the package driver printed, and the object it names.
    struct object_report {
        static constexpr size_t none = static_cast<size_t>(-1);
        std::string line;
        size_t object = none;
        // What failed, in which phase, with which code, call and reason;
        // the same for objects that failed alike (empty: no object named).
        std::string cause;
    };
    std::vector<object_report> parse_reports(const std::string& text) const;
    // Objects that failed at least once.
    size_t failed_objects(const std::vector<object_report>& reports, int failures) const;
    // The failed objects by kind.
    struct failure_counts {
        size_t files = 0;
        size_t directories = 0;
        std::string text() const;  // "2 files and 1 directory"
    };
    failure_counts count_failures(const std::vector<object_report>& reports, size_t failed) const;
    // Every file failed once, and all for the same cause.
    bool all_failed_alike(const std::vector<object_report>& reports) const;
    // The lines, or, when every object failed alike, the first with a count
    // (every line with more detail).
    // `stopped`: the run stopped early because its first objects failed alike.
    void print_reports(const std::vector<object_report>& reports, std::ostream& out,
                       bool stopped = false) const;
    // The package log: "error NNN: text" lines, but those of
    // `hidden_number`.  When every file failed and the log holds one
    // message for all, the same but for the path it names, it is printed
    // once with a count, with a hint when it is about a staging area.
    void print_messages(std::ostream& err, const failure_counts* every_file_failed,
                        int hidden_number = 0) const;
    // "kept DIR: ..." when `dir` holds an entry that is none of the
    // package's destinations.
    void report_kept(const pathname& dir, const std::set<std::string>& destinations,
                     std::ostream& out) const;
    // The staging area `path` lies in (empty: none).
    std::string staging_area_of(const std::string& path) const;
    // With more detail: the package and where it stages.
    void print_header(std::ostream& out) const;

    // Reads the package entry into the package's command tree.
    bool read_package_entry(std::string& error);
    // What the checks before a run share: the paths each object carries (in
    // package_objects() order), and the nearest existing directory of each
    // directory asked about.
    struct open_facts;
    // The places this run may use, and the check of every path the
    // package's objects carry against them.
    bool build_roots(open_facts& facts, std::string& error);
    bool check_carried_paths(const open_facts& facts, std::string& error);
    // The file systems of the destinations have room for the data the
    // package declares (a staging area lies on its destination's file
    // system, so a transactional run needs the same room there).
    bool check_room(open_facts& facts, std::string& error);
    // Prints what confinement refused; true when it refused anything.
    bool report_refusals(std::ostream& out);

    run_options _options;
    cm_package _package;
    package_source* _source = nullptr;  // owned by _package
    int _reconnects = 0;
    bool _target_touched = false;  // install ran phases that change the target
    run_roots _roots;
    std::vector<std::string> _staging_areas;
    std::unique_ptr<confined_env> _confined;
    mutable std::optional<std::vector<package_object>> _objects;
    run_observer* _observer = nullptr;
    // The install stopped early: its first objects all failed alike.
    bool _stopped_early = false;
};
