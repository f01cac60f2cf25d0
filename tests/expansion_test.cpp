// The build-time expansion of a directory command into commands for its
// source tree, over real temporary trees: patterns, target patterns,
// recursion, the depth limit, and the failures with their messages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"
#include "tests/support/command_factories.h"
#include "tests/support/scratch_dir.h"

namespace {

using add_container = cm_add_file_system_object_container;

// As the rows show, `*` copies the name up to the character that follows it in the pattern, or to
// the end; `?` copies one character; another character replaces one. The result is no longer than
// the name: foo.c with *.bak gives foo.b, because one character follows the dot, and abc, which
// has no dot, stays abc.
TEST(get_unique_name, builds_target_names_from_a_pattern) {
    const struct {
        const char* name;
        const char* pattern;
        const char* expected;
    } rows[] = {
        {"report.txt", "*.bak", "report.bak"},
        {"abc", "*.bak", "abc"},
        {"foo.c", "*.bak", "foo.b"},
        {"data1.log", "x?*", "xata1.log"},
        {"data1.log", "*", "data1.log"},
        {"a.txt", "??", "a."},
        {"name", "", ""},
        {"", "*.bak", ""},
        {"x", "long-fixed", "l"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(get_unique_name(ustring(r.name), ustring(r.pattern)), ustring(r.expected))
            << r.name << " with " << r.pattern;
}

// Each test gets its own fixture object, and with it a new package and scratch directory. A test
// typically adds a command, calls load_command() with a depth and compares the text from after(),
// which shows the commands that the expansion put behind it.
class expansion : public ::testing::Test {
  protected:
    // Runs before each test of the fixture in the same process, so the registration has to stand
    // being repeated.
    void SetUp() override { register_command_factories(); }

    // A directory command from `source` to `destination` (below the scratch
    // directory), at the top of the package.
    cm_add_directory& command(const std::string& source, const std::string& destination,
                              int descend = 0) {
        // The package takes ownership, so the returned reference holds until the command is taken
        // off the list and deleted. A pattern in either argument is simply part of the path at
        // this stage.
        auto c = std::make_unique<cm_add_directory>();
        c->wrapped()->set_source(pathname(dir / source));
        c->wrapped()->set_destination(pathname(dir / destination));
        c->wrapped()->set_descend_dirs(descend);
        return *static_cast<cm_add_directory*>(package.add_command(std::move(c)));
    }

    // What follows the command in its list: "file DEST" for a file command,
    // "link DEST" for a link command, "[DEST: ...]" for a container (its
    // root's destination, then what follows its first child), paths
    // relative to the scratch directory.
    std::string after(const cm_command& c) const {
        std::string out;
        for (const cm_command* at = c.get_next(); at != nullptr; at = at->get_next()) {
            if (!out.empty())
                out += ' ';
            out += describe(*at);
        }
        return out;
    }
    // Calls after() on a container's first child, and after() calls this again for each sibling,
    // so nested containers come out as nested brackets, as in "[dst/sub: file dst/sub/b]". A
    // container whose first child is missing or is no directory command shows "?".
    std::string describe(const cm_command& c) const {
        if (auto* f = dynamic_cast<const cm_add_file*>(&c))
            return "file " + relative(f->wrapped()->get_destination());
        if (auto* l = dynamic_cast<const cm_add_link*>(&c))
            return "link " + relative(l->wrapped()->get_destination());
        if (auto* a = dynamic_cast<const add_container*>(&c)) {
            const cm_command* first = a->get_children()->first();
            auto* d = dynamic_cast<const cm_add_directory*>(first);
            std::string out = "[" + (d ? relative(d->wrapped()->get_destination()) : "?");
            const std::string inner = first ? after(*first) : std::string();
            if (!inner.empty())
                out += ": " + inner;
            return out + "]";
        }
        return "other";
    }
    std::string relative(const pathname& p) const {
        const std::string s = p.to_mbcs();
        // The slash is part of the prefix: with /tmp/s as the scratch directory, /tmp/s/dst/a
        // becomes dst/a, while /tmp/s2/a is left whole.
        return s.rfind(dir.path() + "/", 0) == 0 ? s.substr(dir.path().size() + 1) : s;
    }

    scratch_dir dir;
    cm_package package;
};

TEST_F(expansion, a_pattern_gives_one_file_command_per_match_in_reverse_order) {
    scratch_dir::make_dir(dir / "src");
    for (const char* n : {"a.txt", "b.txt", "c.log"})
        scratch_dir::write(dir / ("src/" + std::string(n)), n);
    cm_add_directory& c = command("src/*.txt", "dst");
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "file dst/b.txt file dst/a.txt");
    // The directory stands for itself alone afterwards.
    EXPECT_EQ(c.wrapped()->get_source(), pathname(dir / "src"));
    EXPECT_EQ(c.wrapped()->get_destination(), pathname(dir / "dst"));
    // One directory and two files: c.log does not match and gets no command.
    EXPECT_EQ(package.get_commands().count(), 3u);
    // The files inherit the directory's record and get their own attributes.
    auto* b = static_cast<cm_add_file*>(c.get_next());
    EXPECT_EQ(b->wrapped()->get_source(), pathname(dir / "src/b.txt"));
    // Each file was written with its own name as content, so b.txt is five bytes long.
    EXPECT_EQ(b->wrapped()->get_file_size(), 5);
    EXPECT_EQ(b->get_package(), &package);
    EXPECT_EQ(b->get_is_effective(), 1);
}

TEST_F(expansion, a_target_pattern_renames_the_files) {
    scratch_dir::make_dir(dir / "src");
    for (const char* n : {"a.txt", "b.txt", "c.log"})
        scratch_dir::write(dir / ("src/" + std::string(n)), n);
    // Both sides carry a pattern: the source's selects the files, and the target's maps each name
    // as in the table above, b.txt to b.bak. Afterwards the pattern is gone from the destination.
    cm_add_directory& c = command("src/*.txt", "dst/*.bak");
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "file dst/b.bak file dst/a.bak");
    EXPECT_EQ(c.wrapped()->get_destination(), pathname(dir / "dst"));
}

TEST_F(expansion, without_recursion_a_matching_subdirectory_stands_alone) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::make_dir(dir / "src/sub.txt");
    // inner.txt matches the pattern as well; its absence from the result shows that the
    // subdirectory was not entered.
    scratch_dir::write(dir / "src/sub.txt/inner.txt", "x");
    scratch_dir::write(dir / "src/top.txt", "t");
    cm_add_directory& c = command("src/*.txt", "dst/*.bak");
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    // The target pattern never renames directories.
    EXPECT_EQ(after(c), "file dst/top.bak [dst/sub.txt]");
}

