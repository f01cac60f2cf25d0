// The package database layer: creation and schema version, the errors that
// name the file, records of packages, ownership and runs, and the digests
// it records.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "cli/fsdeploy/install_db.h"
#include "cli/fsdeploy/path_facts.h"
#include "tests/support/scratch_dir.h"

namespace {

// Exercises install_db against a real SQLite file in a scratch directory, from creating the
// database to reading damaged rows. Small builders make file, package and run records with fixed
// facts, so a test states only what it varies. A run begins with begin_run, which fills in the
// record's id or returns the run that blocks it, and ends through record_install, record_removal
// or finish_run, which need that id. Some tests go around the layer with plain SQL, to check what
// reached the disk or to plant a state the layer would not write itself.
owned_path file_at(const std::string& path, const std::string& type = "file") {
    owned_path f;
    f.path = path;
    f.type = type;
    f.size = 3;
    f.mode = 0644;
    f.uid = 0;
    f.gid = 0;
    f.mtime = 1700000000;
    f.crc = 0x12345678u;
    f.has_crc = type == "file";
    return f;
}

// Name and target together identify a package for package_at, so two calls that differ only in
// version describe an upgrade, while a different target describes a separate package.
package_record package(const std::string& name, const std::string& version,
                       const std::string& target) {
    package_record p;
    p.name = name;
    p.version = version;
    p.target = target;
    p.package_file = "/p/" + name + ".fsp";
    p.sha256 = std::string(64, 'a');
    return p;
}

// The id is not set here: begin_run assigns it when the run is accepted, and a test relies on it
// still being 0 when the run is refused.
run_record run_of(const std::string& name, const std::string& target) {
    run_record r;
    r.command = "install";
    r.name = name;
    r.version = "1";
    r.target = target;
    r.package_file = "/p/" + name + ".fsp";
    r.pid = 12345;
    r.process_start = 1;
    return r;
}

// Starts a run that nothing blocks and records `files` as `p` with it.
void install(install_db& db, package_record p, const std::vector<owned_path>& files) {
    // begin_run writes the new id into r, and record_install needs it to tie the package to its
    // run. An empty result means nothing blocked. Recording with state done also ends the run,
    // which is why a test can install repeatedly at one target. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    run_record r = run_of(p.name, p.target);
    ASSERT_FALSE(db.begin_run(r, {}, {}, [](const run_record&) { return true; }));
    db.record_install(r.id, p, files, run_state::done);
}

// Runs SQL on the database file directly, as another program would.
void raw_sql(const std::string& path, const std::string& sql) {
    // Callers close their install_db on the file first, so the statements meet no lock and the
    // next open has to read the changed state from disk.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Only db_error is turned into text; another exception escapes and fails the test. When nothing is
// thrown, the returned text contains no path, so a caller's search for the file name fails as it
// should.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const db_error& e) {
        return e.what();
    }
    return "<no error>";
}

// The order of the members matters: path is computed from dir, so dir must be declared, and
// therefore constructed, first. Each test gets its own fixture object and with it its own
// directory and database.
class install_db_test : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path = install_db::path_in(dir.path());
};

TEST_F(install_db_test, is_created_in_wal_mode_with_the_schema_version_and_opens_again) {
    EXPECT_NE(error_of([&] { install_db db(path, false); }).find(path), std::string::npos)
        << "a missing database is an error unless it may be created";
    {
        // The second argument permits creation. The inner scope closes this connection before the
        // file is inspected from outside.
        install_db db(path, true);
        EXPECT_TRUE(db.packages().empty());
    }
    // A separate plain connection reads what the file itself holds. WAL mode is stored in the
    // database file, so a new connection reports it without setting it; a mode that lasted only
    // for one connection would not show up here.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), install_db::schema_version);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(raw);

    // Creation is not permitted this time, so success shows that the file made above is found and
    // accepted.
    install_db again(path, false);
    install(again, package("a", "1", "/t"), {file_at("/t/x")});
    EXPECT_EQ(again.packages().size(), 1u);
}

