// Staging in the service area: service directories and their lines in the
// service control file, staging paths, leftovers, and re-rooted sources.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/configuration.h"
#include "objects/file_system_object.h"
#include "service/check_file.h"
#include "service/directory_sync.h"
#include "service/tree_removal.h"
#include "tests/support/service_sandbox.h"

namespace {

// A directory-like object: keeps its staging path when something is there.
class directory_object : public file_system_object {
  public:
    using file_system_object::file_system_object;
    bool is_object_directory() const override { return true; }
};

// Refuses to create directories whose name starts with "SP".
class refuse_service_dirs : public fault_env {
  public:
    int mkdir(const char* path, mode_t mode) override {
        if (pathname(path).get_file().to_mbcs().rfind("SP", 0) == 0) {
            errno = EACCES;
            return -1;
        }
        return fault_env::mkdir(path, mode);
    }
};

class service_area_test : public ::testing::Test {
  protected:
    std::unique_ptr<file_system_object> object(const std::string& relative,
                                               cm_command* container = nullptr) {
        auto o = std::make_unique<file_system_object>(sandbox.path(relative));
        o->set_package(&sandbox.package());
        o->set_container(container);
        return o;
    }
    // The key a line of this package starts with (no container).
    std::string key() const { return "pkg 1.0 " + sandbox.root().get_volume().to_mbcs() + " :: "; }
    service_sandbox sandbox;
};

TEST_F(service_area_test, objects_of_one_package_share_a_line_and_a_directory) {
    auto a = object("dest/a.txt");
    auto b = object("dest/sub/b.txt");
    ASSERT_EQ(a->prepare(), 1);
    ASSERT_EQ(b->prepare(), 1);

    const auto lines = sandbox.control_lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind(key(), 0), 0u) << lines[0];
    const pathname service_dir(lines[0].substr(key().size()));
    EXPECT_EQ(service_dir.get_parent(), sandbox.area());
    EXPECT_EQ(service_dir.get_file().to_mbcs().rfind("SP", 0), 0u);
    EXPECT_EQ(a->get_service_path(), service_dir.join(sandbox.path("dest/a.txt").get_dir()));
    EXPECT_EQ(b->get_service_path(), service_dir.join(sandbox.path("dest/sub/b.txt").get_dir()));
    // Staging creates no data: only the service directory exists.
    EXPECT_EQ(service_sandbox::names(service_dir).size(), 0u);
}

