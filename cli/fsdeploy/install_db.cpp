#include "cli/fsdeploy/install_db.h"

#include "cli/fsdeploy/run_path_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

namespace {

// The schema, one step per version: step N brings version N-1 to N.
const char* const schema_steps[] = {
    // 1: packages, what they own, runs and what a run stages.
    R"sql(
CREATE TABLE packages (
    id           INTEGER PRIMARY KEY,
    name         TEXT    NOT NULL,
    version      TEXT    NOT NULL,
    target       BLOB    NOT NULL,
    installed_at INTEGER NOT NULL,
    package_file BLOB    NOT NULL,
    sha256       TEXT    NOT NULL,
    complete     INTEGER NOT NULL DEFAULT 1,
    UNIQUE (name, target)
);
CREATE TABLE files (
    package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
    path       BLOB    NOT NULL,
    type       TEXT    NOT NULL,
    size       INTEGER NOT NULL,
    mode       INTEGER NOT NULL,
    uid        INTEGER NOT NULL,
    gid        INTEGER NOT NULL,
    mtime      INTEGER NOT NULL,
    crc32      INTEGER,
    PRIMARY KEY (package_id, path)
) WITHOUT ROWID;
CREATE INDEX files_by_path ON files(path);
CREATE TABLE runs (
    id            INTEGER PRIMARY KEY,
    command       TEXT    NOT NULL,
    name          TEXT    NOT NULL,
    version       TEXT    NOT NULL,
    target        BLOB    NOT NULL,
    package_file  BLOB    NOT NULL,
    sha256        TEXT    NOT NULL,
    transactional INTEGER NOT NULL,
    state         TEXT    NOT NULL
                  CHECK (state IN ('started', 'staged', 'committing', 'done', 'failed')),
    pid           INTEGER NOT NULL,
    process_start INTEGER NOT NULL,
    started_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL
);
CREATE INDEX runs_by_state ON runs(state);
CREATE TABLE run_paths (
    run_id  INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    path    BLOB    NOT NULL,
    staging BLOB,
    type    TEXT,
    size    INTEGER,
    mode    INTEGER,
    uid     INTEGER,
    gid     INTEGER,
    mtime   INTEGER,
    crc32   INTEGER,
    PRIMARY KEY (run_id, path)
) WITHOUT ROWID;
CREATE TABLE run_areas (
    run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    area   BLOB    NOT NULL,
    PRIMARY KEY (run_id, area)
) WITHOUT ROWID;
)sql",
    // 2: a run's paths as one string per run (run_path_list); the rows of
    // run_paths stay for runs that an earlier fsdeploy left unfinished.
    R"sql(
CREATE TABLE run_path_lists (
    run_id INTEGER PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
    paths  BLOB    NOT NULL
);
)sql",
};
static_assert(sizeof schema_steps / sizeof schema_steps[0] == install_db::schema_version);

constexpr const char* package_columns =
    "id, name, version, target, installed_at, package_file, sha256, complete";
constexpr const char* run_columns =
    "id, command, name, version, target, package_file, sha256, transactional, state, pid, "
    "process_start, started_at, updated_at";

long long now() {
    return static_cast<long long>(std::time(nullptr));
}

run_state state_from(const std::string& name) {
    for (run_state s : {run_state::started, run_state::staged, run_state::committing,
                        run_state::done, run_state::failed})
        if (name == state_name(s))
            return s;
    return run_state::failed;
}

// A path's facts, bound from parameter `first` on: type, size, mode, uid,
// gid, mtime, crc32.
void bind_facts(db_statement& s, int first, const owned_path& p) {
    s.bind_text(first, p.type)
        .bind(first + 1, p.size)
        .bind(first + 2, p.mode)
        .bind(first + 3, p.uid)
        .bind(first + 4, p.gid)
        .bind(first + 5, p.mtime);
    if (p.has_crc)
        s.bind(first + 6, static_cast<long long>(p.crc));
}