TEST_F(install_db_test, a_newer_damaged_or_locked_database_is_an_error_that_names_the_file) {
    { install_db db(path, true); }
    // user_version is where the layer keeps its schema version, so 99 looks like a file written by
    // a much later schema. The message must give the number as well as the path.
    raw_sql(path, "PRAGMA user_version = 99");
    std::string e = error_of([&] { install_db db(path, false); });
    EXPECT_NE(e.find(path), std::string::npos) << e;
    EXPECT_NE(e.find("schema version 99"), std::string::npos) << e;

    const std::string garbage = dir / "garbage.db";
    // A SQLite file starts with a fixed header string, so 8192 bytes of x are rejected as no
    // database at all.
    scratch_dir::write(garbage, std::string(8192, 'x'));
    e = error_of([&] { install_db db(garbage, false); });
    EXPECT_NE(e.find(garbage), std::string::npos) << e;
    EXPECT_NE(e.find("damaged"), std::string::npos) << e;

    // One process holds the write lock; another that wants it gives up
    // after its wait and says why.
    const std::string shared = dir / "shared.db";
    install_db first(shared, true);
    // Both connections are opened before the lock is taken, so the error caught below comes from
    // begin_run and not from opening. The short wait keeps the test quick.
    install_db second(shared, false, 50);
    // The transaction lasts to the end of the test and, being declared after first, is ended
    // before that connection closes.
    db_transaction holding(first);
    run_record r = run_of("a", "/t");
    e = error_of([&] { second.begin_run(r, {}, {}, [](const run_record&) { return true; }); });
    EXPECT_NE(e.find(shared), std::string::npos) << e;
    EXPECT_NE(e.find("locked"), std::string::npos) << e;
}

TEST_F(install_db_test, paths_of_any_bytes_are_kept_as_they_are_and_never_read_as_sql) {
    install_db db(path, true);
    // Covers both kinds of quote, bytes that are not valid UTF-8, a statement terminator, a
    // newline, and the LIKE and GLOB wildcards.
    const std::vector<std::string> odd = {"/t/it's \"quoted\"", "/t/\xff\xfe not utf-8",
                                          "/t/x'); DROP TABLE packages; --", "/t/new\nline",
                                          "/t/%_*?"};
    std::vector<owned_path> files;
    for (const std::string& p : odd)
        files.push_back(file_at(p));
    install(db, package("a'; DELETE FROM files; --", "1", "/t"), files);
    const std::vector<package_record> all = db.packages();
    ASSERT_EQ(all.size(), 1u);
    // Had the name or a path been run as SQL, the packages table or the file rows would be gone;
    // instead the name returns whole and each path finds its single owner.
    EXPECT_EQ(all[0].name, "a'; DELETE FROM files; --");
    const std::vector<owned_path> back = db.files_of(all[0].id);
    ASSERT_EQ(back.size(), odd.size());
    for (const std::string& p : odd) {
        const std::vector<path_owner> owners = db.owners_of(p);
        ASSERT_EQ(owners.size(), 1u) << p;
        EXPECT_EQ(owners[0].file.crc, 0x12345678u);
        EXPECT_EQ(owners[0].file.mode, 0644u);
    }
    // LIKE-style characters match nothing but themselves.
    EXPECT_TRUE(db.owners_of("/t/%").empty());
}