TEST_F(expansion, recursion_keeps_subdirectories_where_something_matched) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::make_dir(dir / "src/sub");
    scratch_dir::make_dir(dir / "src/other");
    scratch_dir::make_dir(dir / "src/sub/deeper");
    scratch_dir::write(dir / "src/sub/x.txt", "x");
    scratch_dir::write(dir / "src/sub/deeper/z.txt", "z");
    // other holds nothing that matches, so it gets no container, whereas sub and deeper get one
    // although their own names do not match *.txt.
    scratch_dir::write(dir / "src/other/y.log", "y");
    scratch_dir::write(dir / "src/top.log", "t");
    cm_add_directory& c = command("src/*.txt", "dst", 1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c),
              "[dst/sub: file dst/sub/x.txt [dst/sub/deeper: file dst/sub/deeper/z.txt]]");
    // The tree has been spelled out as commands, so the directory command no longer asks for
    // recursion.
    EXPECT_EQ(c.wrapped()->get_descend_dirs(), 0);
    EXPECT_EQ(c.wrapped()->get_source(), pathname(dir / "src"));
}

TEST_F(expansion, recursion_over_a_plain_source_takes_everything) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::make_dir(dir / "src/sub");
    scratch_dir::make_dir(dir / "src/empty");
    scratch_dir::write(dir / "src/a", "a");
    scratch_dir::write(dir / "src/sub/b", "b");
    cm_add_directory& c = command("src", "dst", 1);
    // Set before the load, because the new commands take the flag over from the directory during
    // the expansion; both file a and the nested directory are checked for it below.
    c.wrapped()->set_translate(1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    // An empty subdirectory is kept as a directory of its own.
    EXPECT_EQ(after(c), "[dst/sub: file dst/sub/b] [dst/empty] file dst/a");
    // "*" appended for the walk is gone again.
    EXPECT_EQ(c.wrapped()->get_source(), pathname(dir / "src"));
    auto* a = dynamic_cast<cm_add_file*>(package.get_commands().last());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->wrapped()->get_translate(), 1);
    auto* sub = static_cast<add_container*>(c.get_next());
    EXPECT_EQ(sub->get_package(), &package);
    auto* sub_dir = static_cast<cm_add_directory*>(sub->get_children()->first());
    EXPECT_EQ(sub_dir->wrapped()->get_translate(), 1);
    EXPECT_EQ(sub_dir->wrapped()->get_source(), pathname(dir / "src/sub"));
    EXPECT_NE(sub->get_root(), sub_dir);
}

