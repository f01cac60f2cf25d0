// A link is only text, but a run never writes through one: a hostile
// package that plants a link leading out of the target and then names a
// path through it is refused (directly and transactionally), a hard link
// to a file outside the target is refused, and replacing or removing an
// existing link acts on the link, never on the file behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_driver.h"
#include "file/cm_file.h"
#include "link/cm_link.h"
#include "objects/phases.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"
#include "tests/support/link_test_support.h"
#include "tests/support/service_sandbox.h"

namespace {

using strings = std::vector<std::string>;

bool is_regular(const pathname& path) {
    struct stat st {};
    return ::lstat(path.mbcs_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class link_safety : public ::testing::Test {
  protected:
    link_safety() {
        package.set_bounded_entries(1);
        EXPECT_TRUE(file(target("")).mk_dir());
        // What no package may touch: a tree beside the target.
        service_sandbox::write(outside("secret.txt"), "secret\n");
        EXPECT_TRUE(file(outside("dir")).mk_dir());
    }

    pathname target(const std::string& relative) const {
        return relative.empty() ? sandbox.path("target") : sandbox.path("target/" + relative);
    }
    pathname outside(const std::string& relative) const {
        return sandbox.path("outside/" + relative);
    }

    void expect_outside_untouched() {
        EXPECT_EQ(service_sandbox::tree(sandbox.path("outside")), (strings{"dir", "secret.txt"}));
        EXPECT_EQ(service_sandbox::read(outside("secret.txt")), "secret\n");
    }

    std::unique_ptr<cm_link> link(const std::string& relative, const std::string& text,
                                  int hard = 0) {
        auto l = std::make_unique<cm_link>(pathname(text), target(relative));
        l->set_hard_link(hard);
        l->set_package(&package);
        return l;
    }
    std::unique_ptr<cm_file> file_at(const std::string& relative, const std::string& content) {
        auto f = std::make_unique<cm_file>();
        f->set_destination(target(relative));
        f->set_package(&package);
        f->set_unix_attributes(file::mode_to_mask(0644));
        f->set_file_size(static_cast<int32_t>(content.size()));
        f->set_time({0, 1500000000, 0, 1500000000});
        entries.push_back({"src/" + relative, content, 0});
        return f;
    }
    void serve() {
        package.set_raw_stream(std::make_unique<fault_stream>(make_archive(entries)));
        start_reader(package);
    }

    std::unique_ptr<confined_env> confine() { return confine_to(target(""), sandbox); }

    std::vector<cm_object*> pointers() const { return pointers_of(objects); }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
    std::vector<test_entry> entries;
    std::vector<std::unique_ptr<cm_object>> objects;
};

// The package plants links that lead out of the target (absolute and
// relative) and then names files and links through them.
TEST_F(link_safety, paths_through_a_planted_link_that_leaves_the_target_are_refused) {
    for (bool transactional : {false, true}) {
        SCOPED_TRACE(transactional ? "transactional" : "direct");
        objects.clear();
        entries.clear();
        ASSERT_TRUE(file(target("")).remove(1));
        ASSERT_TRUE(file(target("")).mk_dir());
        objects.push_back(link("abs", sandbox.path("outside").to_mbcs()));
        objects.push_back(link("rel", "../outside"));
        objects.push_back(file_at("abs/planted.txt", "planted\n"));
        objects.push_back(file_at("rel/dir/planted.txt", "planted\n"));
        objects.push_back(link("abs/dir/l", "anything"));
        objects.push_back(link("rel/secret.txt", "replaced"));
        serve();

        auto confined = confine();
        scoped_env use(confined.get());
        std::ostringstream lines;
        package_driver driver(package, pointers(), nullptr, lines);
        const package_driver::outcome r =
            transactional ? driver.install_transactional() : driver.install_direct();
        EXPECT_FALSE(r.ok()) << lines.str();
        expect_outside_untouched();
        // The links themselves are made: they are only text.
        EXPECT_EQ(link_text(target("abs")), sandbox.path("outside").to_mbcs());
        EXPECT_EQ(link_text(target("rel")), "../outside");
        // Every object whose path goes through them failed, refused by
        // the confinement.
        for (const char* through :
             {"abs/planted.txt", "rel/dir/planted.txt", "abs/dir/l", "rel/secret.txt"}) {
            const std::string failed = target(through).to_mbcs() + ": ";
            EXPECT_NE(lines.str().find(failed), std::string::npos) << through << "\n"
                                                                   << lines.str();
        }
        EXPECT_NE(lines.str().find("Permission denied"), std::string::npos) << lines.str();
        EXPECT_GE(r.failures, 4) << lines.str();
    }
}

TEST_F(link_safety, a_hard_link_to_a_file_outside_the_target_is_refused) {
    auto hard = link("h", outside("secret.txt").to_mbcs(), 1);
    // The path check before a run names it.
    std::vector<carried_path> paths;
    hard->get_carried_paths(paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1].path, outside("secret.txt"));
    EXPECT_EQ(paths[1].role, path_role::destination);

    auto confined = confine();
    scoped_env use(confined.get());
    EXPECT_EQ(hard->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(122));
    EXPECT_FALSE(service_sandbox::exists(target("h")));
    EXPECT_FALSE(confined->refusals().empty());
    // A hard link through a planted link that leaves is refused too.
    ASSERT_EQ(::symlink(sandbox.path("outside").mbcs_str(), target("out").mbcs_str()), 0);
    auto through = link("h2", target("out/secret.txt").to_mbcs(), 1);
    EXPECT_EQ(through->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_FALSE(service_sandbox::exists(target("h2")));
    struct stat st {};
    ASSERT_EQ(::stat(outside("secret.txt").mbcs_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    expect_outside_untouched();
}

// An existing link at the path of an object of the package points at a
// file outside the target: each kind of object replaces the link, never
// the file behind it.
TEST_F(link_safety, replacing_a_link_never_writes_through_it) {
    const struct {
        const char* name;
        int kind;  // 0 symbolic link, 1 followed link (a file), 2 file, 3 hard link
    } rows[] = {{"symbolic link", 0}, {"followed link", 1}, {"file", 2}, {"hard link", 3}};
    service_sandbox::write(target("mine.txt"), "mine\n");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        objects.clear();
        entries.clear();
        const pathname at = target(std::string("p") + std::to_string(r.kind));
        ASSERT_EQ(::symlink(outside("secret.txt").mbcs_str(), at.mbcs_str()), 0);
        std::unique_ptr<cm_object> o;
        const std::string relative = at.get_file().to_mbcs();
        if (r.kind == 0) {
            o = link(relative, "new-text");
        } else if (r.kind == 1) {
            auto l = link(relative, "/src/followed");
            l->set_follow_links(1);
            l->set_follow_links_source("/src/followed");
            std::unique_ptr<cm_file> data = file_at(relative, "followed\n");
            l->set_unix_attributes(data->get_unix_attributes());
            l->set_file_size(data->get_file_size());
            l->set_time({0, 1500000000, 0, 1500000000});
            o = std::move(l);
        } else if (r.kind == 2) {
            o = file_at(relative, "new\n");
        } else {
            // Not a link of its kind: the check refuses (181), and the
            // operation on its own replaces the link as a name.
            auto l = link(relative, target("mine.txt").to_mbcs(), 1);
            EXPECT_EQ(l->check_add(PHASE_EXECUTE), RC_FAILED);
            o = std::move(l);
        }
        serve();
        auto confined = confine();
        scoped_env use(confined.get());
        EXPECT_EQ(o->add(PHASE_EXECUTE), RC_OK);
        o->add(PHASE_EXECUTE_END);
        expect_outside_untouched();
        switch (r.kind) {
            case 0:
                EXPECT_EQ(link_text(at), "new-text");
                break;
            case 1:
                EXPECT_TRUE(is_regular(at));
                EXPECT_EQ(service_sandbox::read(at), "followed\n");
                break;
            case 2:
                EXPECT_TRUE(is_regular(at));
                EXPECT_EQ(service_sandbox::read(at), "new\n");
                break;
            default:
                EXPECT_TRUE(is_regular(at));
                EXPECT_EQ(service_sandbox::read(at), "mine\n");
                break;
        }
        EXPECT_TRUE(confined->refusals().empty());
    }
}

TEST_F(link_safety, removing_a_link_removes_the_link_only) {
    ASSERT_EQ(::symlink(outside("secret.txt").mbcs_str(), target("sym").mbcs_str()), 0);
    ASSERT_EQ(::symlink(sandbox.path("outside").mbcs_str(), target("dirsym").mbcs_str()), 0);
    service_sandbox::write(target("a.txt"), "a\n");
    ASSERT_EQ(::link(target("a.txt").mbcs_str(), target("hard").mbcs_str()), 0);
    service_sandbox::write(target("users.txt"), "the user's\n");

    auto confined = confine();
    scoped_env use(confined.get());
    EXPECT_EQ(link("sym", outside("secret.txt").to_mbcs())->remove(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(link("dirsym", "x")->remove(PHASE_EXECUTE), RC_OK);
    // A hard link goes as one name of its file.
    EXPECT_EQ(link("hard", target("a.txt").to_mbcs(), 1)->remove(PHASE_EXECUTE), RC_OK);
    // Where a regular file stands instead of the symbolic link, nothing is
    // removed: message 127.
    EXPECT_EQ(link("users.txt", "x")->remove(PHASE_EXECUTE), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(127));

    EXPECT_FALSE(service_sandbox::exists(target("sym")));
    EXPECT_FALSE(service_sandbox::exists(target("dirsym")));
    EXPECT_FALSE(service_sandbox::exists(target("hard")));
    EXPECT_EQ(service_sandbox::read(target("a.txt")), "a\n");
    EXPECT_EQ(service_sandbox::read(target("users.txt")), "the user's\n");
    expect_outside_untouched();
    // The target itself is never removed as an empty parent.
    EXPECT_TRUE(file(target("")).is_directory());
}

}  // namespace