TEST_F(install_db_test, a_new_record_replaces_the_old_and_takes_over_files_but_shares_dirs) {
    install_db db(path, true);
    // The argument is the id of the package to leave out of the question. With 0 none is left out,
    // so the answer is false while the database is empty and turns true once a is recorded; asking
    // with a's own id stays false until b arrives.
    EXPECT_FALSE(db.others_own_paths(0));
    install(db, package("a", "1", "/t"),
            {file_at("/t/d", "directory"), file_at("/t/d/one"), file_at("/t/d/two")});
    const long long a = db.package_at("a", "/t")->id;
    EXPECT_FALSE(db.others_own_paths(a));
    EXPECT_TRUE(db.others_own_paths(0));
    // b lists two paths that a already holds. The file moves to b, leaving one owner, while the
    // directory ends with both.
    install(db, package("b", "1", "/t"), {file_at("/t/d", "directory"), file_at("/t/d/two")});
    EXPECT_TRUE(db.others_own_paths(a));
    EXPECT_TRUE(db.others_own_paths(db.package_at("b", "/t")->id));
    ASSERT_EQ(db.owners_of("/t/d/two").size(), 1u);
    EXPECT_EQ(db.owners_of("/t/d/two")[0].package.name, "b");
    EXPECT_EQ(db.owners_of("/t/d").size(), 2u) << "directories are shared";
    ASSERT_EQ(db.owners_of("/t/d/one").size(), 1u) << "what b does not hold stays a's";
    EXPECT_EQ(db.owners_of("/t/d/one")[0].package.name, "a");

    // An upgrade of a: one record, the new version, only what it has now.
    install(db, package("a", "2", "/t"), {file_at("/t/d/three")});
    // The upgrade listed only /t/d/three, so a's earlier claim on /t/d/one must vanish with the
    // old version. The id is read afresh here instead of reusing the one taken before the upgrade.
    const std::vector<package_record> named = db.packages_named("a");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].version, "2");
    EXPECT_EQ(db.files_of(named[0].id).size(), 1u);
    EXPECT_TRUE(db.owners_of("/t/d/one").empty());
    // The same name in another target is another package.
    install(db, package("a", "1", "/u"), {file_at("/u/x")});
    EXPECT_EQ(db.packages_named("a").size(), 2u);
    ASSERT_TRUE(db.package_at("a", "/u"));
    EXPECT_EQ(db.package_at("a", "/u")->version, "1");
    EXPECT_FALSE(db.package_at("a", "/v"));

    // named was read before the install in /u, so named[0] is the package in /t: one file of 3
    // bytes, not mixed with its namesake.
    const auto totals = db.file_totals();
    EXPECT_EQ(totals.at(named[0].id).paths, 1);
    EXPECT_EQ(totals.at(named[0].id).bytes, 3);
}

TEST_F(install_db_test, runs_block_their_target_until_they_end_and_keep_what_they_staged) {
    install_db db(path, true);
    run_record first = run_of("a", "/t");
    ASSERT_FALSE(
        db.begin_run(first, {"/t/x", "/t/y"}, {"/s/area"}, [](const run_record&) { return true; }));
    EXPECT_EQ(first.state, run_state::started);

    // Another run at the same target sees the first; one elsewhere does not.
    run_record second = run_of("b", "/t");
    bool asked = false;
    // The callback is asked about an unfinished run at the same target, and true means it still
    // blocks. The refused run keeps id 0, so nothing was recorded for it.
    const std::optional<run_record> blocker =
        db.begin_run(second, {}, {}, [&](const run_record& r) {
            asked = true;
            return r.id == first.id;
        });
    ASSERT_TRUE(blocker);
    EXPECT_TRUE(asked);
    EXPECT_EQ(blocker->name, "a");
    EXPECT_EQ(second.id, 0);
    // The callback would say true to anything, so getting through shows that the target alone kept
    // the first run from counting.
    run_record elsewhere = run_of("b", "/u");
    EXPECT_FALSE(db.begin_run(elsewhere, {}, {}, [](const run_record&) { return true; }));

    run_path staged;
    staged.path = "/t/x";
    staged.staging = "/s/area/SP1/t/x";
    staged.staged = file_at(staged.staging);
    // Only /t/x is staged. /t/y must stay in the list with an empty staging path, which is how a
    // path not yet staged is told apart.
    db.set_run_staged(first.id, {staged});
    db.set_run_state(first.id, run_state::committing);
    std::vector<run_record> open = db.unfinished_runs();
    // The two are first and elsewhere; the refused second run is not among them.
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].state, run_state::committing);
    const std::vector<run_path> paths = db.run_paths(first.id);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].staging, "/s/area/SP1/t/x");
    EXPECT_EQ(paths[0].staged.crc, 0x12345678u);
    EXPECT_TRUE(paths[1].staging.empty());
    EXPECT_EQ(db.run_staging_areas(first.id), std::vector<std::string>{"/s/area"});

    db.finish_run(first.id, run_state::failed);
    EXPECT_TRUE(db.run_paths(first.id).empty());
    ASSERT_EQ(db.unfinished_runs().size(), 1u);
    // The callback again answers true, so this run gets in only because finishing the first one,
    // even as failed, released the target.
    run_record third = run_of("c", "/t");
    EXPECT_FALSE(db.begin_run(third, {}, {}, [](const run_record&) { return true; }));
}