owned_path read_facts(const db_statement& s, int first) {
    owned_path p;
    p.type = s.text(first);
    p.size = s.integer(first + 1);
    p.mode = static_cast<unsigned>(s.integer(first + 2));
    p.uid = s.integer(first + 3);
    p.gid = s.integer(first + 4);
    p.mtime = s.integer(first + 5);
    p.has_crc = !s.is_null(first + 6);
    p.crc = static_cast<uint32_t>(s.integer(first + 6));
    return p;
}

// The error of a failed call on `db` with result `code`: what people can
// act on (locked, damaged) said as such, the rest with SQLite's reason.
[[noreturn]] void throw_failure(sqlite3* db, int code, const std::string& file,
                                const std::string& what) {
    const std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        throw db_error("the package database " + file +
                       " is locked by another process; try again when it has finished");
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        throw db_error("the package database " + file + " is damaged (" + why + ")");
    throw db_error("the package database " + file + " " + what + " (" + why + ")");
}

// The items of `items` in the byte order of the path `path_of` gives
// each, which is the order of the tables' keys: rows written in that order
// go to the end of the b-tree instead of all over it, at about half the
// cost for a package's thousands of paths.  Items with the same path stay
// in the order given, so that the one given last is still written last.
template <typename T, typename Path>
std::vector<const T*> in_key_order(const std::vector<T>& items, Path path_of) {
    std::vector<const T*> out;
    out.reserve(items.size());
    for (const T& item : items)
        out.push_back(&item);
    std::stable_sort(out.begin(), out.end(),
                     [&](const T* a, const T* b) { return path_of(*a).compare(path_of(*b)) < 0; });
    return out;
}

// in_key_order with one item per path, the last given of each: the rows
// then go in with a plain INSERT, which sqlite makes faster than one that
// must look for a row to replace first.
template <typename T, typename Path>
std::vector<const T*> last_of_each_key(const std::vector<T>& items, Path path_of) {
    std::vector<const T*> sorted = in_key_order(items, path_of);
    std::vector<const T*> out;
    out.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i)
        if (i + 1 == sorted.size() || path_of(*sorted[i]) != path_of(*sorted[i + 1]))
            out.push_back(sorted[i]);
    return out;
}

}  // namespace

const char* state_name(run_state state) {
    switch (state) {
        case run_state::started:
            return "started";
        case run_state::staged:
            return "staged";
        case run_state::committing:
            return "committing";
        case run_state::done:
            return "done";
        case run_state::failed:
            return "failed";
    }
    return "failed";
}

// ------------------------------------------------------------ db_statement

db_statement::db_statement(sqlite3* db, const std::string& file, const char* sql)
    : _db(db), _file(file) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr);
    if (rc != SQLITE_OK)
        throw_failure(db, rc, file, "cannot be read");
}

db_statement::~db_statement() {
    sqlite3_finalize(_stmt);
}

db_statement& db_statement::bind(int index, long long value) {
    sqlite3_bind_int64(_stmt, index, static_cast<sqlite3_int64>(value));
    return *this;
}

db_statement& db_statement::bind_text(int index, const std::string& value) {
    sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

db_statement& db_statement::bind_blob(int index, const std::string& value) {
    // A zero-length blob is still a blob, not NULL.
    sqlite3_bind_blob(_stmt, index, value.empty() ? "" : value.data(),
                      static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

bool db_statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(_stmt);
        return false;
    }
    // The error stays readable until the next call on the connection.
    throw_failure(_db, rc, _file, "cannot be used");
}

void db_statement::run() {
    while (step()) {
    }
}

void db_statement::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

long long db_statement::integer(int column) const {
    return static_cast<long long>(sqlite3_column_int64(_stmt, column));
}

std::string db_statement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(_stmt, column);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(_stmt, column)));
}

std::string db_statement::blob(int column) const {
    const void* p = sqlite3_column_blob(_stmt, column);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(_stmt, column)));
}

