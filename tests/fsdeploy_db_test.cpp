// fsdeploy with its package database, as a user meets it: what an install
// records and the queries show, installing what is installed already,
// upgrades, conflicts with other packages and with files of no package,
// removal by name, and a database that cannot be used.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// Counts occurrences by restarting the search one character after each hit, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs SQL on a database file, as another program would.
bool raw_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // The && keeps the SQL from running on a database that did not open. The handle is closed in
    // either case, because sqlite3_open can hand one back even when it fails, and sqlite3_close
    // accepts null.
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The lines of `text` but those that name a directory of the package
// (whether a package holds its directories as objects of their own is the
// packer's affair).
std::string without_dirs(const std::string& text, const std::string& target) {
    std::string out;
    // Takes one line per newline found, so a last line without a newline is dropped. Whole lines
    // are compared: for target /t, the line "/t/d" goes while "/t/d/b" stays.
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = text.substr(from, end - from);
        if (line != target + "/d")
            out += line + "\n";
    }
    return out;
}

bool has(const fsdeploy_result& r, const std::string& what) {
    return r.output.find(what) != std::string::npos;
}

// Version 1 of "app" has a, d/b and d/c; version 2 drops d/c, changes a
// and adds d/e.  "other" holds d/b too.
class fsdeploy_db : public ::testing::Test {
  protected:
    // Runs before each test, so each starts with three fresh package files, an empty working
    // directory and nothing installed. If a pack fails, its ASSERT leaves just that call of pack,
    // but googletest then skips the test body.
    void SetUp() override {
        work = dir / "work";
        scratch_dir::make_dir(work);
        pack("app", "1", {{"a", "one\n"}, {"d/b", "bee\n"}, {"d/c", "sea\n"}}, app1);
        pack("app", "2", {{"a", "one, two\n"}, {"d/b", "bee\n"}, {"d/e", "e\n"}}, app2);
        pack("other", "1", {{"d/b", "other bee\n"}, {"o", "o\n"}}, other);
    }