TEST_F(install_db_test, paths_given_out_of_order_or_twice_keep_the_facts_given_last) {
    // The rows are written in the order of their keys, whatever the order
    // of the paths given: a path given twice still ends with its last facts.
    install_db db(path, true);
    owned_path first = file_at("/t/b");
    owned_path last = file_at("/t/b");
    last.size = 7;
    last.crc = 0xabcdefu;
    install(db, package("a", "1", "/t"),
            {file_at("/t/c"), first, file_at("/t/\xff"), file_at("/t/a"), last, file_at("/t/B")});
    const std::vector<owned_path> back = db.files_of(db.package_at("a", "/t")->id);
    std::vector<std::string> paths;
    for (const owned_path& f : back)
        paths.push_back(f.path);
    // Order is by unsigned byte value: B (0x42) comes before a (0x61), and 0xff comes last, where
    // a signed comparison would put it first. Six paths went in and five come out, with /t/b
    // holding size 7 and not 3.
    EXPECT_EQ(paths, (std::vector<std::string>{"/t/B", "/t/a", "/t/b", "/t/c", "/t/\xff"}));
    EXPECT_EQ(back[2].size, 7);
    EXPECT_EQ(back[2].crc, 0xabcdefu);

    run_record r = run_of("b", "/u");
    // /u/z is given twice but makes one row, so the run has three paths, read back as x, y, z.
    ASSERT_FALSE(db.begin_run(r, {"/u/z", "/u/y", "/u/z", "/u/x"}, {},
                              [](const run_record&) { return true; }));
    std::vector<run_path> staged(3);
    staged[0].path = "/u/z";
    staged[0].staging = "/s/old";
    staged[1].path = "/u/x";
    staged[1].staging = "/s/x";
    staged[2].path = "/u/z";
    staged[2].staging = "/s/new";
    for (run_path& p : staged)
        p.staged = file_at(p.staging);
    db.set_run_staged(r.id, staged);
    const std::vector<run_path> run = db.run_paths(r.id);
    // The later entry for /u/z wins, so /s/old is gone, and /u/y, which was never staged, stays
    // empty between its neighbours.
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0].staging, "/s/x");
    EXPECT_TRUE(run[1].staging.empty()) << run[1].path;
    EXPECT_EQ(run[2].staging, "/s/new");
}

TEST_F(install_db_test, a_removal_drops_the_package_or_keeps_what_could_not_be_removed) {
    install_db db(path, true);
    install(db, package("a", "1", "/t"), {file_at("/t/x"), file_at("/t/y")});
    install(db, package("b", "1", "/t"), {file_at("/t/z")});
    const long long a = db.package_at("a", "/t")->id;
    run_record r = run_of("a", "/t");
    ASSERT_FALSE(db.begin_run(r, {}, {}, [](const run_record&) { return true; }));
    const std::vector<std::string> kept = {"/t/y"};
    // With a list of kept paths the package record survives under the same id, marked incomplete
    // and reduced to those paths. The failed state still ends the run, or the next begin_run at
    // this target would be blocked.
    db.record_removal(r.id, a, &kept, run_state::failed);
    ASSERT_TRUE(db.package_at("a", "/t"));
    EXPECT_FALSE(db.package_at("a", "/t")->complete);
    ASSERT_EQ(db.files_of(a).size(), 1u);
    EXPECT_EQ(db.files_of(a)[0].path, "/t/y");

    run_record again = run_of("a", "/t");
    ASSERT_FALSE(db.begin_run(again, {}, {}, [](const run_record&) { return true; }));
    // A null list means nothing was kept, so the record and its remaining path go together.
    db.record_removal(again.id, a, nullptr, run_state::done);
    EXPECT_FALSE(db.package_at("a", "/t"));
    EXPECT_TRUE(db.owners_of("/t/y").empty());
    EXPECT_EQ(db.owners_of("/t/z").size(), 1u) << "another package is left alone";
    EXPECT_TRUE(db.unfinished_runs().empty());
}