TEST_F(expansion, an_empty_source_directory_stands_alone) {
    scratch_dir::make_dir(dir / "src");
    // Finding nothing is not an error: the result is 0, no message is logged, and the recursion
    // flag is cleared just as after a walk that found something.
    cm_add_directory& c = command("src", "dst", 1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "");
    EXPECT_EQ(c.wrapped()->get_descend_dirs(), 0);
    EXPECT_EQ(package.get_messages().count(), 0u);
}

TEST_F(expansion, the_depth_limit_stops_a_subdirectory_met_beyond_29) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::make_dir(dir / "src/d1");
    scratch_dir::write(dir / "src/d1/f", "f");
    {
        // At 29 the subdirectory's container is still made and loaded (30).
        cm_add_directory& c = command("src", "dst", 1);
        // The argument is the depth of the command. Loading d1's container at 30 still works
        // because d1 holds only a file: the limit strikes when a subdirectory is met at 30, not
        // when a level is loaded there.
        c.load_command(29);
        EXPECT_EQ(c.get_result(), 0);
        // This has to come before the second command is added, since that one would then follow in
        // the same list and appear in the text.
        EXPECT_EQ(after(c), "[dst/d1: file dst/d1/f]");
        EXPECT_FALSE(package.get_messages().contains(573));
    }
    {
        // At 30 it is refused.
        cm_add_directory& c = command("src", "other", 1);
        c.load_command(30);
        EXPECT_EQ(c.get_result(), 9);
        EXPECT_EQ(package.get_messages().count_of(573), 1);
        EXPECT_EQ(package.get_messages().entries().back().args,
                  std::vector<std::string>{dir / "src/d1"});
        EXPECT_EQ(after(c), "");
        // A failed expansion leaves the directory as it was during the walk.
        EXPECT_EQ(c.wrapped()->get_descend_dirs(), 1);
        EXPECT_EQ(c.wrapped()->get_source(), pathname(dir / "src/*"));
    }
}

TEST_F(expansion, a_failure_deep_down_travels_up_through_every_container) {
    // src/d1/d2 with the top command at 29: d1's container loads at 30 and
    // its command meets d2.
    for (const char* d : {"src", "src/d1", "src/d1/d2"})
        scratch_dir::make_dir(dir / d);
    scratch_dir::write(dir / "src/a", "a");  // listed before d1
    // The top command is itself a container here, so the failure has to pass from d1's directory
    // command through d1's container and the src command up to this one before it shows as 9.
    add_container& top =
        *static_cast<add_container*>(package.add_command(std::make_unique<add_container>()));
    auto d = std::make_unique<cm_add_directory>();
    d->wrapped()->set_source(pathname(dir / "src"));
    d->wrapped()->set_destination(pathname(dir / "dst"));
    d->wrapped()->set_descend_dirs(1);
    top.add(std::move(d), -1);
    top.load_command(29);
    EXPECT_EQ(top.get_result(), 9);
    // One message for the whole chain: the levels above pass the result on without logging it
    // again.
    EXPECT_EQ(package.get_messages().count_of(573), 1);
    EXPECT_EQ(package.get_messages().entries().back().args,
              std::vector<std::string>{dir / "src/d1/d2"});
    // What was inserted before the failure stays.
    EXPECT_EQ(after(*top.get_children()->first()), "file dst/a");
}

TEST_F(expansion, sources_that_are_not_directories_fail_with_their_message) {
    scratch_dir::write(dir / "plain", "p");
    const struct {
        const char* source;
        int descend;
        int message;  // 0: none
        std::string argument;
    } rows[] = {
        // The simple case: load() first, then the directory test.
        {"plain", 0, 120, dir / "plain"},
        // A pattern or recursion: the source directory itself.
        {"missing/*.txt", 0, 20, dir / "missing"},
        {"missing", 1, 20, dir / "missing"},
        {"plain/*.txt", 0, 120, dir / "plain"},
        {"plain", 1, 120, dir / "plain"},
    };
    // The rows share one package, so messages are cleared and the command is removed each time;
    // the count and the last message then belong to the row alone.
    for (const auto& r : rows) {
        package.get_messages().clear();
        cm_add_directory& c = command(r.source, "dst", r.descend);
        c.load_command(0);
        EXPECT_EQ(c.get_result(), 9) << r.source;
        EXPECT_EQ(after(c), "") << r.source;
        ASSERT_EQ(package.get_messages().count_of(r.message), 1) << r.source;
        EXPECT_EQ(package.get_messages().entries().back().args,
                  std::vector<std::string>{r.argument})
            << r.source;
        // unlink() gives ownership back and the delete ends the command; `c` dangles from here on
        // and must not be used again.
        delete package.get_commands().unlink(&c).release();
    }
}

