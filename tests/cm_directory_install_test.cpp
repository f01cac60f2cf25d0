// Installing directories: whole packages of nested and empty directories
// with their files, direct and transactional, confined to their roots, with
// modes and times given back; the single phases and skip_data; removal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "directory/cm_directory.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/channels/package_stream.h"
#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_driver.h"
#include "file/cm_file.h"
#include "objects/phases.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"
#include "tests/support/service_sandbox.h"

namespace {

using strings = std::vector<std::string>;

struct disk_state {
    bool directory = false;
    mode_t mode = 0;
    long mtime = 0;
    long atime = 0;
};

disk_state state_of(const pathname& p) {
    struct stat st {};
    disk_state s;
    if (::lstat(p.mbcs_str(), &st) != 0)
        return s;
    s.directory = S_ISDIR(st.st_mode);
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim.tv_sec;
    s.atime = st.st_atim.tv_sec;
    return s;
}

// One directory of a planned tree: where it goes, its mode and its time.
struct planned_dir {
    std::string relative;
    mode_t mode;
    long time;
};
struct planned_file {
    std::string relative;
    std::string content;
};

class directory_install : public ::testing::Test {
  protected:
    directory_install() { package.set_bounded_entries(1); }

    pathname target(const std::string& relative) const {
        return sandbox.path("target/" + relative);
    }

    std::unique_ptr<cm_directory> directory(const std::string& relative, mode_t mode, long time) {
        auto d = std::make_unique<cm_directory>();
        d->set_destination(target(relative));
        d->set_source(pathname("/src/" + relative));
        d->set_package(&package);
        d->set_unix_attributes(file::mode_to_mask(mode));
        d->set_user_id(static_cast<int>(::getuid()));
        d->set_group_id(static_cast<int>(::getgid()));
        d->set_time({0, static_cast<int32_t>(time - 7), 0, static_cast<int32_t>(time)});
        return d;
    }

    // The package: the directories (each before its contents, as a
    // definition lists them) and then the files, with one archive entry
    // each in that order.
    void plan(const std::vector<planned_dir>& dirs, const std::vector<planned_file>& files) {
        std::vector<test_entry> entries;
        for (const planned_dir& d : dirs) {
            objects.push_back(directory(d.relative, d.mode, d.time));
            entries.push_back({"src/" + d.relative + "/", "", 0});
        }
        for (const planned_file& f : files) {
            auto o = std::make_unique<cm_file>();
            o->set_destination(target(f.relative));
            o->set_package(&package);
            o->set_unix_attributes(file::mode_to_mask(0644));
            o->set_file_size(static_cast<int32_t>(f.content.size()));
            o->set_time({0, 1500000000, 0, 1500000000});
            objects.push_back(std::move(o));
            entries.push_back({"src/" + f.relative, f.content, 0});
        }
        serve(make_archive(entries));
    }

    void serve(const std::string& archive) {
        package.set_raw_stream(std::make_unique<fault_stream>(archive));
        start_reader(package);
    }

    // Every phase over every object, check first; the first result that is
    // not RC_OK ends the run.
    int run(const std::vector<int>& phases) {
        for (int phase : phases) {
            for (auto& o : objects) {
                int rc = o->check_add(phase);
                if (rc == RC_OK)
                    rc = o->add(phase);
                if (rc != RC_OK) {
                    failed = o->get_name().to_mbcs();
                    return rc;
                }
            }
        }
        return RC_OK;
    }

    // Confines the run to the target, the working directory and the area.
    std::unique_ptr<confined_env> confine() {
        run_roots roots;
        roots.add(sandbox.path("target").to_mbcs(), root_kind::target);
        roots.add(sandbox.work().to_mbcs(), root_kind::working);
        roots.add(sandbox.area().to_mbcs(), root_kind::staging);
        return std::make_unique<confined_env>(roots);
    }

