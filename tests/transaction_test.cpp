// Transactional installs of whole packages: staging of every file, commit,
// cleanup of the service area, locked destinations, and two packages staged
// side by side.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/package_driver.h"
#include "objects/phases.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/transaction_driver.h"

namespace {

using strings = std::vector<std::string>;

std::string new_content(int i) {
    return "new content of file " + std::to_string(i) + "\n";
}
std::string old_content(int i) {
    return "old " + std::to_string(i);
}

class transaction_test : public ::testing::Test {
  protected:
    // `count` files below dest/, every third one replacing an existing file.
    void make_package(archive_package& p, const std::string& dir, int count) {
        for (int i = 0; i < count; ++i) {
            const pathname dest =
                sandbox.path(dir + "/sub" + std::to_string(i % 4) + "/f" + std::to_string(i));
            if (i % 3 == 0)
                service_sandbox::write(dest, old_content(i));
            p.add(dest, new_content(i));
        }
        p.open(sandbox.path(dir + ".pkg"));
    }
    void expect_installed(const archive_package& p) {
        for (size_t i = 0; i < p.files().size(); ++i) {
            EXPECT_EQ(service_sandbox::read(p.files()[i]->get_destination()),
                      new_content(static_cast<int>(i)))
                << i;
        }
    }
    // No staging data and no line left behind.
    void expect_clean() {
        EXPECT_EQ(service_sandbox::tree(sandbox.area()), strings{});
        EXPECT_EQ(sandbox.control_lines(), strings{});
        EXPECT_EQ(service_sandbox::names(sandbox.work()), strings{"service.ctl"});
    }
    service_sandbox sandbox;
};

TEST_F(transaction_test, a_package_of_many_files_installs_and_cleans_up) {
    archive_package p("pkg", "1.0");
    make_package(p, "dest", 40);
    const run_result r = run_phases(p.files(), transactional_phases);
    ASSERT_EQ(r.rc, RC_OK) << "phase " << r.phase << " file " << r.index;
    expect_installed(p);
    expect_clean();
    EXPECT_TRUE(p.package().get_messages().entries().empty());
    // Attributes were written after the commit.
    EXPECT_EQ(file(p.files()[1]->get_destination()).last_write_time(), 1700000000);
}

// Directories of the destinations that are missing at the commit (no
// directory object made them, or they went away after the staging) are
// made by the commit of a file that may create them (it stages with them
// made in the service area either way); a file that may not fails and
// leaves its destination absent.
TEST_F(transaction_test, the_commit_makes_missing_directories_only_where_allowed) {
    for (const int create_dirs : {1, 0}) {
        SCOPED_TRACE(create_dirs);
        const std::string dir = "fresh" + std::to_string(create_dirs);
        archive_package p("pkg" + std::to_string(create_dirs), "1.0");
        const pathname dest = sandbox.path(dir + "/a/b/f");
        p.add(dest, "data");
        p.open(sandbox.path(dir + ".pkg"));
        ASSERT_EQ(run_phases(p.files(), staging_phases).rc, RC_OK);
        // Staging made no destination directory.
        EXPECT_FALSE(service_sandbox::exists(sandbox.path(dir)));
        p.files()[0]->set_create_dirs(create_dirs);
        const run_result r = run_phases(p.files(), commit_phases);
        if (create_dirs != 0) {
            ASSERT_EQ(r.rc, RC_OK);
            EXPECT_EQ(service_sandbox::read(dest), "data");
            EXPECT_EQ(file(dest).last_write_time(), 1700000000);
        } else {
            EXPECT_EQ(r.rc, RC_FAILED);
            EXPECT_FALSE(service_sandbox::exists(dest));
        }
    }
}

TEST_F(transaction_test, a_run_stopped_after_staging_changes_no_destination) {
    archive_package p("pkg", "1.0");
    make_package(p, "dest", 12);
    const strings before = service_sandbox::tree(sandbox.path("dest"));
    ASSERT_EQ(run_phases(p.files(), staging_phases).rc, RC_OK);

    EXPECT_EQ(service_sandbox::tree(sandbox.path("dest")), before);
    for (size_t i = 0; i < p.files().size(); i += 3) {
        EXPECT_EQ(service_sandbox::read(p.files()[i]->get_destination()),
                  old_content(static_cast<int>(i)));
    }
    // Everything waits in one service directory, recorded by one line.
    ASSERT_EQ(sandbox.control_lines().size(), 1u);
    for (size_t i = 0; i < p.files().size(); ++i) {
        const pathname staged = p.files()[i]->get_service_path();
        EXPECT_TRUE(staged.is_subpath_of(sandbox.area())) << staged.to_mbcs();
        EXPECT_EQ(service_sandbox::read(staged), new_content(static_cast<int>(i)));
    }

    // The commit may come later.
    ASSERT_EQ(run_phases(p.files(), commit_phases).rc, RC_OK);
    expect_installed(p);
    expect_clean();
}

// A directory of the target swapped for a link out of it between staging
// and commit: the commit resolves the destination again beneath the target
// and refuses, and the tree beside the target keeps what it had.
TEST_F(transaction_test, a_link_swapped_in_between_staging_and_commit_is_not_followed) {
    archive_package p("pkg", "1.0");
    make_package(p, "dest", 8);
    service_sandbox::write(sandbox.path("outside/f0"), "outside");
    run_roots roots;
    roots.add(sandbox.path("dest").to_mbcs(), root_kind::target);
    roots.add(sandbox.work().to_mbcs(), root_kind::working);
    roots.add(sandbox.area().to_mbcs(), root_kind::staging);
    confined_env confined(roots);
    scoped_env use(&confined);

    ASSERT_EQ(run_phases(p.files(), staging_phases).rc, RC_OK);
    // f0 and f4 go to dest/sub0, where f0 exists: move the directory aside
    // and leave a link out in its place.
    ASSERT_EQ(::rename(sandbox.path("dest/sub0").mbcs_str(), sandbox.path("dest/moved").mbcs_str()),
              0);
    ASSERT_EQ(::symlink("../outside", sandbox.path("dest/sub0").mbcs_str()), 0);

    const run_result r = run_phases(p.files(), commit_phases);
    EXPECT_NE(r.rc, RC_OK);
    EXPECT_EQ(r.phase, PHASE_COMMIT);
    EXPECT_EQ(service_sandbox::tree(sandbox.path("outside")), strings{"f0"});
    EXPECT_EQ(service_sandbox::read(sandbox.path("outside/f0")), "outside");
    EXPECT_EQ(service_sandbox::read(sandbox.path("dest/moved/f0")), old_content(0));
}

// An object that, in the commit, moves a directory aside and makes a new
// one in its place.
class directory_swapper : public cm_object {
  public:
    directory_swapper(pathname dir, pathname aside)
        : _dir(std::move(dir)), _aside(std::move(aside)) {}
    int add(int phase) override {
        if (phase != PHASE_COMMIT)
            return RC_OK;
        if (::rename(_dir.mbcs_str(), _aside.mbcs_str()) != 0 ||
            ::mkdir(_dir.mbcs_str(), 0755) != 0)
            return RC_FAILED;
        return RC_OK;
    }

