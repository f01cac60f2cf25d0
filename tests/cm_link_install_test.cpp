// Links installed with the files they may point at, through the engine's
// package driver and confined to the run's roots, directly and
// transactionally: what stands on disk afterwards, verification (and the
// differences it names once the disk is changed), the undo snapshot, and
// removal.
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

struct inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const inode&) const = default;
};
inode inode_of(const pathname& path) {
    struct stat st {};
    if (::lstat(path.mbcs_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

// A link of the table: its path below the target, its source (the text of
// a symbolic link; for a hard link the path below the target of its
// file), and what reading through it gives once installed.
struct link_case {
    const char* name;
    const char* relative;
    const char* source;
    int hard;
    const char* reads;  // content reached through the link; null: nothing
};

const link_case good_links[] = {
    {"relative", "sub/rel", "a.txt", 0, "alpha\n"},
    {"absolute", "abs", "/nonexistent-fsdeploy-target/x", 0, nullptr},
    {"dangling", "dangling", "no/such/file", 0, nullptr},
    {"to a directory", "dirlink", "sub", 0, nullptr},
    {"through a directory link", "via", "dirlink/a.txt", 0, "alpha\n"},
    {"chain", "chain", "sub/rel", 0, "alpha\n"},
    {"in new parents", "deep/er/up", "../../sub/b.txt", 0, "beta\n"},
    {"hard link to a file of the package", "hard", "sub/a.txt", 1, "alpha\n"},
    {"hard link in new parents", "h/ard", "sub/b.txt", 1, "beta\n"},
};

class link_install : public ::testing::Test {
  protected:
    link_install() {
        package.set_bounded_entries(1);
        EXPECT_TRUE(file(target("")).mk_dir());
    }

    pathname target(const std::string& relative) const {
        return relative.empty() ? sandbox.path("target") : sandbox.path("target/" + relative);
    }

    // The files first (each with its entry), then the links: the order in
    // which a package lists them, so that a link is made after its file.
    void plan(const std::vector<link_case>& links) {
        const std::vector<std::pair<std::string, std::string>> files = {{"sub/a.txt", "alpha\n"},
                                                                        {"sub/b.txt", "beta\n"}};
        std::vector<test_entry> entries;
        for (const auto& [relative, content] : files) {
            auto f = std::make_unique<cm_file>();
            f->set_destination(target(relative));
            f->set_package(&package);
            f->set_unix_attributes(file::mode_to_mask(0644));
            f->set_file_size(static_cast<int32_t>(content.size()));
            f->set_time({0, 1500000000, 0, 1500000000});
            objects.push_back(std::move(f));
            entries.push_back({"src/" + relative, content, 0});
        }
        for (const link_case& c : links)
            objects.push_back(make_link(c));
        package.set_raw_stream(std::make_unique<fault_stream>(make_archive(entries)));
        start_reader(package);
    }

    std::unique_ptr<cm_link> make_link(const link_case& c) {
        auto l = std::make_unique<cm_link>(c.hard ? target(c.source) : pathname(c.source),
                                           target(c.relative));
        l->set_hard_link(c.hard);
        l->set_package(&package);
        return l;
    }

    cm_link& link_at(size_t i) { return dynamic_cast<cm_link&>(*objects[2 + i]); }

    std::unique_ptr<confined_env> confine() { return confine_to(target(""), sandbox); }

    std::vector<cm_object*> pointers() const { return pointers_of(objects); }

    // What the table promises of every link, once installed.
    void expect_installed(const std::vector<link_case>& links) {
        for (size_t i = 0; i < links.size(); ++i) {
            const link_case& c = links[i];
            const pathname at = target(c.relative);
            if (c.hard) {
                EXPECT_EQ(inode_of(at), inode_of(target(c.source))) << c.name;
            } else {
                EXPECT_EQ(link_text(at), c.source) << c.name;
            }
            if (c.reads != nullptr) {
                EXPECT_EQ(service_sandbox::read(at), c.reads) << c.name;
            }
            cm_link& l = link_at(i);
            EXPECT_EQ(l.is_existing(PHASE_EXECUTE), 1) << c.name;
            EXPECT_EQ(l.is_identical(PHASE_EXECUTE), 1)
                << c.name << ": " << l.get_difference().to_mbcs();
            EXPECT_TRUE(l.get_difference().is_empty()) << c.name;
            // The definition keeps its own text (a relative one stays so).
            EXPECT_EQ(l.get_source(), c.hard ? target(c.source) : pathname(c.source)) << c.name;

            std::unique_ptr<cm_object> snapshot(l.get_object());
            auto* s = dynamic_cast<cm_link*>(snapshot.get());
            ASSERT_NE(s, nullptr) << c.name;
            EXPECT_TRUE(*s == l) << c.name;
            if (c.hard) {
                EXPECT_EQ(s->get_unix_attributes(), file::mode_to_mask(0644)) << c.name;
            }
        }
    }

    void expect_removed(const std::vector<link_case>& links) {
        for (const link_case& c : links)
            EXPECT_FALSE(service_sandbox::exists(target(c.relative))) << c.name;
        EXPECT_FALSE(service_sandbox::exists(target("sub")));
        EXPECT_FALSE(service_sandbox::exists(target("deep")));
        // The target itself stays.
        EXPECT_TRUE(file(target("")).is_directory());
    }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
    std::vector<std::unique_ptr<cm_object>> objects;
};

const std::vector<link_case> table(std::begin(good_links), std::end(good_links));

TEST_F(link_install, direct_install_verify_undo_and_remove) {
    plan(table);
    auto confined = confine();
    scoped_env use(confined.get());
    std::ostringstream lines;
    package_driver driver(package, pointers(), nullptr, lines);
    const package_driver::outcome installed = driver.install_direct();
    ASSERT_TRUE(installed.ok()) << lines.str() << installed.archive_error;
    expect_installed(table);
    EXPECT_EQ(package.get_messages().count(), 0u);

    const package_driver::outcome removed = driver.remove_direct();
    EXPECT_TRUE(removed.ok()) << lines.str();
    expect_removed(table);
    EXPECT_TRUE(confined->refusals().empty());
}

TEST_F(link_install, transactional_install_makes_the_links_in_the_commit) {
    plan(table);
    auto confined = confine();
    scoped_env use(confined.get());
    std::ostringstream lines;
    package_driver driver(package, pointers(), nullptr, lines);
    package_driver::outcome staged = driver.run_phases({PHASE_PREPARE, PHASE_PREPARE_END}, true);
    ASSERT_TRUE(staged.ok()) << lines.str();
    // Nothing of the package stands in the target yet, and links are never
    // staged.
    EXPECT_EQ(service_sandbox::tree(target("")), std::vector<std::string>{});
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_TRUE(link_at(i).get_service_path().is_empty()) << table[i].name;

    package_driver::outcome committed = driver.run_phases({PHASE_COMMIT, PHASE_COMMIT_END}, true);
    ASSERT_TRUE(committed.ok()) << lines.str();
    expect_installed(table);
    EXPECT_EQ(service_sandbox::tree(sandbox.area()), std::vector<std::string>{});

    // Installing again replaces each link (and the files) in place.
    objects.clear();
    plan(table);
    package_driver again(package, pointers(), nullptr, lines);
    ASSERT_TRUE(again.install_transactional().ok()) << lines.str();
    expect_installed(table);

    ASSERT_TRUE(again.remove_direct().ok()) << lines.str();
    expect_removed(table);
    EXPECT_TRUE(confined->refusals().empty());
}

TEST_F(link_install, links_that_cannot_be_made) {
    // A hard link whose file is missing passes its check (with a warning
    // trace) and fails to be made: message 122 naming both paths, nothing
    // at the link's path.
    plan({});
    auto missing = make_link({"missing source", "h", "sub/none", 1, nullptr});
    missing->set_package(&package);
    EXPECT_EQ(missing->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(missing->add(PHASE_EXECUTE), RC_FAILED);
    ASSERT_TRUE(package.get_messages().contains(122));
    EXPECT_EQ(package.get_messages().entries().back().args,
              (std::vector<std::string>{target("h").to_mbcs(), target("sub/none").to_mbcs()}));
    EXPECT_FALSE(service_sandbox::exists(target("h")));
    EXPECT_EQ(missing->is_existing(PHASE_EXECUTE), 0);
    EXPECT_EQ(std::unique_ptr<cm_object>(missing->get_object()), nullptr);

    // Both flags set: refused by the check, message 178.
    auto invalid = make_link({"invalid", "inv", "sub/a.txt", 1, nullptr});
    invalid->set_follow_links(1);
    std::vector<cm_object*> run = {invalid.get()};
    std::ostringstream lines;
    package_driver driver(package, run, nullptr, lines);
    package_driver::outcome r = driver.install_direct();
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(package.get_messages().contains(178));
    EXPECT_FALSE(service_sandbox::exists(target("inv")));

    // Missing parents are made unless _create_dirs says otherwise; then
    // the link cannot be made (message 122).
    auto no_parents = make_link({"no parents", "x/y/l", "t", 0, nullptr});
    no_parents->set_create_dirs(0);
    const int failures = package.get_messages().count_of(122);
    EXPECT_EQ(no_parents->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(package.get_messages().count_of(122), failures + 1);
    EXPECT_FALSE(service_sandbox::exists(target("x")));
}

TEST_F(link_install, check_add_refuses_what_is_not_a_link_of_its_kind) {
    service_sandbox::write(target("file"), "mine\n");
    ASSERT_TRUE(file(target("dir")).mk_dir());
    ASSERT_EQ(::symlink("somewhere", target("sym").mbcs_str()), 0);
    service_sandbox::write(target("other"), "other\n");
    const struct {
        const char* at;
        int hard;
        int expected;
    } rows[] = {
        {"file", 0, RC_FAILED}, {"dir", 0, RC_FAILED}, {"sym", 0, RC_OK},     {"free", 0, RC_OK},
        {"file", 1, RC_OK},     {"dir", 1, RC_FAILED}, {"sym", 1, RC_FAILED}, {"free", 1, RC_OK},
    };
    for (const auto& r : rows) {
        auto l = make_link({"check", r.at, "other", r.hard, nullptr});
        const int before = package.get_messages().count_of(181);
        EXPECT_EQ(l->check_add(PHASE_EXECUTE), r.expected) << r.at << " hard " << r.hard;
        EXPECT_EQ(package.get_messages().count_of(181), before + (r.expected == RC_OK ? 0 : 1));
        // Staging phases never look.
        EXPECT_EQ(l->check_add(PHASE_PREPARE), RC_OK);
        EXPECT_EQ(l->check_add(PHASE_PREPARE_END), RC_OK);
    }
    EXPECT_EQ(service_sandbox::read(target("file")), "mine\n");
}

// Verification after the disk changed: what is wrong is named.
TEST_F(link_install, verification_names_what_changed) {
    const std::vector<link_case> links = {
        {"retargeted", "rel", "sub/a.txt", 0, nullptr},
        {"replaced by a file", "gone", "sub/a.txt", 0, nullptr},
        {"hard link copied", "hard", "sub/a.txt", 1, nullptr},
        {"removed", "removed", "sub/a.txt", 0, nullptr},
        {"absolute form", "absform", "sub/b.txt", 0, nullptr},
    };
    plan(links);
    std::ostringstream lines;
    package_driver driver(package, pointers(), nullptr, lines);
    ASSERT_TRUE(driver.install_direct().ok()) << lines.str();
    expect_installed(links);

    ASSERT_EQ(::unlink(target("rel").mbcs_str()), 0);
    ASSERT_EQ(::symlink("sub/b.txt", target("rel").mbcs_str()), 0);
    ASSERT_EQ(::unlink(target("gone").mbcs_str()), 0);
    service_sandbox::write(target("gone"), "alpha\n");
    ASSERT_EQ(::unlink(target("hard").mbcs_str()), 0);
    service_sandbox::write(target("hard"), "alpha\n");
    ASSERT_EQ(::unlink(target("removed").mbcs_str()), 0);
    // The same place written in its absolute form is the same link.
    ASSERT_EQ(::unlink(target("absform").mbcs_str()), 0);
    ASSERT_EQ(::symlink(target("sub/b.txt").mbcs_str(), target("absform").mbcs_str()), 0);

    const std::string expected[] = {
        "the link holds \"sub/b.txt\", the package has \"sub/a.txt\"",
        "a regular file stands where the symbolic link should be",
        "not the same file as " + target("sub/a.txt").to_mbcs(),
        "missing",
        "",
    };
    for (size_t i = 0; i < links.size(); ++i) {
        cm_link& l = link_at(i);
        EXPECT_EQ(l.is_identical(PHASE_EXECUTE), expected[i].empty() ? 1 : 0) << links[i].name;
        EXPECT_EQ(l.get_difference().to_mbcs(), expected[i]) << links[i].name;
    }
    // What is missing or replaced has no snapshot; what is there has one.
    EXPECT_EQ(std::unique_ptr<cm_object>(link_at(1).get_object()), nullptr);
    EXPECT_EQ(std::unique_ptr<cm_object>(link_at(2).get_object()), nullptr);
    std::unique_ptr<cm_object> retargeted(link_at(0).get_object());
    ASSERT_NE(retargeted, nullptr);
    EXPECT_EQ(dynamic_cast<cm_link&>(*retargeted).get_source(), pathname("sub/b.txt"));
    // Phases without a path are never identical.
    EXPECT_EQ(link_at(4).is_identical(PHASE_BACKUP), 0);
}

}  // namespace