    void expect_tree(const std::vector<planned_dir>& dirs, const std::vector<planned_file>& files) {
        for (const planned_dir& d : dirs) {
            const disk_state s = state_of(target(d.relative));
            EXPECT_TRUE(s.directory) << d.relative;
            EXPECT_EQ(s.mode, d.mode) << d.relative;
            EXPECT_EQ(s.mtime, d.time) << d.relative;
            EXPECT_EQ(s.atime, d.time - 7) << d.relative;
        }
        for (const planned_file& f : files)
            EXPECT_EQ(service_sandbox::read(target(f.relative)), f.content) << f.relative;
    }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
    std::vector<std::unique_ptr<file_system_object>> objects;
    std::string failed;
};

const std::vector<planned_dir> nested_dirs = {
    {"app", 0750, 1600000000},
    {"app/empty", 0700, 1600000100},
    {"app/ro", 0555, 1600000200},
    {"app/ro/deeper", 0705, 1600000300},
    // Names are bytes: blanks, quotes and bytes that are not UTF-8.
    {"app/odd \"name\" 'x' \xfe\xff", 0711, 1600000400},
};
const std::vector<planned_file> nested_files = {
    {"app/ro/f.txt", "in a read-only directory\n"},
    {"app/ro/deeper/g.txt", "deeper\n"},
    {"app/top.txt", "top\n"},
    {"app/odd \"name\" 'x' \xfe\xff/in \xff.txt", "odd\n"},
};

TEST_F(directory_install, direct_install_gives_back_modes_and_times) {
    ASSERT_TRUE(file(sandbox.path("target")).mk_dir());
    plan(nested_dirs, nested_files);
    auto confined = confine();
    scoped_env use(confined.get());

    ASSERT_EQ(run({PHASE_EXECUTE}), RC_OK) << failed;
    // Until the end phase the owner may write every directory, so that its
    // contents could be written whatever its own mode.
    EXPECT_EQ(state_of(target("app/ro")).mode, 0755u);
    ASSERT_EQ(run({PHASE_EXECUTE_END}), RC_OK) << failed;
    expect_tree(nested_dirs, nested_files);
    EXPECT_TRUE(confined->refusals().empty());
}

// Directories there already, one of them read-only: made writable for
// their contents, then given the package's modes.
TEST_F(directory_install, directories_there_already_take_their_contents_and_modes) {
    ASSERT_TRUE(file(sandbox.path("target")).mk_dir());
    ASSERT_TRUE(file(target("app")).mk_dir());
    ASSERT_TRUE(file(target("app/ro")).mk_dir());
    ::chmod(target("app/ro").mbcs_str(), 0555);
    plan(nested_dirs, nested_files);
    auto confined = confine();
    scoped_env use(confined.get());

    ASSERT_EQ(run({PHASE_EXECUTE, PHASE_EXECUTE_END}), RC_OK) << failed;
    expect_tree(nested_dirs, nested_files);
    EXPECT_TRUE(confined->refusals().empty());
}

TEST_F(directory_install, transactional_install_gives_back_modes_and_times) {
    ASSERT_TRUE(file(sandbox.path("target")).mk_dir());
    // One of the directories is there already, with another mode.
    ASSERT_TRUE(file(target("app")).mk_dir());
    ::chmod(target("app").mbcs_str(), 0777);
    plan(nested_dirs, nested_files);
    auto confined = confine();
    scoped_env use(confined.get());

    ASSERT_EQ(run({PHASE_PREPARE, PHASE_PREPARE_END}), RC_OK) << failed;
    // Staged, nothing at the destinations yet.
    EXPECT_FALSE(path_exists(target("app/empty")));
    EXPECT_EQ(state_of(target("app")).mode, 0777u);
    ASSERT_EQ(run({PHASE_COMMIT, PHASE_COMMIT_END}), RC_OK) << failed;
    expect_tree(nested_dirs, nested_files);
    EXPECT_EQ(service_sandbox::tree(sandbox.area()), strings{});
    EXPECT_EQ(sandbox.control_lines(), strings{});
    EXPECT_TRUE(confined->refusals().empty());
}

TEST_F(directory_install, missing_parents_are_made_and_the_entry_consumed) {
    plan({{"a/b/c", 0751, 1600000000}}, {{"after.txt", "next entry\n"}});
    ASSERT_EQ(run({PHASE_EXECUTE, PHASE_EXECUTE_END}), RC_OK) << failed;
    expect_tree({{"a/b/c", 0751, 1600000000}}, {{"after.txt", "next entry\n"}});

    // Without _create_dirs the missing parent is an error with message 25.
    objects.clear();
    plan({{"x/y", 0755, 1600000000}}, {});
    dynamic_cast<cm_directory&>(*objects[0]).set_create_dirs(0);
    EXPECT_EQ(objects[0]->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(25));
    EXPECT_FALSE(path_exists(target("x")));
}

TEST_F(directory_install, what_the_reader_says_decides) {
    // No directory entry left and no error: nothing is made, and that is
    // not a failure.
    serve(make_archive({}));
    auto d = directory("none", 0755, 1600000000);
    EXPECT_EQ(d->add(PHASE_EXECUTE), RC_OK);
    EXPECT_FALSE(path_exists(target("none")));

    // A file's entry where the directory's should be.
    serve(make_archive({{"src/a.txt", "a", 0}}));
    EXPECT_EQ(d->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_FALSE(path_exists(target("none")));

    // The stream breaks inside the entry's header.
    const std::string archive = make_archive({{"src/none/", "", 0}});
    auto broken = std::make_unique<fault_stream>(archive);
    broken->fail_after(10);
    package.set_raw_stream(std::move(broken));
    start_reader(package);
    EXPECT_EQ(d->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
}

TEST_F(directory_install, skip_data_passes_over_the_entry) {
    serve(make_archive({{"src/d/", "", 0}, {"src/f", "f", 0}}));
    auto d = directory("d", 0755, 1600000000);
    EXPECT_EQ(d->skip_data(), RC_OK);
    // The next entry is a file's: there is no directory entry to skip.
    EXPECT_EQ(d->skip_data(), RC_FAILED);
    EXPECT_FALSE(path_exists(target("d")));

    auto remote = directory("r", 0755, 1600000000);
    remote->set_remote(1);
    EXPECT_EQ(remote->skip_data(), RC_OK);
}

TEST_F(directory_install, a_single_remote_directory_takes_its_source_attributes) {
    const pathname source = sandbox.path("remote/src");
    ASSERT_TRUE(file(source).mk_tree());
    ::chmod(source.mbcs_str(), 0711);
    service_sandbox::set_mtime(source, 1400000000);
    serve(make_archive({}));
    auto d = directory("copy", 0755, 0);
    d->set_remote(1);
    d->set_override_unix(0);
    d->set_source(source);
    ASSERT_EQ(d->add(PHASE_EXECUTE), RC_OK);
    ASSERT_EQ(d->add(PHASE_EXECUTE_END), RC_OK);
    const disk_state s = state_of(target("copy"));
    EXPECT_TRUE(s.directory);
    EXPECT_EQ(s.mode, 0711u);
    EXPECT_EQ(s.mtime, 1400000000);

    // A source that is not there: nothing made, no message of its own
    // beyond the attribute read's.
    auto missing = directory("nothing", 0755, 0);
    missing->set_remote(1);
    missing->set_source(sandbox.path("remote/none"));
    EXPECT_EQ(missing->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_FALSE(path_exists(target("nothing")));
}

TEST_F(directory_install, commit_phases) {
    // Nothing staged: nothing to commit.
    auto d = directory("c", 0750, 1600000000);
    EXPECT_EQ(d->add(PHASE_COMMIT), RC_OK);
    EXPECT_FALSE(path_exists(target("c")));

    // Staged in a container named "commit": the staged directory is moved
    // into place, with what it holds.
    serve(make_archive({{"src/c/", "", 0}}));
    cm_command container;
    container.set_name("commit");
    d->set_container(&container);
    ASSERT_EQ(d->add(PHASE_PREPARE), RC_OK);
    const pathname staged = d->get_service_path();
    ASSERT_TRUE(file(staged).is_directory());
    service_sandbox::write(staged.join("inside"), "staged content");
    ASSERT_EQ(d->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(service_sandbox::read(target("c/inside")), "staged content");
    EXPECT_FALSE(path_exists(staged));
    ASSERT_EQ(d->add(PHASE_COMMIT_END), RC_OK);
    EXPECT_EQ(state_of(target("c")).mode, 0750u);
    EXPECT_EQ(state_of(target("c")).mtime, 1600000000);

    // Unknown phases.
    for (int phase : {6, 10, 12, -1})
        EXPECT_EQ(d->add(phase), RC_FAILED) << phase;
    EXPECT_EQ(d->add(PHASE_BACKUP), RC_OK);
    EXPECT_EQ(d->add(PHASE_PREPARE_END), RC_OK);
}

TEST_F(directory_install, a_temporary_directory_goes_at_the_end) {
    plan({{"tmp", 0755, 1600000000}}, {});
    dynamic_cast<cm_directory&>(*objects[0]).set_temporary(1);
    ASSERT_EQ(run({PHASE_EXECUTE}), RC_OK);
    EXPECT_TRUE(file(target("tmp")).is_directory());
    ASSERT_EQ(run({PHASE_EXECUTE_END}), RC_OK);
    EXPECT_FALSE(path_exists(target("tmp")));
}

// A directory the package made is removed once its files are gone; one
// that holds files the package does not own stays, and says so.
TEST_F(directory_install, removal_leaves_a_directory_with_files_of_others) {
    ASSERT_TRUE(file(sandbox.path("target")).mk_dir());
    plan({{"app", 0755, 1600000000}, {"app/shared", 0755, 1600000000}},
         {{"app/shared/mine.txt", "mine"}, {"app/own.txt", "own"}});
    auto confined = confine();
    scoped_env use(confined.get());
    ASSERT_EQ(run({PHASE_EXECUTE, PHASE_EXECUTE_END}), RC_OK) << failed;
    service_sandbox::write(target("app/shared/theirs.txt"), "not the package's");

    int not_removed = 0;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        const int rc = (*it)->remove(PHASE_EXECUTE);
        EXPECT_TRUE(rc == RC_OK || rc == RC_NOT_REMOVED) << (*it)->get_name().to_mbcs();
        not_removed += rc == RC_NOT_REMOVED;
    }
    EXPECT_EQ(not_removed, 2);
    EXPECT_TRUE(package.get_messages().contains(168));
    EXPECT_EQ(service_sandbox::tree(target("app")), (strings{"shared", "shared/theirs.txt"}));
}

// A remote directory with its contents: at install time it puts one add
// command per entry of its source tree after its own, which the driver
// then runs like any other.
class remote_tree : public directory_install {
  protected:
    remote_tree() {
        service_sandbox::write(source("a.cfg"), "a");
        service_sandbox::write(source("b.cfg"), "b");
        service_sandbox::write(source("c.log"), "c");
        service_sandbox::write(source("sub/d.cfg"), "d");
        ::chmod(source("sub").mbcs_str(), 0750);
        service_sandbox::set_mtime(source("sub"), 1450000000);
        ::chmod(sandbox.path("remote/tree").mbcs_str(), 0751);
        service_sandbox::set_mtime(sandbox.path("remote/tree"), 1440000000);
        file(sandbox.path("target")).mk_dir();
    }
    pathname source(const std::string& relative) const {
        return sandbox.path("remote/tree/" + relative);
    }
    cm_directory* remote(const pathname& from, int descend) {
        auto* d = new cm_directory(target("copy"), from);
        d->set_remote(1);
        d->set_descend_dirs(descend);
        auto section = std::make_unique<cm_add_file_system_object_container>();
        section->add(std::make_unique<cm_add_directory>(d), -1);
        package.add_command(std::move(section));
        return d;
    }
    package_driver::outcome install(bool transactional) {
        serve(make_archive({}));
        run_roots roots;
        roots.add(sandbox.path("target").to_mbcs(), root_kind::target);
        roots.add(sandbox.work().to_mbcs(), root_kind::working);
        roots.add(sandbox.area().to_mbcs(), root_kind::staging);
        roots.add(sandbox.path("remote").to_mbcs(), root_kind::remote);
        confined_env confined(roots);
        scoped_env use(&confined);
        package_driver driver(package, nullptr, lines);
        return transactional ? driver.install_transactional() : driver.install_direct();
    }
    // The destinations of the sequence, relative to the target.
    strings sequence() const {
        strings out;
        const std::string base = sandbox.path("target").to_mbcs() + "/";
        for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
             c = c->next_in_sequence()) {
            const auto* o = dynamic_cast<const file_system_object*>(c->get_object());
            out.push_back(o != nullptr ? o->get_destination().to_mbcs().substr(base.size()) : "?");
        }
        return out;
    }
    std::ostringstream lines;
};

TEST_F(remote_tree, a_tree_expands_into_commands_direct_and_transactional) {
    for (bool transactional : {false, true}) {
        SCOPED_TRACE(transactional ? "transactional" : "direct");
        package.get_commands().clear();
        file(target("copy")).remove(1);
        cm_directory* d = remote(sandbox.path("remote/tree"), 1);
        const package_driver::outcome o = install(transactional);
        ASSERT_TRUE(o.ok()) << lines.str();
        EXPECT_EQ(service_sandbox::tree(target("copy")),
                  (strings{"a.cfg", "b.cfg", "c.log", "sub", "sub/d.cfg"}));
        EXPECT_EQ(service_sandbox::read(target("copy/sub/d.cfg")), "d");
        // The directories took their modes and times from their sources.
        EXPECT_EQ(state_of(target("copy")).mode, 0751u);
        EXPECT_EQ(state_of(target("copy")).mtime, 1440000000);
        EXPECT_EQ(state_of(target("copy/sub")).mode, 0750u);
        EXPECT_EQ(state_of(target("copy/sub")).mtime, 1450000000);
        // Every entry has a command of its own now, in the reverse of the
        // listing, and the directory stands for itself alone.
        EXPECT_EQ(sequence(), (strings{"copy", "copy/sub/d.cfg", "copy/sub", "copy/c.log",
                                       "copy/b.cfg", "copy/a.cfg"}));
        EXPECT_EQ(d->get_descend_dirs(), 0);
        EXPECT_EQ(service_sandbox::tree(sandbox.area()), strings{});
    }
}

TEST_F(remote_tree, a_pattern_selects_files_and_the_source_loses_it) {
    cm_directory* d = remote(sandbox.path("remote/tree/*.cfg"), 0);
    const package_driver::outcome o = install(false);
    ASSERT_TRUE(o.ok()) << lines.str();
    EXPECT_EQ(service_sandbox::tree(target("copy")), (strings{"a.cfg", "b.cfg"}));
    EXPECT_EQ(d->get_source(), sandbox.path("remote/tree"));
    EXPECT_EQ(sequence(), (strings{"copy", "copy/b.cfg", "copy/a.cfg"}));
    // Each wraps a remote file.
    cm_command* first = cm_command::first_in_sequence(package.get_commands())->next_in_sequence();
    auto* f = dynamic_cast<cm_file*>(first->get_object());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_remote(), 1);
    EXPECT_EQ(f->get_source(), source("b.cfg"));
}

TEST_F(remote_tree, a_source_tree_that_is_missing_fails_with_342) {
    remote(sandbox.path("remote/none"), 1);
    const package_driver::outcome o = install(false);
    EXPECT_FALSE(o.ok());
    EXPECT_TRUE(package.get_messages().contains(342));
    EXPECT_EQ(sequence(), strings{"copy"});
}

}  // namespace