  private:
    pathname _dir;
    pathname _aside;
};

// The commit renames a directory's files one after the other through that
// directory; a command between two of them that replaced the directory
// sends the files after it to the new one, not to the one moved aside.
TEST_F(transaction_test, files_after_a_command_that_replaced_their_directory_go_to_the_new_one) {
    archive_package p("pkg", "1.0");
    for (int i = 0; i < 4; ++i)
        p.add(sandbox.path("dest/d/f" + std::to_string(i)), new_content(i));
    p.open(sandbox.path("dest.pkg"));
    ASSERT_EQ(file(sandbox.path("dest/d")).mk_tree(), 1);
    directory_swapper swapper(sandbox.path("dest/d"), sandbox.path("dest/moved"));
    std::vector<cm_object*> objects;
    for (size_t i = 0; i < p.files().size(); ++i) {
        objects.push_back(p.files()[i].get());
        if (i == 1)
            objects.push_back(&swapper);
    }
    std::ostringstream lines;
    package_driver driver(p.package(), objects, nullptr, lines);
    driver.set_stop_at_first_failure(true);
    const package_driver::outcome o = driver.run_phases(transactional_phases, true);
    ASSERT_EQ(o.rc, RC_OK) << lines.str();
    EXPECT_EQ(service_sandbox::tree(sandbox.path("dest/moved")), (strings{"f0", "f1"}));
    EXPECT_EQ(service_sandbox::tree(sandbox.path("dest/d")), (strings{"f2", "f3"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(service_sandbox::read(
                      sandbox.path((i < 2 ? "dest/moved/f" : "dest/d/f") + std::to_string(i))),
                  new_content(i));
    expect_clean();
}

TEST_F(transaction_test, a_locked_destination_is_replaced_in_the_commit) {
    archive_package p("pkg", "1.0");
    make_package(p, "dest", 4);
    const pathname busy = p.files()[0]->get_destination();
    held_lock lock(busy);
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(run_phases(p.files(), transactional_phases).rc, RC_OK);
    expect_installed(p);
    expect_clean();
    // The old file left its name; nothing else stays beside the new one.
    EXPECT_EQ(service_sandbox::names(busy.get_parent()), strings{"f0"});
}

TEST_F(transaction_test, a_commit_around_a_reboot_installs_free_and_locked_files) {
    archive_package p("pkg", "1.0");
    make_package(p, "dest", 6);
    const pathname busy = p.files()[3]->get_destination();
    ASSERT_EQ(run_phases(p.files(), staging_phases).rc, RC_OK);
    {
        held_lock lock(busy);
        ASSERT_TRUE(lock.ok());
        // Free files are committed now; the locked one waits.
        ASSERT_EQ(run_phases(p.files(), {PHASE_BEFORE_REBOOT}).rc, RC_OK);
        EXPECT_EQ(service_sandbox::read(p.files()[0]->get_destination()), new_content(0));
        EXPECT_EQ(service_sandbox::read(busy), old_content(3));
    }
    // After the reboot the lock is gone.
    ASSERT_EQ(run_phases(p.files(), {PHASE_AFTER_REBOOT, PHASE_COMMIT_END}).rc, RC_OK);
    expect_installed(p);
    expect_clean();
}

// Renames out of the service area fail as if it were another file system.
class staged_renames_fail : public fault_env {
  public:
    explicit staged_renames_fail(pathname area) : _area(std::move(area)) {}
    int rename(const char* from, const char* to) override {
        if (pathname(from).is_subpath_of(_area)) {
            errno = EXDEV;
            return -1;
        }
        return fault_env::rename(from, to);
    }

  private:
    pathname _area;
};

// The commit and the commit after a reboot (which commits a working copy of
// the object) both move a locked destination aside, and the end of the
// commit deletes what they moved aside.
TEST_F(transaction_test, a_locked_destination_is_moved_aside_when_it_cannot_be_replaced) {
    const struct {
        const char* name;
        int phase;
    } commits[] = {{"commit", PHASE_COMMIT}, {"after_reboot", PHASE_AFTER_REBOOT}};
    for (const auto& c : commits) {
        SCOPED_TRACE(c.name);
        archive_package p("pkg", "1.0");
        make_package(p, c.name, 4);
        const pathname busy = p.files()[0]->get_destination();
        ASSERT_EQ(run_phases(p.files(), staging_phases).rc, RC_OK);

        held_lock lock(busy);
        ASSERT_TRUE(lock.ok());
        staged_renames_fail faults(sandbox.area());
        {
            scoped_env use(&faults);
            ASSERT_EQ(run_phases(p.files(), {c.phase}).rc, RC_OK);
        }
        expect_installed(p);
        const pathname backup = p.files()[0]->get_locked_backup();
        EXPECT_EQ(backup.get_parent(), busy.get_parent());
        EXPECT_EQ(backup.get_file().to_mbcs().rfind("BK", 0), 0u);
        EXPECT_EQ(service_sandbox::read(backup), old_content(0));

        ASSERT_EQ(run_phases(p.files(), {PHASE_COMMIT_END}).rc, RC_OK);
        EXPECT_FALSE(service_sandbox::exists(backup));
        EXPECT_EQ(service_sandbox::names(busy.get_parent()), strings{"f0"});
        expect_clean();
    }
}

TEST_F(transaction_test, two_packages_staged_at_once_keep_their_own_lines) {
    archive_package a("alpha", "1.0");
    archive_package b("beta", "2.0");
    make_package(a, "a", 5);
    make_package(b, "b", 5);
    ASSERT_EQ(run_phases(a.files(), staging_phases).rc, RC_OK);
    ASSERT_EQ(run_phases(b.files(), staging_phases).rc, RC_OK);
    const strings lines = sandbox.control_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("beta 2.0 ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("alpha 1.0 ", 0), 0u);
    EXPECT_EQ(service_sandbox::names(sandbox.area()).size(), 2u);

    ASSERT_EQ(run_phases(a.files(), commit_phases).rc, RC_OK);
    expect_installed(a);
    ASSERT_EQ(sandbox.control_lines().size(), 1u);
    EXPECT_EQ(sandbox.control_lines()[0], lines[0]);
    for (const auto& f : b.files()) {
        EXPECT_TRUE(service_sandbox::exists(f->get_service_path()));
    }

    ASSERT_EQ(run_phases(b.files(), commit_phases).rc, RC_OK);
    expect_installed(b);
    expect_clean();
}

}  // namespace
