// install_db: the record of what fsdeploy installed, in one SQLite database
// in the working directory ("packages.db").
//
// It holds every installed package (name, version, target, when, from which
// package file and that file's SHA-256), every destination a package owns
// (type, size, mode, owner, modification time, CRC-32) and every run with
// its state, so that a run that died can be found and finished or rolled
// back by the next one.
//
// The database is created on first use and brought to the current schema by
// its version (PRAGMA user_version); it runs in WAL mode with full syncs, so
// a state that was recorded survives a crash of the process or the machine.
// Paths are stored as byte strings (BLOB): file names on Linux are bytes
// and need not be valid UTF-8.  Every statement is prepared and takes its
// values as bound parameters.
//
// Errors: every failure throws db_error with a message that names the
// database file and what was wrong (locked by another process, not a
// database or damaged, written by a newer fsdeploy, ...).  Nothing else in
// the front end throws it; the commands catch it and exit with status 3.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/run/package_driver.h"

struct sqlite3;
struct sqlite3_stmt;

class db_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A prepared statement.  Parameters are numbered from 1, columns from 0.
// bind_* return the statement so that calls chain; step() is true while it
// delivers rows.  Finalized when destroyed.
class db_statement {
  public:
    db_statement(sqlite3* db, const std::string& file, const char* sql);
    ~db_statement();
    db_statement(const db_statement&) = delete;
    db_statement& operator=(const db_statement&) = delete;

    db_statement& bind(int index, long long value);
    db_statement& bind_text(int index, const std::string& value);
    db_statement& bind_blob(int index, const std::string& value);
    // A row: true; done: false (the statement is then reset for reuse).
    bool step();
    // Runs a statement that delivers no rows.
    void run();
    // Resets the statement and clears its bindings.
    void reset();

    long long integer(int column) const;
    std::string text(int column) const;
    std::string blob(int column) const;
    bool is_null(int column) const;

  private:
    sqlite3* _db;
    const std::string& _file;
    sqlite3_stmt* _stmt = nullptr;
};

// What a package owns or a run stages: a destination and its facts on disk.
struct owned_path {
    std::string path;  // absolute
    std::string type;  // "file", "directory", "link"
    long long size = 0;
    unsigned mode = 0;  // permission bits (07777)
    long long uid = -1;
    long long gid = -1;
    long long mtime = 0;
    uint32_t crc = 0;  // of a regular file's content
    bool has_crc = false;
};

struct package_record {
    long long id = 0;
    std::string name;
    std::string version;
    std::string target;        // absolute
    std::string package_file;  // absolute, as it was given
    std::string sha256;        // of the package file, hexadecimal
    long long installed_at = 0;
    // 0: an install of it did not finish; what it owns is what was there.
    bool complete = true;
};

struct run_record {
    long long id = 0;
    std::string command;  // "install" or "remove"
    std::string name;
    std::string version;
    std::string target;
    std::string package_file;
    std::string sha256;
    bool transactional = false;
    run_state state = run_state::started;
    long long pid = 0;
    long long process_start = 0;  // the process's start time (/proc/PID/stat)
    long long started_at = 0;
    long long updated_at = 0;
};

// A destination of a run and, once the run has staged it, where it waits
// and its facts there.
struct run_path {
    std::string path;
    std::string staging;  // empty: not staged (yet)
    owned_path staged;    // the staged file's facts (path: the staging path)
};

struct path_owner {
    package_record package;
    owned_path file;
};

const char* state_name(run_state state);

class install_db {
  public:
    static constexpr int schema_version = 2;
    static constexpr const char* file_name = "packages.db";

    // The database in `working_dir`.
    static std::string path_in(const std::string& working_dir);

    // Opens the database at `path`, creating it when `create` is set (a
    // missing database is otherwise an error), and brings an older schema
    // up to date.  Waits up to `busy_ms` for another process's lock.  The
    // object is used by one thread at a time: it holds no lock of its own.
    install_db(const std::string& path, bool create, int busy_ms = 5000);
    ~install_db();
    install_db(const install_db&) = delete;
    install_db& operator=(const install_db&) = delete;

    const std::string& path() const { return _path; }

    // Packages, by name then target.
    std::vector<package_record> packages();
    std::vector<package_record> packages_named(const std::string& name);
    std::optional<package_record> package_at(const std::string& name, const std::string& target);
    // What a package owns, by path.
    std::vector<owned_path> files_of(long long package_id);
    // How many paths each package owns and the bytes of their files, by
    // package id.
    struct totals {
        long long paths = 0;
        long long bytes = 0;
    };
    std::map<long long, totals> file_totals();
    // The packages that own `path`.
    std::vector<path_owner> owners_of(const std::string& path);
    // Whether any package but `package_id` (0: none is left out) owns a
    // path: when none does, no path has an owner to ask owners_of about.
    bool others_own_paths(long long package_id);

    // Starts a run in state "started" with its destinations and the staging
    // areas it may use, unless an unfinished run at the same target blocks
    // it: `blocks` is asked for each unfinished run there (in the same
    // transaction, so two runs cannot both start) and the first it says
    // blocks is returned instead.
    std::optional<run_record> begin_run(run_record& run, const std::vector<std::string>& paths,
                                        const std::vector<std::string>& staging_areas,
                                        const std::function<bool(const run_record&)>& blocks);
    void set_run_state(long long run, run_state state);
    // Records where each destination was staged, and the state "staged".
    void set_run_staged(long long run, const std::vector<run_path>& staged);
    // Runs in started, staged or committing, oldest first.
    std::vector<run_record> unfinished_runs();
    std::vector<run_path> run_paths(long long run);
    std::vector<std::string> run_staging_areas(long long run);

    // In one transaction: replaces the record of record.name at
    // record.target by `record` owning `files`, takes each of those paths
    // (other than directories) away from any other package that owns it,
    // and ends the run in `final_state` (its staging data dropped).
    void record_install(long long run, package_record& record, const std::vector<owned_path>& files,
                        run_state final_state);
    // In one transaction: drops the package (all of it, or, with `kept`,
    // every path but those, marking it incomplete) and ends the run.
    void record_removal(long long run, long long package_id, const std::vector<std::string>* kept,
                        run_state final_state);
    // Ends the run without touching any package.
    void finish_run(long long run, run_state final_state);

  private:
    void execute(const char* sql);
    // Stores `listed` (sorted by path) as the run's paths, in place of any
    // the run had.
    void write_run_paths(long long run, const std::vector<run_path>& listed);
    void migrate();
    [[noreturn]] void fail(int code, const std::string& what) const;
    package_record read_package(const db_statement& s) const;
    run_record read_run(const db_statement& s) const;

    std::string _path;
    sqlite3* _db = nullptr;
    std::unique_ptr<db_statement> _owners;  // owners_of's statement
    friend class db_transaction;
};

// BEGIN IMMEDIATE on construction (the write lock at once, so that what
// was read inside still holds when it writes); rolled back when destroyed
// without commit().  Made inside another transaction it joins that one:
// commit() then does nothing and the outer transaction decides.
class db_transaction {
  public:
    explicit db_transaction(install_db& db);
    ~db_transaction();
    db_transaction(const db_transaction&) = delete;
    db_transaction& operator=(const db_transaction&) = delete;
    void commit();

  private:
    install_db& _db;
    bool _open;  // this object began the transaction and has not ended it
};