TEST_F(expansion, a_missing_plain_source_fails_in_load_without_message_120) {
    cm_add_directory& c = command("missing", "dst");
    c.load_command(0);
    // Any result but 0 will do: this test does not fix the code that a failed load() gives.
    // Message 120 is for a path that exists but is no directory.
    EXPECT_NE(c.get_result(), 0);
    EXPECT_FALSE(package.get_messages().contains(120));
}

TEST_F(expansion, a_plain_directory_is_loaded_not_scanned) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::write(dir / "src/a", "a");
    // With neither a pattern nor recursion the directory is taken as a single object and file a
    // gets no command; with recursion on, the same tree would yield "file dst/a".
    cm_add_directory& c = command("src", "dst");
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "");
}

TEST_F(expansion, remote_directories_expand_at_install_time) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::write(dir / "src/a", "a");
    cm_add_directory& c = command("src", "dst", 1);
    c.wrapped()->set_remote(1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "");
    // The flag stays at 1, unlike after a build-time walk, because the tree has yet to be walked
    // at installation.
    EXPECT_EQ(c.wrapped()->get_descend_dirs(), 1);
}

TEST_F(expansion, symbolic_links_become_followed_links) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::write(dir / "src/a", "abc");
    scratch_dir::make_link("a", dir / "src/link");
    scratch_dir::make_link("link", dir / "src/chain");
    cm_add_directory& c = command("src", "dst", 1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 0);
    EXPECT_EQ(after(c), "link dst/link link dst/chain file dst/a");
    // Each link is followed: its own path is what is packaged, with the
    // attributes of the file it leads to.
    for (const cm_command* at = c.get_next(); at != nullptr; at = at->get_next()) {
        const auto* l = dynamic_cast<const cm_add_link*>(at);
        if (l == nullptr)
            continue;
        const cm_link& link = *l->wrapped();
        EXPECT_EQ(link.get_mode(), cm_link::mode::followed);
        EXPECT_EQ(link.get_source(), link.get_follow_links_source());
        // The expected source is built from the destination's file name, so chain has to be
        // packaged from src/chain and not from src/a, where it leads.
        EXPECT_EQ(relative(link.get_source()),
                  "src/" + link.get_destination().get_file().to_mbcs());
        EXPECT_EQ(link.get_descend_dirs(), 0);
        // 3 is the length of "abc" in file a. The links' own sizes would be 1 for "a" and 4 for
        // "link", so the attributes must come from the end of the chain.
        EXPECT_EQ(link.get_file_size(), 3);
    }

    // A link that leads to nothing cannot be packaged: message 20 names it.
    scratch_dir::make_link("nowhere", dir / "src/dangling");
    // The source is the same tree with its good entries still in place; one dangling link is
    // enough to fail the expansion as a whole.
    cm_add_directory& again = command("src", "dst2", 1);
    again.load_command(0);
    EXPECT_EQ(again.get_result(), 9);
    ASSERT_TRUE(package.get_messages().contains(20));
    EXPECT_EQ(package.get_messages().entries().back().args,
              std::vector<std::string>{dir / "src/dangling"});
}

TEST_F(expansion, a_command_in_no_list_cannot_expand) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::write(dir / "src/a", "a");
    // The source is valid and would expand if the command were in the package. What it lacks is a
    // list to put the new commands in, hence the 9.
    cm_add_directory c;
    c.wrapped()->set_source(pathname(dir / "src"));
    c.wrapped()->set_destination(pathname(dir / "dst"));
    c.wrapped()->set_descend_dirs(1);
    c.load_command(0);
    EXPECT_EQ(c.get_result(), 9);
}

TEST_F(expansion, the_source_side_takes_the_packages_variables) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::write(dir / "src/a.txt", "a");
    package.get_variables().set(ustring("SRC"), ustring(dir / "src"));
    // Built by hand, since command() would put the scratch directory in front of $(SRC). The
    // variable is set before the load, which needs its value to find the source directory.
    auto c = std::make_unique<cm_add_directory>();
    c->wrapped()->set_source(pathname("$(SRC)/*.txt"));
    c->wrapped()->set_destination(pathname(dir / "dst"));
    cm_add_directory& added = *static_cast<cm_add_directory*>(package.add_command(std::move(c)));
    added.load_command(0);
    EXPECT_EQ(added.get_result(), 0);
    EXPECT_EQ(after(added), "file dst/a.txt");
}

}  // namespace