TEST_F(service_area_test, a_new_package_line_goes_to_the_top) {
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    sandbox.package().set_version("2.0");
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    const auto lines = sandbox.control_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("pkg 2.0 ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("pkg 1.0 ", 0), 0u);
}

TEST_F(service_area_test, container_name_is_part_of_the_key) {
    cm_command named;
    named.set_name("group");
    auto plain = object("dest/a.txt");
    auto held = object("dest/a.txt", &named);
    ASSERT_EQ(plain->prepare(), 1);
    ASSERT_EQ(held->prepare(), 1);
    const auto lines = sandbox.control_lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string volume = sandbox.root().get_volume().to_mbcs();
    EXPECT_EQ(lines[0].rfind("pkg 1.0 " + volume + " group :: ", 0), 0u) << lines[0];
    EXPECT_NE(plain->get_service_path(), held->get_service_path());
}

TEST_F(service_area_test, another_volume_gets_its_own_line) {
    // /dev/shm is a separate memory file system on most Linux systems.
    const pathname other("/dev/shm");
    struct stat a, b;
    if (::stat("/dev/shm", &b) != 0 || ::stat(sandbox.root().to_mbcs().c_str(), &a) != 0 ||
        a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    // The staging directory name below every volume is the same relative
    // path; keep it unique for this test.
    const std::string staging = "fsd-service-test-" + std::to_string(::getpid());
    base_configuration::set_var("staging_dir", staging);
    auto here = object("dest/a.txt");
    file_system_object there(other.join(staging + "-dest/b.txt"));
    there.set_package(&sandbox.package());
    ASSERT_EQ(here->prepare(), 1);
    ASSERT_EQ(there.prepare(), 1);
    EXPECT_EQ(sandbox.control_lines().size(), 2u);
    EXPECT_TRUE(there.get_service_path().is_subpath_of(other.join(staging)));
    file(other.join(staging)).remove(1);
}

TEST_F(service_area_test, leftover_staging_files) {
    auto first = object("dest/a.txt");
    ASSERT_EQ(first->prepare(), 1);
    const pathname staged = first->get_service_path();

    // Interrupted copy: its check file is still there, so the path is reused.
    service_sandbox::write(staged, "partial");
    check_file marker(staged, 0);
    ASSERT_EQ(marker.create(), 1);
    auto again = object("dest/a.txt");
    ASSERT_EQ(again->prepare(), 1);
    EXPECT_EQ(again->get_service_path(), staged);
    EXPECT_FALSE(service_sandbox::exists(staged));
    file(marker.get_check_path()).remove(0);

    // A complete file of another staging stays; the object gets a fresh name
    // beside it.
    service_sandbox::write(staged, "other staging");
    auto third = object("dest/a.txt");
    ASSERT_EQ(third->prepare(), 1);
    EXPECT_NE(third->get_service_path(), staged);
    EXPECT_EQ(third->get_service_path().get_parent(), staged.get_parent());
    EXPECT_EQ(service_sandbox::read(staged), "other staging");

    // A directory object keeps its place.
    file(staged).remove(0);
    file(staged).mk_dir();
    directory_object dir(sandbox.path("dest/a.txt"));
    dir.set_package(&sandbox.package());
    ASSERT_EQ(dir.prepare(), 1);
    EXPECT_EQ(dir.get_service_path(), staged);
}

TEST_F(service_area_test, init_service_path_keeps_a_path_and_otherwise_gives_the_area) {
    auto o = object("dest/a.txt");
    EXPECT_EQ(o->init_service_path(), sandbox.area());
    EXPECT_FALSE(service_sandbox::exists(sandbox.area()));  // creates nothing
    o->set_service_path(sandbox.path("elsewhere"));
    EXPECT_EQ(o->init_service_path(), sandbox.path("elsewhere"));
    EXPECT_TRUE(sandbox.control_lines().empty());
}

TEST_F(service_area_test, failures_report_their_messages) {
    spmessage& log = sandbox.package().get_messages();
    {
        // The area cannot be created: a file stands in its way.
        service_sandbox::write(sandbox.path("blocker"), "x");
        base_configuration::set_var("staging_dir", sandbox.path("blocker/area").get_dir());
        EXPECT_EQ(object("dest/a.txt")->prepare(), 0);
        EXPECT_EQ(log.count_of(25), 1);
        EXPECT_EQ(log.entries().back().args[0], sandbox.path("blocker/area").to_mbcs());
        base_configuration::set_var("staging_dir", sandbox.area().get_dir());
    }
    {
        // No service directory name can be made.
        refuse_service_dirs faults;
        scoped_env use(&faults);
        EXPECT_EQ(object("dest/a.txt")->prepare(), 0);
        EXPECT_EQ(log.count_of(33), 1);
    }
    EXPECT_TRUE(sandbox.control_lines().empty());
    {
        // The service control file cannot be written.
        base_configuration::set_var("working_dir", sandbox.path("missing"));
        EXPECT_EQ(object("dest/a.txt")->prepare(), 0);
        EXPECT_EQ(log.count_of(125), 1);
        EXPECT_EQ(log.entries().back().args[0], sandbox.path("missing/service.ctl").to_mbcs());
    }
}

TEST_F(service_area_test, a_failed_look_up_of_the_volume_stages_nothing) {
    // get_volume would take the failing look-up for a mount point and put
    // the service area inside the destination's tree.
    fault_env faults;
    faults.fail_calls_of("stat", EIO);
    {
        scoped_env use(&faults);
        EXPECT_EQ(object("dest/sub/a.txt")->prepare(), 0);
    }
    EXPECT_EQ(sandbox.package().get_messages().count_of(25), 1);
    EXPECT_TRUE(sandbox.control_lines().empty());
    EXPECT_FALSE(service_sandbox::exists(sandbox.path("dest")));
}

TEST_F(service_area_test, an_unwritable_or_unreadable_control_file_leaves_no_directory) {
    spmessage& log = sandbox.package().get_messages();
    // Cannot be written back: the new service directory goes again.
    fault_env faults;
    faults.fail_calls_of("rename", EIO);
    {
        scoped_env use(&faults);
        EXPECT_EQ(object("dest/a.txt")->prepare(), 0);
    }
    EXPECT_EQ(log.count_of(125), 1);
    EXPECT_EQ(service_sandbox::names(sandbox.area()), std::vector<std::string>{});

    // Cannot be read: nothing is added on a guess.  (The file is written
    // again first: a file that did not change since its line was read is
    // not read again.)
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    const auto lines = sandbox.control_lines();
    const pathname control = sandbox.work().join("service.ctl");
    service_sandbox::write(control, service_sandbox::read(control));
    faults.fail_calls_of("read", EIO);
    {
        scoped_env use(&faults);
        EXPECT_EQ(object("dest/b.txt")->prepare(), 0);
        EXPECT_EQ(object("dest/b.txt")->commit_cleanup(), 0);
    }
    EXPECT_EQ(log.count_of(125), 3);
    EXPECT_EQ(sandbox.control_lines(), lines);
    EXPECT_EQ(service_sandbox::names(sandbox.area()).size(), 1u);
}

// The objects of a package read the control file once while it stays as
// it is; a file that someone else changed meanwhile is read again.
TEST_F(service_area_test, a_control_file_changed_by_someone_else_is_read_again) {
    fault_env counting;
    scoped_env use(&counting);
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    counting.reset_count();
    ASSERT_EQ(object("dest/b.txt")->prepare(), 1);
    EXPECT_EQ(counting.calls_of("read"), 0);

    // Another run moves the package's line to a directory of its own.
    const pathname control = sandbox.work().join("service.ctl");
    const std::string moved = sandbox.area().join("SPother").to_mbcs();
    ASSERT_EQ(file(pathname(moved)).mk_tree(), 1);
    service_sandbox::write(control, key() + moved + "\n");
    auto c = object("dest/c.txt");
    ASSERT_EQ(c->prepare(), 1);
    EXPECT_EQ(c->get_service_path().to_mbcs(),
              moved + sandbox.path("dest/c.txt").get_dir().to_mbcs());

    // After the cleanup the next object of the package adds a new line.
    EXPECT_EQ(c->commit_cleanup(), 1);
    EXPECT_EQ(object("dest/c.txt")->commit_cleanup(), 1);
    EXPECT_EQ(sandbox.control_lines(), std::vector<std::string>{});
    ASSERT_EQ(object("dest/d.txt")->prepare(), 1);
    EXPECT_EQ(sandbox.control_lines().size(), 1u);
}

// A file put in the place of the control file (as a writer that renames its
// new copy into place does) is read again within the same phase, and so is
// one changed in place; an unchanged one costs one look at the open file.
TEST_F(service_area_test, a_control_file_replaced_by_a_rename_is_read_again) {
    fault_env counting;
    scoped_env use(&counting);
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    counting.reset_count();
    ASSERT_EQ(object("dest/b.txt")->prepare(), 1);
    EXPECT_EQ(counting.calls_of("read") + counting.calls_of("stat"), 0);

    const pathname control = sandbox.work().join("service.ctl");
    for (const char* how : {"renamed", "rewritten"}) {
        SCOPED_TRACE(how);
        const bool renamed = std::string(how) == "renamed";
        const std::string moved = sandbox.area().join(renamed ? "SPone" : "SPtwo").to_mbcs();
        ASSERT_EQ(file(pathname(moved)).mk_tree(), 1);
        if (renamed) {
            const pathname fresh = sandbox.work().join("fresh");
            service_sandbox::write(fresh, key() + moved + "\n");
            ASSERT_EQ(::rename(fresh.mbcs_str(), control.mbcs_str()), 0);
        } else {
            // The same length as before, so that only the times tell.
            service_sandbox::write(control, key() + moved + "\n");
        }
        auto c = object("dest/c.txt");
        ASSERT_EQ(c->prepare(), 1);
        EXPECT_EQ(c->get_service_path().to_mbcs(),
                  moved + sandbox.path("dest/c.txt").get_dir().to_mbcs());
    }
}

TEST_F(service_area_test, commit_cleanup_removes_the_package_directory_and_line_once) {
    cm_command other_container;
    other_container.set_name("other");
    auto a = object("dest/a.txt");
    auto b = object("dest/b.txt");
    auto other = object("dest/c.txt", &other_container);
    ASSERT_EQ(a->prepare(), 1);
    ASSERT_EQ(b->prepare(), 1);
    ASSERT_EQ(other->prepare(), 1);
    service_sandbox::write(a->get_service_path(), "a");
    service_sandbox::write(b->get_service_path(), "b");
    ASSERT_EQ(sandbox.control_lines().size(), 2u);

    EXPECT_EQ(a->commit_cleanup(), 1);
    EXPECT_FALSE(service_sandbox::exists(b->get_service_path()));
    ASSERT_EQ(sandbox.control_lines().size(), 1u);
    const std::string left = sandbox.control_lines()[0];
    const size_t separator = left.find(" other :: ");
    ASSERT_NE(separator, std::string::npos);
    EXPECT_TRUE(service_sandbox::exists(left.substr(separator + 10)));
    // The second object of the package finds nothing left to do.
    EXPECT_EQ(b->commit_cleanup(), 1);
    EXPECT_EQ(sandbox.control_lines().size(), 1u);
    EXPECT_TRUE(sandbox.package().get_messages().entries().empty());
}

// Once the package's last line is gone, the objects staged in the directory
// that went with it have nothing left to clean: a line of the package that
// is still there is removed by the next cleanup, but one that another run
// adds afterwards (its own staging of the same package) is left to it.
TEST_F(service_area_test, commit_cleanup_after_the_first_keeps_to_its_own_package_lines) {
    auto a = object("dest/a.txt");
    auto b = object("dest/b.txt");
    auto c = object("dest/c.txt");
    ASSERT_EQ(a->prepare(), 1);
    ASSERT_EQ(b->prepare(), 1);
    ASSERT_EQ(c->prepare(), 1);
    service_sandbox::write(a->get_service_path(), "a");
    const pathname control = sandbox.work().join("service.ctl");
    const std::string own = sandbox.control_lines().at(0);

    // A second line of the package (one added twice).
    const pathname twice = sandbox.area().join("SPtwice");
    service_sandbox::write(twice.join("x"), "x");
    service_sandbox::write(control, own + "\n" + key() + twice.to_mbcs() + "\n");
    EXPECT_EQ(a->commit_cleanup(), 1);
    EXPECT_EQ(sandbox.control_lines().size(), 1u);
    EXPECT_EQ(b->commit_cleanup(), 1);
    EXPECT_TRUE(sandbox.control_lines().empty());
    EXPECT_FALSE(service_sandbox::exists(twice));

    // Another run stages the package now.
    const pathname other_run = sandbox.area().join("SPother");
    service_sandbox::write(other_run.join("y"), "y");
    service_sandbox::write(control, key() + other_run.to_mbcs() + "\n");
    EXPECT_EQ(c->commit_cleanup(), 1);
    EXPECT_EQ(sandbox.control_lines(), std::vector<std::string>{key() + other_run.to_mbcs()});
    EXPECT_EQ(service_sandbox::read(other_run.join("y")), "y");
    EXPECT_TRUE(sandbox.package().get_messages().entries().empty());
}

TEST_F(service_area_test, commit_cleanup_in_commit_and_verify_containers_leaves_the_file_alone) {
    ASSERT_EQ(object("dest/a.txt")->prepare(), 1);
    const auto lines = sandbox.control_lines();
    for (const char* name : {"commit", "verify"}) {
        cm_command container;
        container.set_name(name);
        auto held = object("dest/a.txt", &container);
        // Even a line of its own key stays.
        ASSERT_EQ(held->prepare(), 1);
        const auto with_own = sandbox.control_lines();
        EXPECT_EQ(held->commit_cleanup(), 1) << name;
        EXPECT_EQ(sandbox.control_lines(), with_own) << name;
    }
}

// In a "commit" or "verify" container the cleanup owns no service data, but
// it still deletes the locked destination moved aside and syncs the
// directories the commit renamed into: a failure of either step is its
// result, and the other step is done all the same.
TEST_F(service_area_test, commit_cleanup_in_copy_containers_reports_its_own_steps) {
    const struct {
        const char* name;
        const char* failing;  // the call that fails, or nullptr
        int result;
        bool backup_left;
        size_t directories_left;
    } cases[] = {
        {"clean", nullptr, 1, false, 0},
        {"backup_not_deleted", "unlink", 0, true, 0},
        {"directory_not_synced", "fsync", 0, false, 1},
    };
    for (const char* container_name : {"commit", "verify"}) {
        cm_command container;
        container.set_name(container_name);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(container_name) + " " + c.name);
            const pathname busy = sandbox.path(std::string("dest/") + c.name);
            service_sandbox::write(busy, "old");
            auto held = object(std::string("dest/") + c.name, &container);
            ASSERT_EQ(held->backup_locked_file(), 1);
            const pathname backup = held->get_locked_backup();
            defer_directory_sync(busy.get_parent());
            const auto lines = sandbox.control_lines();

            fault_env faults;
            if (c.failing != nullptr)
                faults.fail_calls_of(c.failing, EIO);
            {
                scoped_env use(&faults);
                EXPECT_EQ(held->commit_cleanup(), c.result);
            }
            EXPECT_EQ(service_sandbox::exists(backup), c.backup_left);
            EXPECT_EQ(deferred_directory_count(), c.directories_left);
            EXPECT_EQ(sandbox.control_lines(), lines);

            // Nothing failing, the steps left over are done.
            EXPECT_EQ(held->commit_cleanup(), 1);
            EXPECT_FALSE(service_sandbox::exists(backup));
            EXPECT_EQ(deferred_directory_count(), 0u);
        }
    }
}