    // Hands the package's path back through `out` because ASSERT_EQ can be used only in a function
    // that returns void.
    void pack(const std::string& name, const std::string& version,
              const std::vector<std::pair<std::string, std::string>>& files, std::string& out) {
        // Name and version together keep the sources of app 1 and app 2 apart, so a file of one
        // version cannot slip into the other. Pairs that join to the same text, such as "app1"
        // with "1" and "app" with "11", would share a directory.
        const std::string src = dir / ("src-" + name + version);
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/d");
        for (const auto& [path, content] : files)
            scratch_dir::write(src + "/" + path, content);
        out = dir / (name + version + ".fsp");
        const fsdeploy_result r =
            run_fsdeploy("pack --name " + name + " --version " + version + " " + out + " " + src);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Ends in a space so that callers can append their arguments directly.
    std::string db_options() const { return "--working-dir " + work + " "; }
    fsdeploy_result install(const std::string& options, const std::string& package,
                            const std::string& target) const {
        // The / binds tighter than +, so the staging path is complete before it is joined to the
        // command line.
        return run_fsdeploy("install " + db_options() + "--staging-dir " + dir / "service" + " " +
                            options + " " + package + " " + target);
    }
    // Serves any command that needs the working directory but no staging directory, which includes
    // "remove", so a call may change the target and the database.
    fsdeploy_result query(const std::string& command, const std::string& args) const {
        return run_fsdeploy(command + " " + db_options() + args);
    }

    // Must stay declared before `target`, whose initializer uses it: members are initialized in
    // the order of their declaration.
    scratch_dir dir;
    std::string work, app1, app2, other;
    // SetUp names this directory but does not create it, so the first install into it has to.
    std::string target = dir / "t";
};

TEST_F(fsdeploy_db, an_install_is_recorded_and_shown_by_list_info_files_and_owner) {
    ASSERT_EQ(install("", app1, target).status, 0);
    EXPECT_TRUE(scratch_dir::present(work + "/packages.db"));

    const fsdeploy_result list = query("list", "");
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_TRUE(has(list, "app") && has(list, target)) << list.output;
    // With one installation on record the name alone selects it. The 12 bytes expected below are
    // three files of four bytes each: "one\n", "bee\n" and "sea\n".
    const fsdeploy_result info = query("info", "app");
    EXPECT_EQ(info.status, 0) << info.output;
    // The newline in the expected text matters: without it a version such as 10 would match as
    // well.
    EXPECT_TRUE(has(info, "version:      1\n")) << info.output;
    // The three files (and the directory d, when the packer made it an
    // object).
    EXPECT_TRUE(has(info, "paths:        3 (12 bytes)") || has(info, "paths:        4 (12 bytes)"))
        << info.output;
    EXPECT_TRUE(has(info, "package file: " + app1)) << info.output;
    EXPECT_TRUE(has(info, "sha256:       ")) << info.output;
    // Compared as a whole, not searched, so an extra path, a missing one or another order fails.
    const fsdeploy_result files = query("files", "app");
    EXPECT_EQ(without_dirs(files.output, target),
              target + "/a\n" + target + "/d/b\n" + target + "/d/c\n");
    const fsdeploy_result detailed = query("files", "-v app " + target);
    EXPECT_TRUE(has(detailed, "file  0644") || has(detailed, "file       0644")) << detailed.output;
    EXPECT_TRUE(has(detailed, "  4  ")) << detailed.output;  // the size of d/b
    // The CRC-32 of the content installed, as a direct install checked it.
    EXPECT_TRUE(has(detailed, "06289fa3  " + target + "/d/b\n")) << detailed.output;
    // Both checksums depend on the contents given to pack in SetUp; changing "one\n" or "bee\n"
    // there means changing them here.
    EXPECT_TRUE(has(detailed, "f817a89f  " + target + "/a\n")) << detailed.output;

    // owner takes relative paths, and says which paths no package owns.
    const fsdeploy_result owner =
        run_shell("cd " + target + " && " + fsdeploy_binary() + " owner " + db_options() + "d/b " +
                  target + "/nothing 2>&1");
    // One unowned path is enough for status 3, although d/b was found and is still reported. The
    // command goes through a shell because "d/b" has meaning only from inside the target, and 2>&1
    // adds the error stream to the output searched here.
    EXPECT_EQ(owner.status, 3) << owner.output;
    EXPECT_TRUE(has(owner, target + "/d/b: app 1 (in " + target + ")")) << owner.output;
    EXPECT_TRUE(has(owner, target + "/nothing belongs to no package")) << owner.output;

    // A package file: what it would install, and where its name is now.
    const fsdeploy_result would = query("info", "-v " + app2);
    // app2 has not been installed. The name stored in the package file leads to the record of
    // version 1, so one answer shows version 2 as the file's and version 1 as the installed one.
    EXPECT_EQ(would.status, 0) << would.output;
    EXPECT_TRUE(has(would, "version:      2\n")) << would.output;
    EXPECT_TRUE(has(would, "installed:    1 in " + target)) << would.output;
    // d/e exists in version 2 alone, which proves that the listing comes from the package file and
    // not from the record.
    EXPECT_TRUE(has(would, "  d/e\n")) << would.output;

    // Nothing of another name, and no database at all, are answers too.
    EXPECT_EQ(query("info", "nosuch").status, 3);
    EXPECT_EQ(query("files", "nosuch").status, 3);
    // Bypasses query, which would add the fixture's own working directory. Nothing creates "fresh"
    // beforehand, and the last check below shows that asking for a list does not create a database
    // there.
    const fsdeploy_result empty = run_fsdeploy("list --working-dir " + dir / "fresh");
    EXPECT_EQ(empty.status, 0) << empty.output;
    EXPECT_TRUE(has(empty, "no packages are installed")) << empty.output;
    EXPECT_FALSE(scratch_dir::present(dir / "fresh/packages.db"));
}

TEST_F(fsdeploy_db, the_installed_version_is_installed_again_only_with_reinstall) {
    // Each mode gets its own target, "td" or "tx", but both share one database. On the second pass
    // app is therefore already recorded in the first target.
    for (const char* mode : {"", "--transactional"}) {
        SCOPED_TRACE(mode);
        const std::string t = dir / (std::string("t") + (*mode ? "x" : "d"));
        ASSERT_EQ(install(mode, app1, t).status, 0);
        // The edit serves as a marker: an install that rewrote the files would wipe it out.
        scratch_dir::write(t + "/a", "changed by hand\n");
        const fsdeploy_result again = install(mode, app1, t);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_TRUE(has(again, "app 1 is already installed in " + t)) << again.output;
        EXPECT_TRUE(has(again, "--reinstall")) << again.output;
        EXPECT_EQ(scratch_dir::read(t + "/a"), "changed by hand\n") << "nothing was changed";

        const fsdeploy_result re = install(std::string(mode) + " --reinstall", app1, t);
        EXPECT_EQ(re.status, 0) << re.output;
        EXPECT_TRUE(has(re, "reinstalling app 1")) << re.output;
        EXPECT_EQ(scratch_dir::read(t + "/a"), "one\n");
        // Reinstalling must replace the record, not add a second one. The space after the path
        // keeps a longer path that merely begins with `t` from being counted.
        EXPECT_EQ(count(query("list", "").output, t + " "), 1u);

        // A file that went missing is put back without --reinstall.
        ::unlink((t + "/d/b").c_str());
        // The same command that left a hand-edited file alone above now does work, because a path
        // is absent and not merely different.
        const fsdeploy_result missing = install(mode, app1, t);
        EXPECT_EQ(missing.status, 0) << missing.output;
        EXPECT_TRUE(has(missing, "1 path of app 1 went missing in " + t)) << missing.output;
        EXPECT_EQ(scratch_dir::read(t + "/d/b"), "bee\n");
    }
}

TEST_F(fsdeploy_db, an_upgrade_removes_what_the_new_version_no_longer_has) {
    for (const char* mode : {"", "--transactional"}) {
        SCOPED_TRACE(mode);
        const std::string t = dir / (std::string("u") + (*mode ? "x" : "d"));
        ASSERT_EQ(install(mode, app1, t).status, 0);
        // There is no separate upgrade command: installing another version into a target that
        // already records app replaces it.
        const fsdeploy_result up = install(mode, app2, t);
        ASSERT_EQ(up.status, 0) << up.output;
        EXPECT_TRUE(has(up, "replacing app 1 by 2 in " + t)) << up.output;
        // The one file is d/c. a and d/b are in both versions, and d/e is new in 2.
        EXPECT_TRUE(has(up, "removed 1 file that 1 had and 2 has not")) << up.output;
        EXPECT_FALSE(scratch_dir::present(t + "/d/c"));
        EXPECT_EQ(scratch_dir::read(t + "/a"), "one, two\n");
        EXPECT_EQ(scratch_dir::read(t + "/d/e"), "e\n");
        // The target is named here and in the next query because on the second pass app is
        // installed in two places.
        EXPECT_EQ(without_dirs(query("files", "app " + t).output, t),
                  t + "/a\n" + t + "/d/b\n" + t + "/d/e\n");
        EXPECT_TRUE(has(query("info", "app " + t), "version:      2\n"));

        // And back again.
        const fsdeploy_result down = install(mode, app1, t);
        // An older version is accepted without a special option, and the same rule applies in
        // reverse: d/e goes because version 1 lacks it, and d/c returns.
        ASSERT_EQ(down.status, 0) << down.output;
        EXPECT_FALSE(scratch_dir::present(t + "/d/e"));
        EXPECT_EQ(scratch_dir::read(t + "/d/c"), "sea\n");
    }
}

TEST_F(fsdeploy_db, paths_of_other_packages_and_of_none_are_refused_unless_asked_for) {
    ASSERT_EQ(install("", app1, target).status, 0);

    // Another package's file: refused before anything changes, both named.
    const fsdeploy_result refused = install("", other, target);
    // Only d/b collides, hence "1 path". The file o is free, so its absence below shows that the
    // whole package was held back, not just the colliding file.
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(has(refused, "other 1 would overwrite 1 path that is not its own"))
        << refused.output;
    EXPECT_TRUE(has(refused, target + "/d/b: owned by app 1")) << refused.output;
    EXPECT_TRUE(has(refused, "--force")) << refused.output;
    EXPECT_EQ(scratch_dir::read(target + "/d/b"), "bee\n");
    EXPECT_FALSE(scratch_dir::present(target + "/o"));
    EXPECT_EQ(query("info", "other").status, 3);

    // A file of no package: refused, then overwritten when asked.
    const std::string t2 = dir / "t2";
    // Prepares by hand a target that no record mentions, with a file at a path app 1 wants to
    // install.
    scratch_dir::make_dir(t2);
    scratch_dir::make_dir(t2 + "/d");
    scratch_dir::write(t2 + "/d/c", "mine\n");
    const fsdeploy_result unowned = install("--transactional", app1, t2);
    EXPECT_EQ(unowned.status, 3) << unowned.output;
    EXPECT_TRUE(has(unowned, t2 + "/d/c: exists and belongs to no package")) << unowned.output;
    EXPECT_TRUE(has(unowned, "--replace-files")) << unowned.output;
    EXPECT_EQ(scratch_dir::read(t2 + "/d/c"), "mine\n");
    // a collided with nothing, so its absence shows that the refusal came before any file was put
    // in place.
    EXPECT_FALSE(scratch_dir::present(t2 + "/a"));
    const fsdeploy_result replaced = install("--transactional --replace-files", app1, t2);
    EXPECT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_EQ(scratch_dir::read(t2 + "/d/c"), "sea\n");
    // Below a directory that is not there nothing is, but a file beside it
    // still counts.
    const std::string t3 = dir / "t3";
    scratch_dir::make_dir(t3);
    scratch_dir::write(t3 + "/a", "mine\n");
    const fsdeploy_result beside = install("", app1, t3);
    EXPECT_EQ(beside.status, 3) << beside.output;
    // Of a, d/b and d/c only a exists in t3, which gives the count of one.
    EXPECT_TRUE(has(beside, "would overwrite 1 path that is not its own")) << beside.output;
    EXPECT_TRUE(has(beside, t3 + "/a: exists and belongs to no package")) << beside.output;
    // --replace-files does not reach the files of other packages.
    EXPECT_EQ(install("--replace-files", other, target).status, 3);

    // --force takes the path over: it is other's now, and removing app
    // leaves it.
    const fsdeploy_result forced = install("--force", other, target);
    EXPECT_EQ(forced.status, 0) << forced.output;
    EXPECT_EQ(scratch_dir::read(target + "/d/b"), "other bee\n");
    EXPECT_TRUE(has(query("owner", target + "/d/b"), "other 1")) << query("owner", target).output;
    // The target has to be given: app was also installed in t2 above, so the name alone would be
    // ambiguous.
    const fsdeploy_result removed = query("remove", "app " + target);
    EXPECT_EQ(removed.status, 0) << removed.output;
    // d/b left app's record when other took it over, so removing app deletes just a and d/c.
    EXPECT_TRUE(scratch_dir::present(target + "/d/b"));
    EXPECT_FALSE(scratch_dir::present(target + "/a"));
    EXPECT_FALSE(scratch_dir::present(target + "/d/c"));
}

TEST_F(fsdeploy_db, remove_by_name_deletes_what_the_record_owns_and_only_that) {
    ASSERT_EQ(install("", app1, target).status, 0);
    // Together with the unlink below this leaves a untouched, d/b edited, d/c missing and d/mine
    // unknown to the record. Removal then deletes a and d/b, two of three files, with one not
    // there.
    scratch_dir::write(target + "/d/b", "edited since\n");
    scratch_dir::write(target + "/d/mine", "not the package's\n");
    ::unlink((target + "/d/c").c_str());
    const fsdeploy_result r = query("remove", "app");
    EXPECT_EQ(r.status, 0) << r.output;
    // d stays: it holds a file of no package.
    EXPECT_TRUE(has(r, "removed 2 of 3 files from " + target + " (1 was not there)") ||
                (has(r, "removed 2 of 4 files from " + target + " (1 was not there)") &&
                 has(r, "kept " + target + "/d: it holds files the package does not own")))
        << r.output;
    // The changed file is d/b. An edit is reported but does not save the file from removal.
    EXPECT_TRUE(has(r, "1 of them had changed since installation")) << r.output;
    EXPECT_FALSE(scratch_dir::present(target + "/a"));
    EXPECT_FALSE(scratch_dir::present(target + "/d/b"));
    EXPECT_EQ(scratch_dir::read(target + "/d/mine"), "not the package's\n");
    EXPECT_TRUE(scratch_dir::present(target));

    // Not installed (any more): said, status 3, nothing touched.
    const fsdeploy_result again = query("remove", "app");
    EXPECT_EQ(again.status, 3) << again.output;
    EXPECT_TRUE(has(again, "app is not installed")) << again.output;
    EXPECT_EQ(scratch_dir::read(target + "/d/mine"), "not the package's\n");

    // In two places the target must be named; the package file form uses
    // the record too.
    const std::string t2 = dir / "t2";
    // d/mine is still in the target, but app has no such path, so it does not count as a conflict.
    ASSERT_EQ(install("", app1, target).status, 0);
    ASSERT_EQ(install("", app1, t2).status, 0);
    // Status 2 tells an ambiguous request from the status 3 of a package that is not installed.
    EXPECT_EQ(query("remove", "app").status, 2);
    // The file given is version 2 while t2 holds version 1. The package file supplies the name,
    // and the record supplies the paths: d/c is deleted though app2 does not contain it.
    const fsdeploy_result by_file = query("remove", app2 + " " + t2);
    EXPECT_EQ(by_file.status, 0) << by_file.output;
    EXPECT_TRUE(has(by_file, "removed 3 of 3 files from " + t2) ||
                has(by_file, "removed 4 of 4 files from " + t2))
        << by_file.output;
    EXPECT_FALSE(scratch_dir::present(t2 + "/d/c")) << "the record's file, not the package's";
    // With t2 gone app is in one place again, so the name is enough.
    EXPECT_EQ(query("remove", "-q app").status, 0);
    // With -q an empty list prints nothing at all, not the "no packages are installed" message.
    EXPECT_EQ(query("list", "-q").output, "");
}

TEST_F(fsdeploy_db, a_database_that_cannot_be_used_is_named_and_nothing_is_installed) {
    ASSERT_EQ(install("", app1, target).status, 0);
    // One way to spoil the database: `what` labels the trace and the target directory, `make` does
    // the damage to the file at the given path, and `says` is text the error must contain.
    struct broken {
        const char* what;
        // A std::function and not a plain function pointer, since one of the lambdas captures the
        // fixture.
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const std::string db = work + "/packages.db";
    const broken cases[] = {
        {"damaged",
         [](const std::string& path) {
             ::unlink((path + "-wal").c_str());
             ::unlink((path + "-shm").c_str());
             // The -wal and -shm companions are gone by now, so SQLite has just this file to read.
             // A run of z lacks the header that a SQLite database begins with.
             scratch_dir::write(path, std::string(4096, 'z'));
         },
         "is damaged"},
        {"newer",
         [&](const std::string& path) {
             // The wildcard clears the file damaged by the previous case along with any
             // companions. The install that follows then builds a sound database, into a target of
             // its own.
             run_shell("rm -f " + path + "*");
             ASSERT_EQ(install("", app1, target + "-n").status, 0);
             // user_version is a number in the file header that SQLite leaves to the application.
             // Setting it alters no table, so the version alone can cause the refusal.
             ASSERT_TRUE(raw_sql(path, "PRAGMA user_version = 7"));
         },
         "has schema version 7"},
    };
    // The cases run in order on the same path, so each `make` has to cope with what the one before
    // left behind.
    for (const broken& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(db);
        const std::string t = dir / (std::string("b-") + c.what);
        const fsdeploy_result r = install("", app1, t);
        EXPECT_EQ(r.status, 3) << r.output;
        // The message must give both the database's path and the reason, so that a user knows
        // which file to look at.
        EXPECT_TRUE(has(r, db) && has(r, c.says)) << r.output;
        EXPECT_FALSE(scratch_dir::present(t + "/a"));
        // Reading is refused too, unlike with a database that does not exist, where list succeeds
        // with status 0.
        const fsdeploy_result list = query("list", "");
        EXPECT_EQ(list.status, 3) << list.output;
        EXPECT_TRUE(has(list, db)) << list.output;
    }
}

// The new commands and options are told alike by --help, the manual page
// and the README.
TEST_F(fsdeploy_db, help_manual_and_readme_tell_the_same_commands_and_options) {
    // A file that cannot be opened yields an empty string, so a wrong path shows up as failed
    // searches below.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // FSD_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
    // concatenation.
    const std::string manual = read(FSD_SOURCE_DIR "/cli/fsdeploy/fsdeploy.1");
    const std::string readme = read(FSD_SOURCE_DIR "/README.md");
    const std::string help = run_fsdeploy("--help").output;
    for (const char* command : {"list", "info", "files", "owner", "recover"}) {
        EXPECT_TRUE(help.find(std::string("fsdeploy ") + command) != std::string::npos) << command;
        // The manual is searched as troff source, so the command has to follow the bold macro .B
        // directly.
        EXPECT_TRUE(manual.find(std::string(".B fsdeploy ") + command) != std::string::npos)
            << command;
        EXPECT_TRUE(readme.find(std::string("fsdeploy ") + command) != std::string::npos)
            << command;
    }
    const std::string install_help = run_fsdeploy("install --help").output;
    for (const char* option : {"reinstall", "replace-files", "force"}) {
        EXPECT_TRUE(install_help.find(std::string("--") + option) != std::string::npos) << option;
        // Builds the option as the manual's source spells it, with each hyphen escaped:
        // replace-files becomes \-\-replace\-files. The help and the README are searched for the
        // plain form.
        std::string troff = "\\-\\-";
        for (const char* c = option; *c != '\0'; ++c)
            troff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_TRUE(manual.find(troff) != std::string::npos) << troff;
        EXPECT_TRUE(readme.find(std::string("--") + option) != std::string::npos) << option;
    }
    EXPECT_TRUE(manual.find("packages.db") != std::string::npos);
    EXPECT_TRUE(readme.find("packages.db") != std::string::npos);
}

}  // namespace
