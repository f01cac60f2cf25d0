// Checking directories: check_add with its messages and the removal of what
// the package does not name, check_remove expanding a tree or a pattern into
// remove commands, existence and identity, and the queries on the source.
// Packages are command trees as the engine runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "directory/cm_directory.h"
#include "engine/channels/package_stream.h"
#include "engine/files/confined_env.h"
#include "engine/files/file.h"
#include "engine/run/cm_add_object.h"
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

class directory_checks : public ::testing::Test {
  protected:
    pathname target(const std::string& relative) const {
        return sandbox.path("target/" + relative);
    }
    std::string relative(const pathname& p) const {
        const std::string base = sandbox.path("target").to_mbcs() + "/";
        std::string s = p.to_mbcs();
        return s.compare(0, base.size(), base) == 0 ? s.substr(base.size()) : s;
    }

    cm_directory* new_directory(const std::string& where) {
        auto* d = new cm_directory();
        d->set_destination(target(where));
        d->set_source(pathname("/src/" + where));
        return d;
    }
    cm_file* new_file(const std::string& where) {
        auto* f = new cm_file();
        f->set_destination(target(where));
        f->set_source(pathname("/src/" + where));
        return f;
    }

    // A section of the package: an add container holding `children` in order.
    void add_section(std::vector<std::unique_ptr<cm_command>> children) {
        auto c = std::make_unique<cm_add_file_system_object_container>();
        for (auto& child : children)
            c->add(std::move(child), -1);
        package.add_command(std::move(c));
    }
    template <class Command, class Object>
    static std::unique_ptr<cm_command> command(Object* o) {
        return std::make_unique<Command>(o);
    }

    // "add x" / "remove x" for every command of the sequence, in order;
    // x is the destination below the target.
    strings sequence() const {
        strings out;
        for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
             c = c->next_in_sequence()) {
            const auto* o = dynamic_cast<const file_system_object*>(c->get_object());
            const bool removes = dynamic_cast<cm_remove_object*>(c) != nullptr;
            out.push_back(std::string(removes ? "remove " : "add ") +
                          (o != nullptr ? relative(o->get_destination()) : "?"));
        }
        return out;
    }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
};

TEST_F(directory_checks, check_add_refuses_what_cannot_become_a_directory) {
    service_sandbox::write(target("plain"), "a file");
    struct row {
        pathname destination;
        int message;
    };
    const row rows[] = {
        {target("plain"), 225},
        {pathname(""), 254},
        {pathname(std::string("/bad\0path", 9)), 254},
    };
    for (const row& r : rows) {
        package.get_messages().clear();
        cm_directory d(r.destination, pathname("/src"));
        d.set_package(&package);
        for (int phase : {PHASE_EXECUTE, PHASE_COMMIT, PHASE_BEFORE_REBOOT, PHASE_AFTER_REBOOT}) {
            EXPECT_EQ(d.check_add(phase), RC_FAILED) << r.destination.to_mbcs();
        }
        EXPECT_TRUE(package.get_messages().contains(r.message)) << r.destination.to_mbcs();
    }

    cm_directory fine(target("new/dir"), pathname("/src"));
    fine.set_package(&package);
    for (int phase : {PHASE_EXECUTE, PHASE_PREPARE, PHASE_COMMIT, PHASE_EXECUTE_END,
                      PHASE_PREPARE_END, PHASE_COMMIT_END})
        EXPECT_EQ(fine.check_add(phase), RC_OK) << phase;
    EXPECT_EQ(fine.check_add(PHASE_BACKUP), RC_FAILED);

    // A file where the directory would be staged.
    fine.set_service_path(sandbox.path("area/staged"));
    service_sandbox::write(sandbox.path("area/staged"), "in the way");
    package.get_messages().clear();
    EXPECT_EQ(fine.check_add(PHASE_PREPARE), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(126));
}

