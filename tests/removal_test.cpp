// Removal of files, directories, trees and patterns in every phase, locked
// destinations moved aside, the end-of-run cleanup, and the shared checks
// on the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "objects/file_system_object.h"
#include "tests/support/service_sandbox.h"

namespace {

using strings = std::vector<std::string>;

// The members are public because the setup functions in the tests' tables reach them through a
// plain removal_test&, which protected access would not allow from a derived test class. Each test
// gets its own sandbox.
class removal_test : public ::testing::Test {
  public:
    // The object is tied to the sandbox's package, which is where log() reads the messages that
    // the tests count.
    std::unique_ptr<file_system_object> object(const std::string& relative) {
        auto o = std::make_unique<file_system_object>(sandbox.path(relative));
        o->set_package(&sandbox.package());
        return o;
    }
    // Messages add up over all objects of one test, so the counts checked later cover everything
    // the test has done so far.
    spmessage& log() { return sandbox.package().get_messages(); }
    void write(const std::string& relative, const std::string& content = "x") {
        service_sandbox::write(sandbox.path(relative), content);
    }
    bool exists(const std::string& relative) {
        return service_sandbox::exists(sandbox.path(relative));
    }
    service_sandbox sandbox;
};

TEST_F(removal_test, execute_removes_files_links_and_empty_directories) {
    struct row {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the fixture
        // is passed in as an argument.
        void (*make)(removal_test&);
        const char* destination;
        int descend;
        int rc;
        strings left;  // what stays below "d"
    };
    // Without descending, a directory with content is refused with RC_NOT_REMOVED and left whole.
    // With descending, "d/t" loses its content but stays itself, and the result is RC_OK.
    const row rows[] = {
        {"missing", [](removal_test&) {}, "d/none", 0, RC_OK, {}},
        {"file",
         [](removal_test& t) { t.write("d/keep"), t.write("d/f"); },
         "d/f",
         0,
         RC_OK,
         {"keep"}},
        {"dangling link",
         [](removal_test& t) {
             // The extra file keeps "d" from becoming empty; otherwise the removal would go on to
             // delete "d" as an empty parent.
             t.write("d/keep");
             ::symlink("/nonexistent/target", t.sandbox.path("d/l").mbcs_str());
         },
         "d/l",
         0,
         RC_OK,
         {"keep"}},
        {"empty directory",
         [](removal_test& t) {
             t.write("d/keep");
             file(t.sandbox.path("d/e")).mk_dir();
         },
         "d/e",
         0,
         RC_OK,
         {"keep"}},
        {"directory that is not empty",
         [](removal_test& t) { t.write("d/full/f"); },
         "d/full",
         0,
         RC_NOT_REMOVED,
         {"full", "full/f"}},
        {"tree",
         [](removal_test& t) { t.write("d/t/a/b"), t.write("d/t/c"); },
         "d/t",
         1,
         RC_OK,
         {"t"}},
        {"pattern",
         [](removal_test& t) { t.write("d/a.log"), t.write("d/b.log"), t.write("d/c.txt"); },
         "d/*.log",
         0,
         RC_OK,
         {"c.txt"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.make(*this);
        auto o = object(r.destination);
        o->set_descend_dirs(r.descend);
        EXPECT_EQ(o->remove(PHASE_EXECUTE), r.rc);
        EXPECT_EQ(service_sandbox::tree(sandbox.path("d")), r.left);
        // The rows share one sandbox, so "d" is cleared after each; a leftover "keep" would show
        // up in the next row's tree.
        file(sandbox.path("d")).remove(1);
    }
    // One message for the whole table: only the directory that is not empty reports 168. That it
    // is also the last entry shows that the tree and pattern rows after it logged nothing.
    EXPECT_EQ(log().count_of(168), 1);
    EXPECT_EQ(log().entries().back().args[0], sandbox.path("d/full").to_mbcs());
}

TEST_F(removal_test, a_link_to_a_directory_goes_and_its_target_stays) {
    write("target/inside");
    file(sandbox.path("d")).mk_dir();
    ::symlink(sandbox.path("target").mbcs_str(), sandbox.path("d/link").mbcs_str());
    auto o = object("d/link");
    // Descending is switched on to show that even then the link itself is deleted and not followed
    // into its target.
    o->set_descend_dirs(1);
    EXPECT_EQ(o->remove(PHASE_EXECUTE), RC_OK);
    EXPECT_FALSE(exists("d/link"));
    EXPECT_TRUE(exists("target/inside"));
}

TEST_F(removal_test, empty_parents_go_up_to_the_first_that_is_not_empty) {
    // "top/other" is what stops the climb: once f is gone, c, b and a are each empty and go in
    // turn, but "top" still holds a file.
    write("top/other");
    write("top/a/b/c/f");
    auto o = object("top/a/b/c/f");
    EXPECT_EQ(o->remove(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(service_sandbox::tree(sandbox.path("top")), strings{"other"});

    write("top/a/b/f");
    auto kept = object("top/a/b/f");
    // With the option off only the file goes, so "a" and "a/b" stay although "b" is now empty. The
    // first half of the test shows that the option is on by default.
    kept->set_remove_empty_dirs(0);
    EXPECT_EQ(kept->remove(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(service_sandbox::tree(sandbox.path("top")), (strings{"a", "a/b", "other"}));
}

TEST_F(removal_test, a_failed_delete_reports_message_111) {
    write("d/f");
    fault_env faults;
    faults.fail_calls_of("unlink", EPERM);
    {
        // The failing calls apply only inside this block, so the checks after it see the real file
        // system.
        scoped_env use(&faults);
        EXPECT_EQ(object("d/f")->remove(PHASE_EXECUTE), RC_FAILED);
    }
    ASSERT_EQ(log().count_of(111), 1);
    // The arguments are the path and the error number as text; EPERM is 1.
    EXPECT_EQ(log().entries()[0].args, (strings{sandbox.path("d/f").to_mbcs(), "1"}));
    EXPECT_TRUE(exists("d/f"));
}

TEST_F(removal_test, a_destination_that_cannot_be_looked_at_is_not_taken_for_gone) {
    write("d/f");
    fault_env faults;
    // An lstat that fails with EIO says nothing about whether the file exists. Treating it as
    // missing would return RC_OK, as the "missing" row of the first test does.
    faults.fail_calls_of("lstat", EIO);
    {
        scoped_env use(&faults);
        EXPECT_EQ(object("d/f")->remove(PHASE_EXECUTE), RC_FAILED);
    }
    EXPECT_EQ(log().count_of(111), 1);
    EXPECT_TRUE(exists("d/f"));
}

TEST_F(removal_test, locked_files_are_refused_directly_and_moved_aside_in_commit) {
    write("d/keep");
    write("d/busy", "old");
    // The lock is held until the test ends, so the file is locked during both the direct removal
    // and the commit.
    held_lock lock(sandbox.path("d/busy"));
    ASSERT_TRUE(lock.ok());

    auto o = object("d/busy");
    o->set_rename_if_locked(1);
    // The rename option does not help in the execute phase: the removal fails with message 310 and
    // the content is untouched.
    EXPECT_EQ(o->remove(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(log().count_of(310), 1);
    EXPECT_EQ(service_sandbox::read(sandbox.path("d/busy")), "old");

    // The commit moves the locked file to a "BK..." name in its own directory, so the destination
    // name is free while the content lives on. The object remembers that path, so the end phase
    // must run on the same object.
    EXPECT_EQ(o->remove(PHASE_COMMIT), RC_OK);
    EXPECT_FALSE(exists("d/busy"));
    const pathname backup = o->get_locked_backup();
    EXPECT_EQ(backup.get_parent(), sandbox.path("d"));
    EXPECT_EQ(backup.get_file().to_mbcs().rfind("BK", 0), 0u);
    EXPECT_EQ(service_sandbox::read(backup), "old");

    // The end of the run drops what was moved aside.
    EXPECT_EQ(o->remove(PHASE_COMMIT_END), RC_OK);
    EXPECT_EQ(service_sandbox::names(sandbox.path("d")), strings{"keep"});
}

TEST_F(removal_test, a_locked_file_that_cannot_be_moved_stays) {
    write("d/busy", "old");
    held_lock lock(sandbox.path("d/busy"));
    ASSERT_TRUE(lock.ok());
    fault_env faults;
    // With rename failing as well, the locked file cannot be put aside, and the commit must fail
    // with message 112.
    faults.fail_calls_of("rename", EBUSY);
    auto o = object("d/busy");
    {
        scoped_env use(&faults);
        EXPECT_EQ(o->remove(PHASE_COMMIT), RC_FAILED);
    }
    EXPECT_EQ(log().count_of(112), 1);
    // An empty backup path records that nothing was moved.
    EXPECT_TRUE(o->get_locked_backup().is_empty());
    // Neither the file nor a stray placeholder name is left changed.
    EXPECT_EQ(service_sandbox::names(sandbox.path("d")), strings{"busy"});
}

TEST_F(removal_test, commit_removes_an_unlocked_destination) {
    write("d/f");
    write("d/g");
    EXPECT_EQ(object("d/f")->remove(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(object("d/g")->remove(PHASE_AFTER_REBOOT), RC_OK);
    // "d" outlives the first removal because "g" is still in it, and goes with the second as an
    // empty parent.
    EXPECT_FALSE(exists("d"));
}

TEST_F(removal_test, prepare_drops_staging_data_left_by_an_earlier_staging) {
    auto fresh = object("d/f");
    // An object that was never staged has nothing to drop, and that counts as success.
    EXPECT_EQ(fresh->remove(PHASE_PREPARE), RC_OK);
    EXPECT_TRUE(sandbox.control_lines().empty());

    auto staged = object("d/f");
    ASSERT_EQ(staged->prepare(), 1);
    // prepare() has set the service path and added one control line; the test writes the staged
    // content itself, so that there is a file to drop.
    service_sandbox::write(staged->get_service_path(), "staged");
    ASSERT_EQ(sandbox.control_lines().size(), 1u);
    EXPECT_EQ(staged->remove(PHASE_PREPARE), RC_OK);
    // All three traces must go together: the path in the object, its control line and the data in
    // the service area.
    EXPECT_TRUE(staged->get_service_path().is_empty());
    EXPECT_TRUE(sandbox.control_lines().empty());
    EXPECT_TRUE(service_sandbox::names(sandbox.area()).empty());
}

TEST_F(removal_test, end_phases_and_unknown_phases) {
    write("d/f");
    auto o = object("d/f");
    EXPECT_EQ(o->remove(PHASE_EXECUTE_END), RC_OK);
    EXPECT_EQ(o->remove(PHASE_PREPARE_END), RC_OK);
    // Nothing staged: the end of the run has nothing to delete.
    EXPECT_EQ(o->remove(PHASE_COMMIT_END), RC_OK);
    // A backup phase and a number that is no phase are both refused by return code alone; the
    // empty log at the end shows that no message is written for them.
    EXPECT_EQ(o->remove(PHASE_BACKUP), RC_BAD_PHASE);
    EXPECT_EQ(o->remove(6), RC_BAD_PHASE);
    // None of the calls above may touch the destination, not even the end phases that return
    // RC_OK.
    EXPECT_TRUE(exists("d/f"));

    // A staging file is deleted at the end of the run.
    o->set_service_path(sandbox.path("staged"));
    write("staged");
    EXPECT_EQ(o->remove(PHASE_COMMIT_END), RC_OK);
    EXPECT_FALSE(exists("staged"));
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(removal_test, before_reboot_commits_what_is_free_and_leaves_what_is_locked) {
    write("d/full/f");
    EXPECT_EQ(object("d/full")->before_reboot_action(1), 1);  // not removed still counts
    // Here a directory that is not empty gives RC_OK, where the execute phase returns
    // RC_NOT_REMOVED.
    EXPECT_EQ(object("d/full")->remove(PHASE_BEFORE_REBOOT), RC_OK);
    EXPECT_TRUE(exists("d/full/f"));

    write("d/busy");
    held_lock lock(sandbox.path("d/busy"));
    ASSERT_TRUE(lock.ok());
    // A locked destination also counts as success and stays in place, whichever argument is
    // passed.
    EXPECT_EQ(object("d/busy")->before_reboot_action(1), 1);
    EXPECT_EQ(object("d/busy")->before_reboot_action(0), 1);
    EXPECT_TRUE(exists("d/busy"));

    write("d/free");
    EXPECT_EQ(object("d/free")->remove(PHASE_BEFORE_REBOOT), RC_OK);
    EXPECT_FALSE(exists("d/free"));
}

TEST_F(removal_test, is_existing_looks_at_the_path_of_the_phase) {
    write("d/f");
    auto o = object("d/f");
    // The staging file does not exist yet, so the destination and the service path give different
    // answers and show which of them a phase looks at.
    o->set_service_path(sandbox.path("staged"));
    for (int phase : {PHASE_EXECUTE, PHASE_COMMIT, PHASE_BEFORE_REBOOT, PHASE_AFTER_REBOOT,
                      PHASE_EXECUTE_END, PHASE_COMMIT_END}) {
        EXPECT_EQ(o->is_existing(phase), 1) << phase;
    }
    EXPECT_EQ(o->is_existing(PHASE_PREPARE), 0);
    EXPECT_EQ(o->is_existing(PHASE_PREPARE_END), 0);
    write("staged");
    // Only the staging file has changed since the check that gave 0, so the prepare phase must be
    // looking there.
    EXPECT_EQ(o->is_existing(PHASE_PREPARE), 1);
    EXPECT_EQ(o->is_existing(6), 0);
    EXPECT_EQ(o->is_existing(PHASE_BACKUP), 0);

    // A pattern is checked on its directory.
    EXPECT_EQ(object("d/*.none")->is_existing(PHASE_EXECUTE), 1);
    // The pattern matches no file in either case; only the missing directory makes the answer 0.
    EXPECT_EQ(object("nodir/*.none")->is_existing(PHASE_EXECUTE), 0);
}

TEST_F(removal_test, can_read_refuses_a_missing_destination) {
    write("d/f");
    EXPECT_EQ(object("d/f")->can_read(), RC_OK);
    // A pattern without a match is still readable, while a plain missing file gives RC_LOCKED and
    // message 115.
    EXPECT_EQ(object("d/*.txt")->can_read(), RC_OK);
    EXPECT_EQ(object("d/none")->can_read(), RC_LOCKED);
    ASSERT_EQ(log().count_of(115), 1);
    EXPECT_EQ(log().entries()[0].args[0], sandbox.path("d/none").to_mbcs());
}

TEST_F(removal_test, is_newer_compares_modification_times) {
    write("d/f");
    service_sandbox::set_mtime(sandbox.path("d/f"), 2000);
    write("src");
    auto o = object("d/f");
    struct row {
        // With 0 the destination's time is compared with object_time, with 1 with the time of the
        // source file.
        int remote;
        int32_t object_time;
        long source_time;
        int newer;
    };
    // The destination's time is 2000 and must be strictly later to count as newer: 1999 gives 1,
    // while 2000 and 2001 give 0. The unused time is set to mislead: in the first row a source
    // time of 0 would give 1, and in the last an object time of 5000 would give 0.
    for (const row& r : {row{0, 2000, 0, 0}, row{0, 1999, 0, 1}, row{0, 2001, 0, 0},
                         row{1, 0, 2000, 0}, row{1, 5000, 1999, 1}}) {
        o->set_remote(r.remote);
        o->set_modification_time(r.object_time);
        o->set_source(sandbox.path("src"));
        service_sandbox::set_mtime(sandbox.path("src"), r.source_time);
        EXPECT_EQ(o->is_newer(), r.newer) << r.remote << " " << r.object_time;
    }
    // A destination that does not exist is never newer.
    EXPECT_EQ(object("d/none")->is_newer(), 0);
}

}  // namespace