TEST_F(install_db_test, digests_of_files_are_the_standard_values) {
    const std::string f = dir / "f";
    scratch_dir::write(f, "abc");
    std::string hex, why;
    ASSERT_TRUE(sha256_of_file(f, hex, why)) << why;
    // The published SHA-256 example for "abc"; the CRC-32 below is likewise the usual check value
    // for the digits 1 to 9.
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    scratch_dir::write(f, "123456789", 0640);
    uint32_t crc = 0;
    ASSERT_TRUE(crc32_of_file(f, crc));
    EXPECT_EQ(crc, 0xcbf43926u);
    owned_path facts;
    ASSERT_TRUE(read_path_facts(f, true, facts));
    EXPECT_EQ(facts.type, "file");
    EXPECT_EQ(facts.size, 9);
    EXPECT_EQ(facts.mode, 0640u);
    EXPECT_TRUE(facts.has_crc);
    EXPECT_EQ(facts.crc, 0xcbf43926u);
    // facts still holds the file's values from the call above, so this also checks that has_crc is
    // cleared for a directory and not left over.
    ASSERT_TRUE(read_path_facts(dir.path(), true, facts));
    EXPECT_EQ(facts.type, "directory");
    EXPECT_FALSE(facts.has_crc);
    EXPECT_FALSE(read_path_facts(dir / "missing", false, facts));
    EXPECT_FALSE(sha256_of_file(dir / "missing", hex, why));
    EXPECT_NE(why.find(dir / "missing"), std::string::npos) << why;
}

}  // namespace

TEST_F(install_db_test, a_run_that_an_earlier_schema_left_unfinished_is_read_staged_and_ended) {
    // The database as the first schema left it: a run's paths as rows.
    {
        install_db db(path, true);
        run_record r = run_of("a", "/t");
        ASSERT_FALSE(db.begin_run(r, {}, {}, [](const run_record&) { return true; }));
        // The SQL below names run 1 outright, so the id has to be exactly that.
        ASSERT_EQ(r.id, 1);
    }
    raw_sql(path,
            "DROP TABLE run_path_lists; PRAGMA user_version = 1;"
            "INSERT INTO run_paths (run_id, path) VALUES (1, CAST('/t/y' AS BLOB));"
            "INSERT INTO run_paths (run_id, path, staging, type, size, mode, uid, gid, mtime, "
            "crc32) VALUES (1, CAST('/t/x' AS BLOB), CAST('/s/x' AS BLOB), 'file', 3, 420, 0, 0, "
            "1700000000, 305419896)");

    install_db db(path, false);
    std::vector<run_path> paths = db.run_paths(1);
    // The rows went in as y, then x, and come back sorted by path. Decimal 305419896 is
    // 0x12345678, the checksum expected here, and mode 420 is 0644.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, "/t/x");
    EXPECT_EQ(paths[0].staging, "/s/x");
    EXPECT_EQ(paths[0].staged.path, "/s/x");
    EXPECT_EQ(paths[0].staged.crc, 0x12345678u);
    EXPECT_TRUE(paths[1].staging.empty());

    // Staging the other path keeps the first one's facts.
    run_path y;
    y.path = "/t/y";
    y.staging = "/s/y";
    y.staged = file_at(y.staging, "link");
    // Only /t/y is passed, so the facts of /t/x have to be carried over from its old row. As a
    // link, y must come back without a checksum although file_at filled in the crc field.
    db.set_run_staged(1, {y});
    paths = db.run_paths(1);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].staging, "/s/x");
    EXPECT_TRUE(paths[0].staged.has_crc);
    EXPECT_EQ(paths[1].staging, "/s/y");
    EXPECT_EQ(paths[1].staged.type, "link");
    EXPECT_FALSE(paths[1].staged.has_crc);

    db.finish_run(1, run_state::failed);
    // Finishing must clear the paths wherever they are held, so that none of the old rows reappear
    // for an ended run.
    EXPECT_TRUE(db.run_paths(1).empty());
}

TEST_F(install_db_test, a_damaged_list_of_a_runs_paths_is_an_error_that_says_so) {
    {
        install_db db(path, true);
        run_record r = run_of("a", "/t");
        ASSERT_FALSE(db.begin_run(r, {"/t/x"}, {}, [](const run_record&) { return true; }));
    }
    // Overwrites the stored list with two bytes. The second is read as a count of 5 with 0 bytes
    // left after it, which are the numbers the expected message gives.
    raw_sql(path, "UPDATE run_path_lists SET paths = x'0105' WHERE run_id = 1");
    // Opening succeeds, since the damage lies in one run's list and not in the database file; the
    // error comes only when that list is read.
    install_db db(path, false);
    const std::string e = error_of([&] { db.run_paths(1); });
    EXPECT_NE(e.find(path), std::string::npos) << e;
    EXPECT_NE(e.find("damaged (the paths of run 1 cannot be read: it counts 5 paths in 0 bytes)"),
              std::string::npos)
        << e;
}