// The destination holds more than the package names: a remove command for
// each unnamed entry, right after the directory's own add command, each
// directory's contents before the directory.  A directory that holds named
// files stays, whether the package names it or not.
TEST_F(directory_checks, remove_extraneous_schedules_the_unnamed_entries_only) {
    for (const char* f :
         {"app/a.txt", "app/old.txt", "app/sub/keep.txt", "app/sub/stale.txt", "app/gone/x.txt"})
        service_sandbox::write(target(f), f);
    ASSERT_TRUE(file(target("app/emptydir")).mk_dir());
    cm_directory* app = new_directory("app");
    app->set_remove_extraneous(1);
    std::vector<std::unique_ptr<cm_command>> children;
    children.push_back(command<cm_add_directory>(app));
    children.push_back(command<cm_add_file>(new_file("app/a.txt")));
    children.push_back(command<cm_add_file>(new_file("app/sub/keep.txt")));
    add_section(std::move(children));
    // What the package removes itself counts as named.
    package.add_command(command<cm_remove_file>(new_file("app/gone/x.txt")));

    ASSERT_EQ(app->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(sequence(), (strings{"add app", "remove app/sub/stale.txt", "remove app/old.txt",
                                   "remove app/emptydir", "add app/a.txt", "add app/sub/keep.txt",
                                   "remove app/gone/x.txt"}));
    EXPECT_EQ(package.get_remove_extraneous_vector().size(), 4u);

    // The scheduled commands do what they say, and nothing more: the
    // directory being installed stays even when it ends up empty.
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        // Those in the section; the package's own removal stays for later.
        if (dynamic_cast<cm_remove_object*>(c) != nullptr && c->get_parent() != nullptr) {
            EXPECT_EQ(c->can_execute(PHASE_EXECUTE), RC_OK);
            const int rc = c->do_execute(PHASE_EXECUTE);
            EXPECT_TRUE(rc == RC_OK) << rc;
        }
    }
    EXPECT_EQ(service_sandbox::tree(target("app")),
              (strings{"a.txt", "gone", "gone/x.txt", "sub", "sub/keep.txt"}));

    // A second directory's check takes the list as the first one left it.
    service_sandbox::write(target("other/old"), "old");
    cm_directory* other = new_directory("other");
    other->set_remove_extraneous(1);
    std::vector<std::unique_ptr<cm_command>> more;
    more.push_back(command<cm_add_directory>(other));
    more.push_back(command<cm_add_file>(new_file("other/old")));
    add_section(std::move(more));
    ASSERT_EQ(other->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(package.get_remove_extraneous_vector().size(), 4u);
    const strings after = sequence();
    EXPECT_EQ(strings(after.end() - 3, after.end()),
              (strings{"add other", "remove other/old", "add other/old"}));
}

TEST_F(directory_checks, remove_extraneous_on_a_missing_destination_schedules_nothing) {
    cm_directory* app = new_directory("not-yet");
    app->set_remove_extraneous(1);
    std::vector<std::unique_ptr<cm_command>> children;
    children.push_back(command<cm_add_directory>(app));
    add_section(std::move(children));
    EXPECT_EQ(app->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(sequence(), strings{"add not-yet"});
    EXPECT_FALSE(package.get_messages().contains(342));

    // An object that is not in the package finds no command of its own.
    ASSERT_TRUE(file(target("lonely")).mk_tree());
    cm_directory lonely(target("lonely"), pathname("/src/lonely"));
    lonely.set_package(&package);
    lonely.set_remove_extraneous(1);
    EXPECT_EQ(lonely.check_add(PHASE_EXECUTE), RC_FAILED);
}

// The whole run through the engine's driver: the removes that the
// directory's check schedules run in their place, under confinement.
TEST_F(directory_checks, remove_extraneous_in_a_direct_install) {
    service_sandbox::write(target("app/old.txt"), "old");
    service_sandbox::write(target("app/a.txt"), "previous a");
    cm_directory* app = new_directory("app");
    app->set_remove_extraneous(1);
    app->set_unix_attributes(file::mode_to_mask(0755));
    cm_file* a = new_file("app/a.txt");
    a->set_unix_attributes(file::mode_to_mask(0644));
    a->set_file_size(5);
    std::vector<std::unique_ptr<cm_command>> children;
    children.push_back(command<cm_add_directory>(app));
    children.push_back(command<cm_add_file>(a));
    add_section(std::move(children));
    const pathname archive = sandbox.path("pkg.zip");
    write_archive(archive, {{"src/app/", "", 0}, {"src/app/a.txt", "new a", 0}});
    auto raw = std::make_unique<file_package_stream>(archive);
    package_stream* stream = raw.get();
    package.set_raw_stream(std::move(raw));
    start_reader(package);

    run_roots roots;
    roots.add(sandbox.path("target").to_mbcs(), root_kind::target);
    roots.add(sandbox.work().to_mbcs(), root_kind::working);
    roots.add(sandbox.area().to_mbcs(), root_kind::staging);
    confined_env confined(roots);
    scoped_env use(&confined);
    std::ostringstream lines;
    package_driver driver(package, stream, lines);
    const package_driver::outcome o = driver.install_direct();
    EXPECT_TRUE(o.ok()) << lines.str() << o.archive_error;
    EXPECT_EQ(service_sandbox::tree(target("app")), strings{"a.txt"});
    EXPECT_EQ(service_sandbox::read(target("app/a.txt")), "new a");
}

// A removal by pattern or of a tree: one remove command per entry, each
// directory after its contents, all in front of the directory's own.
TEST_F(directory_checks, check_remove_expands_a_pattern_and_a_tree) {
    for (const char* f : {"logs/a.log", "logs/b.log", "logs/keep.txt", "logs/sub/c.log"})
        service_sandbox::write(target(f), f);
    cm_directory* logs = new_directory("logs/*.log");
    package.add_command(command<cm_remove_directory>(logs));
    ASSERT_EQ(logs->check_remove(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(logs->get_destination(), target("logs"));
    EXPECT_EQ(logs->get_source(), target("logs"));
    EXPECT_EQ(sequence(), (strings{"remove logs/a.log", "remove logs/b.log", "remove logs"}));

    auto tree_package = std::make_unique<cm_package>();
    service_sandbox::write(target("tree/d/e/f.txt"), "f");
    service_sandbox::write(target("tree/g.txt"), "g");
    cm_directory* tree = new_directory("tree");
    tree->set_descend_dirs(1);
    tree_package->add_command(command<cm_remove_directory>(tree));
    ASSERT_EQ(tree->check_remove(PHASE_COMMIT), RC_OK);
    strings names;
    for (cm_command* c = cm_command::first_in_sequence(tree_package->get_commands()); c != nullptr;
         c = c->next_in_sequence())
        names.push_back(
            relative(dynamic_cast<file_system_object*>(c->get_object())->get_destination()));
    EXPECT_EQ(names, (strings{"tree/d/e/f.txt", "tree/d/e", "tree/d", "tree/g.txt", "tree"}));
    EXPECT_EQ(tree->get_descend_dirs(), 0);
    // Run in order, they take the whole tree away.
    for (cm_command* c = cm_command::first_in_sequence(tree_package->get_commands()); c != nullptr;
         c = c->next_in_sequence())
        EXPECT_EQ(c->do_execute(PHASE_EXECUTE), RC_OK);
    EXPECT_FALSE(path_exists(target("tree")));

    // Phases that schedule nothing, and those that do not exist.
    cm_directory plain(target("plain"), pathname("/src"));
    plain.set_descend_dirs(1);
    for (int phase : {PHASE_BEFORE_REBOOT, PHASE_AFTER_REBOOT, PHASE_EXECUTE_END, PHASE_PREPARE_END,
                      PHASE_COMMIT_END})
        EXPECT_EQ(plain.check_remove(phase), RC_OK) << phase;
    EXPECT_EQ(plain.check_remove(6), RC_BAD_PHASE);
    EXPECT_EQ(plain.check_remove(PHASE_BACKUP), RC_BAD_PHASE);
    EXPECT_EQ(plain.get_descend_dirs(), 1);
    // Without a command of its own in a package there is nothing to insert
    // before.
    EXPECT_EQ(plain.check_remove(PHASE_EXECUTE), RC_FAILED);
    cm_directory single(target("single"), pathname("/src"));
    EXPECT_EQ(single.check_remove(PHASE_EXECUTE), RC_OK);
}

TEST_F(directory_checks, existence_and_identity) {
    ASSERT_TRUE(file(target("d")).mk_tree());
    ::chmod(target("d").mbcs_str(), 0750);
    cm_directory d(target("d"), pathname("/src/d"));
    d.set_unix_attributes(file::mode_to_mask(0750));
    d.set_user_id(static_cast<int>(::getuid()));
    d.set_group_id(static_cast<int>(::getgid()));
    for (int phase : {PHASE_EXECUTE, PHASE_PREPARE, PHASE_COMMIT, PHASE_BEFORE_REBOOT,
                      PHASE_AFTER_REBOOT, PHASE_EXECUTE_END, PHASE_COMMIT_END}) {
        EXPECT_EQ(d.is_existing(phase), 1) << phase;
        EXPECT_EQ(d.is_identical(phase == PHASE_PREPARE ? PHASE_EXECUTE : phase), 1) << phase;
    }
    for (int phase : {6, 10, PHASE_BACKUP, PHASE_PREPARE_END}) {
        EXPECT_EQ(d.is_existing(phase), 0) << phase;
        EXPECT_EQ(d.is_identical(phase), 0) << phase;
    }
    // Another mode on disk.
    ::chmod(target("d").mbcs_str(), 0700);
    EXPECT_EQ(d.is_identical(PHASE_EXECUTE), 0);
    ::chmod(target("d").mbcs_str(), 0750);
    // Another owner; an owner left unset (-1) takes the disk's.
    cm_directory owned(d);
    owned.set_user_id(static_cast<int>(::getuid()) + 1);
    EXPECT_EQ(owned.is_identical(PHASE_EXECUTE), 0);
    owned.set_user_id(-1);
    EXPECT_EQ(owned.is_identical(PHASE_EXECUTE), 1);

    // A pattern looks at its directory; a file is no directory.
    cm_directory pattern(target("d/*.txt"), pathname("/src"));
    EXPECT_EQ(pattern.is_existing(PHASE_EXECUTE), 1);
    service_sandbox::write(target("f"), "f");
    cm_directory not_dir(target("f"), pathname("/src"));
    EXPECT_EQ(not_dir.is_existing(PHASE_EXECUTE), 0);
    EXPECT_EQ(not_dir.is_identical(PHASE_EXECUTE), 0);

    // A directory that removes what the package does not name, and a
    // remote tree, never count as there already.
    cm_directory extraneous(d);
    extraneous.set_remove_extraneous(1);
    EXPECT_EQ(extraneous.is_existing(PHASE_EXECUTE), 0);
    cm_directory remote_tree(d);
    remote_tree.set_remote(1);
    remote_tree.set_descend_dirs(1);
    EXPECT_EQ(remote_tree.is_existing(PHASE_EXECUTE), 0);
    remote_tree.set_descend_dirs(0);
    EXPECT_EQ(remote_tree.is_existing(PHASE_EXECUTE), 1);

    // The staging phases compare the staged directory, not the destination.
    ASSERT_TRUE(file(sandbox.path("area/staged")).mk_tree());
    ::chmod(sandbox.path("area/staged").mbcs_str(), 0700);
    d.set_service_path(sandbox.path("area/staged"));
    EXPECT_EQ(d.is_existing(PHASE_PREPARE_END), 1);
    EXPECT_EQ(d.is_identical(PHASE_PREPARE), 0);
    EXPECT_EQ(d.is_identical(PHASE_PREPARE_END), 0);
    ::chmod(sandbox.path("area/staged").mbcs_str(), 0750);
    EXPECT_EQ(d.is_identical(PHASE_PREPARE), 1);
    EXPECT_EQ(d.is_identical(PHASE_PREPARE_END), 1);
    EXPECT_EQ(d.is_identical(PHASE_EXECUTE), 1);
}

TEST_F(directory_checks, queries_on_the_source_substitute_variables) {
    ASSERT_TRUE(file(sandbox.path("sources/v1")).mk_tree());
    service_sandbox::set_mtime(sandbox.path("sources/v1"), 1300000000);
    package.get_variables().set("VERSION", "v1");
    cm_directory d(target("x"), sandbox.path("sources/$(VERSION)"));
    d.set_package(&package);
    EXPECT_EQ(d.check_if_directory(), 1);
    EXPECT_EQ(d.load_modification_time(), 1300000000);
    package.get_variables().set("VERSION", "v2");
    EXPECT_EQ(d.check_if_directory(), 0);

    const ustring a("abc"), b("abd"), c("abc");
    const ustring* pa = &a;
    const ustring* pb = &b;
    const ustring* pc = &c;
    EXPECT_LT(compare_ustrings(&pa, &pb), 0);
    EXPECT_GT(compare_ustrings(&pb, &pa), 0);
    EXPECT_EQ(compare_ustrings(&pa, &pc), 0);
}

}  // namespace