bool db_statement::is_null(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

// ---------------------------------------------------------- db_transaction

db_transaction::db_transaction(install_db& db)
    : _db(db), _open(sqlite3_get_autocommit(db._db) != 0) {
    // Inside another transaction this one is part of it.
    if (_open)
        _db.execute("BEGIN IMMEDIATE");
}

db_transaction::~db_transaction() {
    if (_open)
        sqlite3_exec(_db._db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void db_transaction::commit() {
    if (!_open)
        return;
    _db.execute("COMMIT");
    _open = false;
}

// -------------------------------------------------------------- install_db

std::string install_db::path_in(const std::string& working_dir) {
    if (working_dir.empty() || working_dir.back() == '/')
        return working_dir + file_name;
    return working_dir + "/" + file_name;
}

namespace {

// Before the library's first use: no count of the memory it holds.  The
// count takes a process-wide lock on every allocation, and a run makes
// several for each row it writes.  Once the library is in use the call is
// refused, which changes nothing.
void configure_sqlite_once() {
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
}

}  // namespace

install_db::install_db(const std::string& path, bool create, int busy_ms) : _path(path) {
    configure_sqlite_once();
    // A connection is used by one thread at a time (the thread that opened
    // it), so it needs no lock of its own around every call.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = _db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw db_error("the package database " + path + " cannot be opened (" + why + ")");
    }
    try {
        sqlite3_extended_result_codes(_db, 1);
        sqlite3_busy_timeout(_db, busy_ms);
        // The first read of the file: a file that is no database fails here.
        db_statement mode(_db, _path, "PRAGMA journal_mode = WAL");
        if (mode.step() && mode.text(0) != "wal")
            throw db_error("the package database " + path + " cannot use write-ahead logging");
        mode.reset();
        execute("PRAGMA synchronous = FULL");
        execute("PRAGMA foreign_keys = ON");
        // A run records every path of its package in one transaction.  The
        // statement journals such a transaction needs stay in memory (they
        // only undo one statement and are of no use after a crash), and
        // the page cache holds what the transaction changes, so that it is
        // not spilled into the log before the commit and read back.
        execute("PRAGMA temp_store = MEMORY");
        execute("PRAGMA cache_size = -32768");
        migrate();
    } catch (...) {
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw;
    }
}

install_db::~install_db() {
    _owners.reset();
    sqlite3_close_v2(_db);
}

void install_db::fail(int code, const std::string& what) const {
    throw_failure(_db, code, _path, what);
}

void install_db::execute(const char* sql) {
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, "cannot be changed");
}

void install_db::migrate() {
    db_statement read(_db, _path, "PRAGMA user_version");
    const int version = read.step() ? static_cast<int>(read.integer(0)) : 0;
    read.reset();
    if (version > schema_version)
        throw db_error("the package database " + _path + " has schema version " +
                       std::to_string(version) + ", newer than this fsdeploy knows (" +
                       std::to_string(schema_version) + "): use a newer fsdeploy");
    if (version == schema_version)
        return;
    db_transaction t(*this);
    // Read again under the write lock: another process may have migrated.
    const int locked_version = read.step() ? static_cast<int>(read.integer(0)) : 0;
    read.reset();
    for (int v = locked_version; v < schema_version; ++v)
        execute(schema_steps[v]);
    // PRAGMA takes no bound parameters; the version is our own number.
    execute(("PRAGMA user_version = " + std::to_string(schema_version)).c_str());
    t.commit();
}

package_record install_db::read_package(const db_statement& s) const {
    package_record p;
    p.id = s.integer(0);
    p.name = s.text(1);
    p.version = s.text(2);
    p.target = s.blob(3);
    p.installed_at = s.integer(4);
    p.package_file = s.blob(5);
    p.sha256 = s.text(6);
    p.complete = s.integer(7) != 0;
    return p;
}

run_record install_db::read_run(const db_statement& s) const {
    run_record r;
    r.id = s.integer(0);
    r.command = s.text(1);
    r.name = s.text(2);
    r.version = s.text(3);
    r.target = s.blob(4);
    r.package_file = s.blob(5);
    r.sha256 = s.text(6);
    r.transactional = s.integer(7) != 0;
    r.state = state_from(s.text(8));
    r.pid = s.integer(9);
    r.process_start = s.integer(10);
    r.started_at = s.integer(11);
    r.updated_at = s.integer(12);
    return r;
}

std::vector<package_record> install_db::packages() {
    const std::string sql =
        std::string("SELECT ") + package_columns + " FROM packages ORDER BY name, target";
    db_statement s(_db, _path, sql.c_str());
    std::vector<package_record> out;
    while (s.step())
        out.push_back(read_package(s));
    return out;
}

std::vector<package_record> install_db::packages_named(const std::string& name) {
    const std::string sql =
        std::string("SELECT ") + package_columns + " FROM packages WHERE name = ?1 ORDER BY target";
    db_statement s(_db, _path, sql.c_str());
    s.bind_text(1, name);
    std::vector<package_record> out;
    while (s.step())
        out.push_back(read_package(s));
    return out;
}

std::optional<package_record> install_db::package_at(const std::string& name,
                                                     const std::string& target) {
    const std::string sql =
        std::string("SELECT ") + package_columns + " FROM packages WHERE name = ?1 AND target = ?2";
    db_statement s(_db, _path, sql.c_str());
    s.bind_text(1, name).bind_blob(2, target);
    if (!s.step())
        return std::nullopt;
    package_record p = read_package(s);
    s.reset();
    return p;
}

std::vector<owned_path> install_db::files_of(long long package_id) {
    db_statement s(_db, _path,
                   "SELECT path, type, size, mode, uid, gid, mtime, crc32 FROM files "
                   "WHERE package_id = ?1 ORDER BY path");
    s.bind(1, package_id);
    std::vector<owned_path> out;
    while (s.step()) {
        owned_path p = read_facts(s, 1);
        p.path = s.blob(0);
        out.push_back(std::move(p));
    }
    return out;
}

std::map<long long, install_db::totals> install_db::file_totals() {
    db_statement s(_db, _path,
                   "SELECT package_id, COUNT(*), TOTAL(CASE WHEN type = 'file' THEN size END) "
                   "FROM files GROUP BY package_id");
    std::map<long long, totals> out;
    while (s.step())
        out[s.integer(0)] = totals{s.integer(1), s.integer(2)};
    return out;
}

std::vector<path_owner> install_db::owners_of(const std::string& path) {
    // Asked once for every destination of a package: prepared once.
    if (!_owners)
        _owners = std::make_unique<db_statement>(
            _db, _path,
            "SELECT p.id, p.name, p.version, p.target, p.installed_at, p.package_file, "
            "p.sha256, p.complete, f.type, f.size, f.mode, f.uid, f.gid, f.mtime, f.crc32 "
            "FROM files f JOIN packages p ON p.id = f.package_id WHERE f.path = ?1 "
            "ORDER BY p.name, p.target");
    db_statement& s = *_owners;
    s.reset();
    s.bind_blob(1, path);
    std::vector<path_owner> out;
    while (s.step()) {
        path_owner o;
        o.package = read_package(s);
        o.file = read_facts(s, 8);
        o.file.path = path;
        out.push_back(std::move(o));
    }
    return out;
}

bool install_db::others_own_paths(long long package_id) {
    // Two probes of the primary key's order, one on each side of the
    // package: cheap however many paths it owns.
    db_statement s(_db, _path,
                   "SELECT EXISTS (SELECT 1 FROM files WHERE package_id < ?1) OR "
                   "EXISTS (SELECT 1 FROM files WHERE package_id > ?1)");
    s.bind(1, package_id);
    const bool found = s.step() && s.integer(0) != 0;
    s.reset();
    return found;
}

std::optional<run_record> install_db::begin_run(
    run_record& run, const std::vector<std::string>& paths,
    const std::vector<std::string>& staging_areas,
    const std::function<bool(const run_record&)>& blocks) {
    db_transaction t(*this);
    {
        const std::string sql = std::string("SELECT ") + run_columns +
                                " FROM runs WHERE target = ?1 AND state IN "
                                "('started', 'staged', 'committing') ORDER BY id";
        db_statement s(_db, _path, sql.c_str());
        s.bind_blob(1, run.target);
        while (s.step()) {
            run_record other = read_run(s);
            if (blocks(other)) {
                s.reset();
                return other;
            }
        }
    }
    run.started_at = run.updated_at = now();
    run.state = run_state::started;
    db_statement insert(_db, _path,
                        "INSERT INTO runs (command, name, version, target, package_file, sha256, "
                        "transactional, state, pid, process_start, started_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'started', ?8, ?9, ?10, ?10)");
    insert.bind_text(1, run.command)
        .bind_text(2, run.name)
        .bind_text(3, run.version)
        .bind_blob(4, run.target)
        .bind_blob(5, run.package_file)
        .bind_text(6, run.sha256)
        .bind(7, run.transactional ? 1 : 0)
        .bind(8, run.pid)
        .bind(9, run.process_start)
        .bind(10, run.started_at);
    insert.run();
    run.id = static_cast<long long>(sqlite3_last_insert_rowid(_db));
    {
        std::vector<run_path> listed;
        listed.reserve(paths.size());
        for (const std::string* p :
             last_of_each_key(paths, [](const std::string& s) -> const std::string& { return s; }))
            listed.push_back(run_path{*p, {}, {}});
        write_run_paths(run.id, listed);
    }
    db_statement add_area(_db, _path,
                          "INSERT OR IGNORE INTO run_areas (run_id, area) VALUES (?1, ?2)");
    for (const std::string& a : staging_areas) {
        add_area.bind(1, run.id).bind_blob(2, a);
        add_area.run();
    }
    t.commit();
    return std::nullopt;
}

void install_db::set_run_state(long long run, run_state state) {
    db_statement s(_db, _path, "UPDATE runs SET state = ?2, updated_at = ?3 WHERE id = ?1");
    s.bind(1, run).bind_text(2, state_name(state)).bind(3, now());
    s.run();
}

void install_db::set_run_staged(long long run, const std::vector<run_path>& staged) {
    db_transaction t(*this);
    // The run's list, sorted by path, with each staged path's facts in it
    // (the last given of a path given twice); a path the run did not list
    // is passed over.
    std::vector<run_path> listed = run_paths(run);
    for (const run_path* p :
         in_key_order(staged, [](const run_path& r) -> const std::string& { return r.path; })) {
        const auto at = std::lower_bound(
            listed.begin(), listed.end(), p->path,
            [](const run_path& r, const std::string& path) { return r.path.compare(path) < 0; });
        if (at == listed.end() || at->path != p->path)
            continue;
        at->staging = p->staging;
        at->staged = p->staged;
        at->staged.path = p->staging;
    }
    write_run_paths(run, listed);
    set_run_state(run, run_state::staged);
    t.commit();
}

void install_db::write_run_paths(long long run, const std::vector<run_path>& listed) {
    db_statement put(_db, _path,
                     "INSERT OR REPLACE INTO run_path_lists (run_id, paths) VALUES (?1, ?2)");
    put.bind(1, run).bind_blob(2, encode_run_paths(listed));
    put.run();
    // Rows of a run begun by an earlier fsdeploy are now in the list.
    db_statement rows(_db, _path, "DELETE FROM run_paths WHERE run_id = ?1");
    rows.bind(1, run);
    rows.run();
}

std::vector<run_record> install_db::unfinished_runs() {
    const std::string sql = std::string("SELECT ") + run_columns +
                            " FROM runs WHERE state IN ('started', 'staged', 'committing') "
                            "ORDER BY id";
    db_statement s(_db, _path, sql.c_str());
    std::vector<run_record> out;
    while (s.step())
        out.push_back(read_run(s));
    return out;
}

std::vector<run_path> install_db::run_paths(long long run) {
    std::vector<run_path> out;
    {
        db_statement list(_db, _path, "SELECT paths FROM run_path_lists WHERE run_id = ?1");
        list.bind(1, run);
        if (list.step()) {
            std::string why;
            const bool read = decode_run_paths(list.blob(0), out, why);
            list.reset();
            if (!read)
                throw db_error("the package database " + _path + " is damaged (the paths of run " +
                               std::to_string(run) + " cannot be read: " + why + ")");
            return out;
        }
    }
    // A run that an earlier fsdeploy began: one row per path.
    db_statement s(_db, _path,
                   "SELECT path, staging, type, size, mode, uid, gid, mtime, crc32 "
                   "FROM run_paths WHERE run_id = ?1 ORDER BY path");
    s.bind(1, run);
    while (s.step()) {
        run_path p;
        p.path = s.blob(0);
        if (!s.is_null(1)) {
            p.staging = s.blob(1);
            p.staged = read_facts(s, 2);
            p.staged.path = p.staging;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> install_db::run_staging_areas(long long run) {
    db_statement s(_db, _path, "SELECT area FROM run_areas WHERE run_id = ?1 ORDER BY area");
    s.bind(1, run);
    std::vector<std::string> out;
    while (s.step())
        out.push_back(s.blob(0));
    return out;
}

void install_db::finish_run(long long run, run_state final_state) {
    db_transaction t(*this);
    set_run_state(run, final_state);
    // What the run staged is of no use once it has ended.
    db_statement list(_db, _path, "DELETE FROM run_path_lists WHERE run_id = ?1");
    list.bind(1, run);
    list.run();
    db_statement rows(_db, _path, "DELETE FROM run_paths WHERE run_id = ?1");
    rows.bind(1, run);
    rows.run();
    db_statement areas(_db, _path, "DELETE FROM run_areas WHERE run_id = ?1");
    areas.bind(1, run);
    areas.run();
    t.commit();
}

void install_db::record_install(long long run, package_record& record,
                                const std::vector<owned_path>& files, run_state final_state) {
    db_transaction t(*this);
    {
        db_statement drop(_db, _path, "DELETE FROM packages WHERE name = ?1 AND target = ?2");
        drop.bind_text(1, record.name).bind_blob(2, record.target);
        drop.run();
    }
    if (record.installed_at == 0)
        record.installed_at = now();
    db_statement insert(_db, _path,
                        "INSERT INTO packages (name, version, target, installed_at, "
                        "package_file, sha256, complete) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind_text(1, record.name)
        .bind_text(2, record.version)
        .bind_blob(3, record.target)
        .bind(4, record.installed_at)
        .bind_blob(5, record.package_file)
        .bind_text(6, record.sha256)
        .bind(7, record.complete ? 1 : 0);
    insert.run();
    record.id = static_cast<long long>(sqlite3_last_insert_rowid(_db));
    db_statement add(_db, _path,
                     "INSERT INTO files (package_id, path, type, size, mode, uid, gid, "
                     "mtime, crc32) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const owned_path* f : last_of_each_key(
             files, [](const owned_path& o) -> const std::string& { return o.path; })) {
        add.bind(1, record.id).bind_blob(2, f->path);
        bind_facts(add, 3, *f);
        add.run();
        add.reset();
    }
    // A path that this package now holds is no other package's any more
    // (directories are shared): one statement for all of them, when any
    // other package owns a path at all.
    if (others_own_paths(record.id)) {
        db_statement take(_db, _path,
                          "DELETE FROM files WHERE package_id <> ?1 AND type <> 'directory' AND "
                          "path IN (SELECT path FROM files WHERE package_id = ?1 AND "
                          "type <> 'directory')");
        take.bind(1, record.id);
        take.run();
    }
    finish_run(run, final_state);
    t.commit();
}

void install_db::record_removal(long long run, long long package_id,
                                const std::vector<std::string>* kept, run_state final_state) {
    db_transaction t(*this);
    if (kept == nullptr) {
        db_statement drop(_db, _path, "DELETE FROM packages WHERE id = ?1");
        drop.bind(1, package_id);
        drop.run();
    } else {
        // Everything but what is still there.
        execute("CREATE TEMP TABLE IF NOT EXISTS kept_paths (path BLOB PRIMARY KEY)");
        execute("DELETE FROM temp.kept_paths");
        db_statement keep(_db, _path, "INSERT OR IGNORE INTO temp.kept_paths (path) VALUES (?1)");
        for (const std::string& p : *kept) {
            keep.bind_blob(1, p);
            keep.run();
        }
        db_statement drop(_db, _path,
                          "DELETE FROM files WHERE package_id = ?1 AND path NOT IN "
                          "(SELECT path FROM temp.kept_paths)");
        drop.bind(1, package_id);
        drop.run();
        db_statement mark(_db, _path, "UPDATE packages SET complete = 0 WHERE id = ?1");
        mark.bind(1, package_id);
        mark.run();
        execute("DELETE FROM temp.kept_paths");
    }
    finish_run(run, final_state);
    t.commit();
}