TEST_F(service_area_test, commit_cleanup_checks_the_directory_a_line_names) {
    const std::string volume = sandbox.root().get_volume().to_mbcs();
    const pathname outside = sandbox.path("precious");
    service_sandbox::write(outside.join("data"), "keep me");
    struct row {
        const char* name;
        std::string directory;
        int result;
        bool line_stays;
    };
    const row rows[] = {
        {"outside the service area", outside.to_mbcs(), 0, true},
        {"the service area itself", sandbox.area().to_mbcs(), 0, true},
        {"already gone", sandbox.area().join("SPgone").to_mbcs(), 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string line = key() + r.directory;
        service_sandbox::write(sandbox.work().join("service.ctl"), line + "\n");
        EXPECT_EQ(object("dest/a.txt")->commit_cleanup(), r.result);
        EXPECT_EQ(sandbox.control_lines().size(), r.line_stays ? 1u : 0u);
    }
    EXPECT_EQ(service_sandbox::read(outside.join("data")), "keep me");
    EXPECT_EQ(sandbox.package().get_messages().count_of(111), 2);
}

TEST_F(service_area_test, prepare_stages_only_below_the_service_area) {
    // A line of the package that names a directory elsewhere must not make
    // the staging write there.
    const pathname outside = sandbox.path("elsewhere");
    file(outside).mk_tree();
    const std::string rows[] = {outside.to_mbcs(), sandbox.area().to_mbcs(), "/", ""};
    for (const std::string& directory : rows) {
        SCOPED_TRACE("line names '" + directory + "'");
        service_sandbox::write(sandbox.work().join("service.ctl"), key() + directory + "\n");
        auto o = object("dest/a.txt");
        const int before = sandbox.package().get_messages().count_of(125);
        EXPECT_EQ(o->prepare(), 0);
        EXPECT_EQ(sandbox.package().get_messages().count_of(125), before + 1);
        EXPECT_FALSE(o->get_service_path().is_subpath_of(outside));
        EXPECT_NE(o->get_service_path(), sandbox.path("dest/a.txt"));
        EXPECT_EQ(sandbox.control_lines(), std::vector<std::string>{key() + directory});
    }
    EXPECT_EQ(service_sandbox::tree(outside), std::vector<std::string>{});
}

TEST_F(service_area_test, commit_cleanup_syncs_deferred_directories_first) {
    auto o = object("dest/a.txt");
    ASSERT_EQ(o->prepare(), 1);
    file(sandbox.path("dest")).mk_tree();
    defer_directory_sync(sandbox.path("dest"));
    defer_directory_sync(sandbox.path("dest"));
    EXPECT_EQ(deferred_directory_count(), 1u);

    // A failed sync keeps the directory, the service area and the line.
    fault_env faults;
    faults.fail_calls_of("fsync", EIO);
    {
        scoped_env use(&faults);
        EXPECT_EQ(o->commit_cleanup(), 0);
    }
    EXPECT_EQ(deferred_directory_count(), 1u);
    EXPECT_EQ(sandbox.control_lines().size(), 1u);
    // The same directory asked for again after a sync took the list over
    // is still one entry.
    defer_directory_sync(sandbox.path("dest"));
    EXPECT_EQ(deferred_directory_count(), 1u);

    EXPECT_EQ(o->commit_cleanup(), 1);
    EXPECT_EQ(deferred_directory_count(), 0u);
    EXPECT_TRUE(sandbox.control_lines().empty());
    // A directory recorded after the sync is recorded anew.
    defer_directory_sync(sandbox.path("dest"));
    defer_directory_sync(sandbox.path("."));
    defer_directory_sync(sandbox.path("dest"));
    EXPECT_EQ(deferred_directory_count(), 2u);
    int error = 0;
    EXPECT_EQ(sync_deferred_directories(error), 1);
    EXPECT_EQ(deferred_directory_count(), 0u);
}

// One sync of the file system makes every file staged there durable: the
// commits after the first need no sync of their own, until staging writes
// there again.
TEST_F(service_area_test, staged_data_is_synced_once_per_file_system_until_staged_again) {
    auto a = object("dest/a.txt");
    auto b = object("dest/b.txt");
    ASSERT_EQ(a->prepare(), 1);
    ASSERT_EQ(b->prepare(), 1);
    service_sandbox::write(a->get_service_path(), "a");
    service_sandbox::write(b->get_service_path(), "b");

    fault_env counting;
    scoped_env use(&counting);
    int error = 0;
    EXPECT_EQ(sync_staged_data(a->get_service_path(), error), 1);
    EXPECT_EQ(sync_staged_data(b->get_service_path(), error), 1);
    EXPECT_EQ(counting.calls_of("syncfs"), 1);
    EXPECT_EQ(counting.calls_of("fsync"), 0);

    ASSERT_EQ(object("dest/c.txt")->prepare(), 1);
    EXPECT_EQ(sync_staged_data(b->get_service_path(), error), 1);
    EXPECT_EQ(counting.calls_of("syncfs"), 2);

    // A file system that cannot be synced as a whole: the file alone is,
    // every time.
    ASSERT_EQ(object("dest/d.txt")->prepare(), 1);
    counting.fail_calls_of("syncfs", EINVAL);
    EXPECT_EQ(sync_staged_data(a->get_service_path(), error), 1);
    EXPECT_EQ(sync_staged_data(b->get_service_path(), error), 1);
    EXPECT_EQ(counting.calls_of("fsync"), 2);

    counting.fail_always(EIO);
    EXPECT_EQ(sync_staged_data(a->get_service_path(), error), 0);
    EXPECT_EQ(error, EIO);
}

TEST_F(service_area_test, set_data_source_reroots_the_source) {
    sandbox.package().get_variables().set("VER", "v2");
    const pathname root = sandbox.path("data");
    const pathname placed = root.join("v2/lib/a.so");
    service_sandbox::write(placed, "bits");
    service_sandbox::set_mtime(placed, 1000);
    ::chmod(placed.to_mbcs().c_str(), 0600);

    file_system_object o(sandbox.path("dest/a.so"), pathname("/$(VER)/lib/a.so"));
    o.set_package(&sandbox.package());
    time_values times;
    times.last_access_time = 5000;
    times.last_write_time = 6000;
    o.set_time(times);
    ASSERT_EQ(o.set_unix_attributes(file::mode_to_mask(0755)), 1);

    o.set_data_source(root, 0);
    EXPECT_EQ(o.get_source(), placed);
    EXPECT_EQ(file(placed).last_write_time(), 1000);  // nothing applied

    o.set_source("$(VER)/lib/a.so");
    o.set_data_source(root, 1);
    EXPECT_EQ(o.get_source(), placed);
    EXPECT_EQ(file(placed).last_write_time(), 6000);
    struct stat st;
    ASSERT_EQ(::stat(placed.to_mbcs().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Refuses to unlink paths whose last name is `name`.
class refuse_unlink_of : public fault_env {
  public:
    explicit refuse_unlink_of(std::string name) : _name(std::move(name)) {}
    int unlink(const char* path) override {
        if (pathname(path).get_file().to_mbcs() == _name) {
            errno = EACCES;
            return -1;
        }
        return fault_env::unlink(path);
    }

  private:
    std::string _name;
};

TEST_F(service_area_test, a_service_tree_is_removed_whole_without_following_links) {
    // What a commit leaves (empty directories) beside what a failed one
    // leaves (files, links), and a link to a directory outside that must
    // keep its contents.
    const pathname dir = sandbox.path("area/SPtree");
    for (const char* d : {"a/b/c", "a/d", "e"})
        ASSERT_EQ(file(dir.join(pathname(d))).mk_tree(), 1);
    service_sandbox::write(dir.join(pathname("a/d/staged.txt")), "x");
    service_sandbox::write(dir.join(pathname("top.txt")), "y");
    service_sandbox::write(sandbox.path("outside/keep.txt"), "keep");
    ASSERT_EQ(::symlink(sandbox.path("outside").to_mbcs().c_str(),
                        dir.join(pathname("a/b/to_dir")).to_mbcs().c_str()),
              0);
    ASSERT_EQ(::symlink("missing", dir.join(pathname("e/dangling")).to_mbcs().c_str()), 0);

    // Directories a commit emptied are taken first; one noted elsewhere
    // (another service directory) stays for its own removal.
    ASSERT_EQ(file(sandbox.path("area/SPtree2/a")).mk_tree(), 1);
    note_emptied_directory(dir.join(pathname("a/b/c")));
    note_emptied_directory(dir.join(pathname("a/d")));
    note_emptied_directory(sandbox.path("area/SPtree2/a"));
    EXPECT_EQ(remove_emptied_tree(dir), 0);
    EXPECT_FALSE(service_sandbox::exists(dir));
    EXPECT_TRUE(service_sandbox::exists(sandbox.path("area/SPtree2/a")));
    EXPECT_EQ(remove_emptied_tree(sandbox.path("area/SPtree2")), 0);
    EXPECT_FALSE(service_sandbox::exists(sandbox.path("area/SPtree2")));
    EXPECT_EQ(service_sandbox::read(sandbox.path("outside/keep.txt")), "keep");
    // Nothing there: the caller learns it is gone.
    EXPECT_EQ(remove_emptied_tree(dir), ENOENT);
}

TEST_F(service_area_test, a_service_tree_removal_goes_on_past_a_failure_and_reports_it) {
    const pathname dir = sandbox.path("area/SPtree");
    ASSERT_EQ(file(dir.join(pathname("a/empty"))).mk_tree(), 1);
    service_sandbox::write(dir.join(pathname("a/stuck.txt")), "x");
    service_sandbox::write(dir.join(pathname("b/other.txt")), "y");
    refuse_unlink_of faults("stuck.txt");
    {
        scoped_env use(&faults);
        EXPECT_EQ(remove_emptied_tree(dir), EACCES);
    }
    EXPECT_EQ(service_sandbox::tree(dir), (std::vector<std::string>{"a", "a/stuck.txt"}));
}

}  // namespace
