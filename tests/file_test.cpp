// file, symblink and hardlink on real trees in a scratch directory: kinds of
// paths, directory creation, removal that never follows links, pattern
// removal and listing, copies, temporary names, attributes, times, locks and
// the error numbers that failures record.

#include "engine/files/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/env.h"
#include "tests/support/scratch_dir.h"

namespace {

// Exercises file, symblink and hardlink on real trees, checking each call by its result and
// recorded error and then by what scratch_dir or a raw system call finds on disk. Failures that
// are hard to stage come from a fault_env, which acts and counts while a scoped_env has it
// installed. Lock tests fork child processes, because a process's own locks must not count against
// it. This helper reads the mode with lstat, so a link answers for itself, and keeps the
// permission, set-id and sticky bits.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------- kinds

TEST(file, kinds_of_paths) {
    scratch_dir d;
    scratch_dir::write(d / "plain", "x");
    scratch_dir::make_dir(d / "dir");
    scratch_dir::make_link("plain", d / "to_file");
    scratch_dir::make_link("dir", d / "to_dir");
    scratch_dir::make_link("nowhere", d / "dangling");

    struct kind_case {
        const char* name;
        int exists, is_file, is_directory, is_link;
    };
    // exists and is_link look at the path itself, is_file and is_directory at what a link leads
    // to. So "dangling" exists and is a link, but is neither file nor directory.
    const kind_case cases[] = {
        {"plain", 1, 1, 0, 0},       {"dir", 1, 0, 1, 0},      {"to_file", 1, 1, 0, 1},
        {"to_dir", 1, 0, 1, 1},      {"dangling", 1, 0, 0, 1}, {"missing", 0, 0, 0, 0},
        {"plain/below", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file f(pathname(d / c.name));
        EXPECT_EQ(f.exists(), c.exists);
        EXPECT_EQ(f.is_file(), c.is_file);
        EXPECT_EQ(f.is_directory(), c.is_directory);
        EXPECT_EQ(f.is_link(), c.is_link);
    }
    file missing(pathname(d / "missing"));
    // The call is made for its side effect: it records the reason that get_error() returns. A
    // missing name gives ENOENT, a path that runs through a regular file ENOTDIR.
    missing.exists();
    EXPECT_EQ(missing.get_error(), ENOENT);
    file below(pathname(d / "plain/below"));
    below.exists();
    EXPECT_EQ(below.get_error(), ENOTDIR);
}

// ---------------------------------------------------------------- mk_dir / mk_tree

TEST(file, mk_dir_and_mk_tree) {
    scratch_dir d;
    scratch_dir::write(d / "f", "");

    file tree(pathname(d / "a/b/c"));
    EXPECT_EQ(tree.mk_tree(), 1);
    EXPECT_EQ(file(pathname(d / "a/b/c")).is_directory(), 1);
    EXPECT_EQ(tree.mk_tree(), 1) << "an existing tree is fine";
    // The trailing slash must not be taken for another, empty level.
    file trailing(pathname(d / "t/u/"));
    EXPECT_EQ(trailing.mk_tree(), 1);
    EXPECT_EQ(file(pathname(d / "t/u")).is_directory(), 1);

    // "f" is a regular file, so nothing can be created below it and the walk has to stop there
    // with the system's reason.
    file through_file(pathname(d / "f/x/y"));
    EXPECT_EQ(through_file.mk_tree(), 0);
    EXPECT_EQ(through_file.get_error(), ENOTDIR);
    file empty(pathname(""));
    EXPECT_EQ(empty.mk_tree(), 0);

    file one(pathname(d / "one"));
    EXPECT_EQ(one.mk_dir(), 1);
    EXPECT_EQ(one.mk_dir(), 1) << "an existing directory counts as made";
    // Something that already exists counts as success only if it is a directory; here it is a
    // file, so EEXIST is passed on.
    file on_file(pathname(d / "f"));
    EXPECT_EQ(on_file.mk_dir(), 0);
    EXPECT_EQ(on_file.get_error(), EEXIST);
    // Unlike mk_tree, mk_dir makes one level and expects the parent to be there.
    file no_parent(pathname(d / "none/x"));
    EXPECT_EQ(no_parent.mk_dir(), 0);
    EXPECT_EQ(no_parent.get_error(), ENOENT);
}

// ---------------------------------------------------------------- remove

// A tree whose links point at content outside it.
struct linked_tree {
    scratch_dir d;
    // Parents are made before their contents. Two links lead to the outside directory and one to
    // nothing, so a removal that followed links would either destroy "keep" or trip over the
    // missing target.
    linked_tree() {
        scratch_dir::make_dir(d / "outside");
        scratch_dir::write(d / "outside/keep", "k");
        scratch_dir::make_dir(d / "tree");
        scratch_dir::make_dir(d / "tree/sub");
        scratch_dir::write(d / "tree/sub/f", "f");
        scratch_dir::write(d / "tree/g", "g");
        scratch_dir::make_link(d / "outside", d / "tree/sub/dir_link");
        scratch_dir::make_link(d / "outside/keep", d / "tree/file_link");
        scratch_dir::make_link("gone", d / "tree/dangling");
    }
};

// Each entry has to be judged by its own type, not its target's: dir_link must be unlinked like a
// file and not entered, or "keep" would go with it.
TEST(file, remove_recursive_never_follows_links) {
    linked_tree t;
    file tree(pathname(t.d / "tree"));
    EXPECT_EQ(tree.remove(1), 1);
    EXPECT_FALSE(scratch_dir::present(t.d / "tree"));
    EXPECT_EQ(scratch_dir::names(t.d / "outside"), "keep");
    EXPECT_EQ(scratch_dir::read(t.d / "outside/keep"), "k");

    // A link to a directory given as the path itself: only the link goes.
    scratch_dir::make_link(t.d / "outside", t.d / "top_link");
    file top(pathname(t.d / "top_link"));
    EXPECT_EQ(top.remove(1), 1);
    EXPECT_FALSE(scratch_dir::present(t.d / "top_link"));
    EXPECT_EQ(scratch_dir::names(t.d / "outside"), "keep");
}

TEST(file, remove_plain) {
    linked_tree t;
    scratch_dir::make_dir(t.d / "empty");
    struct remove_case {
        const char* path;
        int result;
        int error;
    };
    // The rows run in order on one tree. By the time "tree" is reached its direct files and links
    // are gone, but sub/f is still there, so a plain remove fails with ENOTEMPTY.
    const remove_case cases[] = {
        {"tree/g", 1, 0},        {"tree/file_link", 1, 0}, {"tree/sub/dir_link", 1, 0},
        {"tree/dangling", 1, 0}, {"empty", 1, 0},          {"tree", 0, ENOTEMPTY},
        {"missing", 0, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        file f(pathname(t.d / c.path));
        EXPECT_EQ(f.remove(0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(f.get_error(), c.error);
            // A failed removal must leave the path as it was: "tree" is still present, and
            // "missing" is still absent.
            EXPECT_TRUE(!scratch_dir::present(t.d / c.path) == (c.error == ENOENT));
        } else {
            EXPECT_FALSE(scratch_dir::present(t.d / c.path));
        }
    }
    EXPECT_EQ(scratch_dir::names(t.d / "outside"), "keep");
    file missing(pathname(t.d / "missing"));
    // Recursive removal of a missing path is a failure too, not a success with nothing to do.
    EXPECT_EQ(missing.remove(1), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
}

// With unlink refused, the directories above cannot be emptied either. The error reported must be
// the EPERM that started it, not a later ENOTEMPTY from a parent.
TEST(file, remove_tree_reports_an_entry_it_cannot_delete) {
    linked_tree t;
    fault_env fe;
    fe.fail_calls_of("unlink", EPERM);
    scoped_env scope(&fe);
    file tree(pathname(t.d / "tree"));
    EXPECT_EQ(tree.remove(1), 0);
    EXPECT_EQ(tree.get_error(), EPERM);
    EXPECT_TRUE(scratch_dir::present(t.d / "tree/g"));
}

TEST(file, remove_by_pattern) {
    struct pattern_case {
        int descend;
        const char* left_top;
        const char* left_sub;
    };
    // Top: a.tmp b.txt e.tmp/ (empty) x.tmp/ (full) sub/ link.tmp -> outside,
    // dirlink -> outside (does not match, must not be searched).
    const pattern_case cases[] = {
        {0, "b.txt dirlink sub x.tmp", "c.tmp d.txt"},
        {1, "b.txt dirlink sub", "d.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descend);
        scratch_dir d;
        scratch_dir::make_dir(d / "outside");
        scratch_dir::write(d / "outside/q.tmp", "q");
        scratch_dir::make_dir(d / "top");
        scratch_dir::write(d / "top/a.tmp", "");
        scratch_dir::write(d / "top/b.txt", "");
        scratch_dir::make_dir(d / "top/e.tmp");
        scratch_dir::make_dir(d / "top/x.tmp");
        scratch_dir::write(d / "top/x.tmp/inner", "");
        scratch_dir::make_dir(d / "top/sub");
        scratch_dir::write(d / "top/sub/c.tmp", "");
        scratch_dir::write(d / "top/sub/d.txt", "");
        scratch_dir::make_link(d / "outside", d / "top/link.tmp");
        scratch_dir::make_link(d / "outside", d / "top/dirlink");

        file top(pathname(d / "top"));
        // The result is 1 in both cases, even though with 0 a matching directory had to stay. The
        // result alone does not tell whether everything that matches is gone.
        EXPECT_EQ(top.remove(ustring("*.tmp"), c.descend), 1);
        EXPECT_EQ(scratch_dir::names(d / "top"), c.left_top);
        EXPECT_EQ(scratch_dir::names(d / "top/sub"), c.left_sub);
        // q.tmp matches the pattern but lies behind links, so it survives only if neither link is
        // entered.
        EXPECT_EQ(scratch_dir::names(d / "outside"), "q.tmp");
    }
    scratch_dir d;
    file missing(pathname(d / "missing"));
    // A missing start directory is an error, unlike a pattern that matches nothing.
    EXPECT_EQ(missing.remove(ustring("*"), 1), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
}

// ---------------------------------------------------------------- list

TEST(file, list_by_pattern_in_name_order) {
    scratch_dir d;
    for (const char* n : {"b.c", "a.c", "c.h", "Z.c", ".hidden.c"})
        scratch_dir::write(d / n, "");
    scratch_dir::make_dir(d / "dir.c");

    struct list_case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // The order is by byte value: "." comes before "Z", and "Z" before "a". Unlike in a shell, "*"
    // also matches names that start with a dot. "?" stands for exactly one character, so "?.c"
    // leaves out dir.c.
    const list_case cases[] = {
        {"*", {".hidden.c", "Z.c", "a.c", "b.c", "c.h", "dir.c"}},
        {"*.c", {".hidden.c", "Z.c", "a.c", "b.c", "dir.c"}},
        {"?.c", {"Z.c", "a.c", "b.c"}},
        {"nothing*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // list appends to what the vector holds, and its result counts just the new entries. The
        // seed element shows that nothing is cleared.
        std::vector<pathname> out{pathname("kept")};
        file dir(pathname(d.path()));
        EXPECT_EQ(dir.list(out, ustring(c.pattern)), static_cast<int>(c.names.size()));
        std::vector<std::string> got;
        for (size_t i = 1; i < out.size(); ++i)
            got.push_back(out[i].to_mbcs());
        EXPECT_EQ(out[0].to_mbcs(), "kept");
        EXPECT_EQ(got, c.names);
    }
    std::vector<pathname> out;
    file missing(pathname(d / "missing"));
    // -1 marks a failure, so it cannot be confused with 0, the count for a directory without a
    // match.
    EXPECT_EQ(missing.list(out, ustring("*")), -1);
    EXPECT_EQ(missing.get_error(), ENOENT);
    file plain(pathname(d / "a.c"));
    EXPECT_EQ(plain.list(out, ustring("*")), -1);
    EXPECT_EQ(plain.get_error(), ENOTDIR);
}

// ---------------------------------------------------------------- copy / rename

TEST(file, copy_content_and_mode_replacing_the_destination) {
    scratch_dir d;
    // Large enough that the copy is unlikely to fit one read. i * 7 repeats every 256 bytes, and
    // adding i / 251 shifts the pattern along, so lost, repeated or swapped blocks change the
    // comparison.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    scratch_dir::write(d / "src", big, 0751);
    scratch_dir::make_dir(d / "out");
    // Mode 0600 differs from the source's 0751, so the mode check proves that the source's mode
    // replaced the old one.
    scratch_dir::write(d / "out/dst", "old", 0600);

    file src(pathname(d / "src"));
    file dst(pathname(d / "out/dst"));
    EXPECT_EQ(src.copy(dst, 0), 1);
    EXPECT_EQ(scratch_dir::read(d / "out/dst"), big);
    EXPECT_EQ(mode_of(d / "out/dst"), 0751u);
    EXPECT_EQ(scratch_dir::names(d / "out"), "dst") << "no temporary is left";
    EXPECT_EQ(scratch_dir::read(d / "src"), big);

    file empty_src(pathname(d / "empty"));
    scratch_dir::write(d / "empty", "");
    file empty_dst(pathname(d / "out/empty"));
    // With an empty source there is no data to write, but the destination must still be created.
    EXPECT_EQ(empty_src.copy(empty_dst, 0), 1);
    EXPECT_EQ(scratch_dir::read(d / "out/empty"), "");
}

TEST(file, copy_errors) {
    scratch_dir d;
    scratch_dir::make_dir(d / "dir");
    scratch_dir::write(d / "src", "new");
    file dir(pathname(d / "dir"));
    file target(pathname(d / "target"));
    // A directory is refused when copying; with the move flag it is accepted, as the move test
    // shows.
    EXPECT_EQ(dir.copy(target, 0), 0);
    EXPECT_EQ(dir.get_error(), EISDIR);
    file missing(pathname(d / "missing"));
    EXPECT_EQ(missing.copy(target, 0), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
    file src(pathname(d / "src"));
    file nowhere(pathname(d / "no/such/dir/x"));
    // The destination is at fault here, but the reason is recorded on the source, the object that
    // copy was called on.
    EXPECT_EQ(src.copy(nowhere, 0), 0);
    EXPECT_EQ(src.get_error(), ENOENT);
}

// Whichever call of a copy fails, the destination keeps its old content
// and no temporary file stays behind.
TEST(file, failed_copy_leaves_the_destination_intact) {
    scratch_dir d;
    scratch_dir::write(d / "src", "new content");
    scratch_dir::write(d / "dst", "old");
    long total;
    {
        // No fault is armed, so this run just counts the system calls of a successful copy. That
        // count is the range of the loop below.
        fault_env counter;
        scoped_env scope(&counter);
        file src(pathname(d / "src"));
        file dst(pathname(d / "dst"));
        ASSERT_EQ(src.copy(dst, 0), 1);
        total = counter.calls();
    }
    // If the copy bypassed the env, the count would be near zero and the loop would test next to
    // nothing.
    ASSERT_GT(total, 5);
    // Call numbers start at 1, so the loop includes total. Each round fails a different call of
    // the same copy, from the first to the last.
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        // Restored each round, because a round whose copy succeeds leaves the new content behind.
        scratch_dir::write(d / "dst", "old");
        fault_env fe;
        fe.fail_at(n, EIO);
        scoped_env scope(&fe);
        file src(pathname(d / "src"));
        file dst(pathname(d / "dst"));
        // Just two outcomes are accepted: 1 with the whole new content, or 0 with the whole old
        // one. Success is tolerated only if the failing call was a close.
        int rc = src.copy(dst, 0);
        std::string content = scratch_dir::read(d / "dst");
        if (fe.last_failed_op() == "close" && rc == 1) {
            // A close that fails only where no data is at stake.
            EXPECT_EQ(content, "new content");
        } else {
            EXPECT_EQ(rc, 0) << fe.last_failed_op();
            EXPECT_EQ(src.get_error(), EIO);
            EXPECT_EQ(content, "old") << fe.last_failed_op();
        }
        // A temporary file left in the directory would appear in this list, whichever call failed.
        EXPECT_EQ(scratch_dir::names(d.path()), "dst src");
    }
}

TEST(file, move_and_rename) {
    scratch_dir d;
    scratch_dir::make_dir(d / "tree");
    scratch_dir::write(d / "tree/f", "x");
    file tree(pathname(d / "tree"));
    file moved(pathname(d / "moved"));
    // The second argument 1 turns the copy into a move, which takes a directory with its content
    // in one step.
    EXPECT_EQ(tree.copy(moved, 1), 1);
    EXPECT_EQ(scratch_dir::read(d / "moved/f"), "x");
    EXPECT_FALSE(scratch_dir::present(d / "tree"));

    file f(pathname(d / "moved/f"));
    EXPECT_EQ(f.rename_to(pathname(d / "g"), 0), 1);
    EXPECT_EQ(scratch_dir::read(d / "g"), "x");
    // The object keeps the path it was made with and does not follow the renamed file, so a second
    // rename from the old path finds nothing.
    EXPECT_EQ(f.rename_to(pathname(d / "h"), 0), 0);
    EXPECT_EQ(f.get_error(), ENOENT);

    // Across file systems the move fails and the caller copies instead.
    fault_env fe;
    fe.fail_calls_of("rename", EXDEV);
    scoped_env scope(&fe);
    file g(pathname(d / "g"));
    file elsewhere(pathname(d / "elsewhere"));
    // A failed move must leave the source in place, because the caller still needs it for a copy.
    EXPECT_EQ(g.copy(elsewhere, 1), 0);
    EXPECT_EQ(g.get_error(), EXDEV);
    EXPECT_TRUE(scratch_dir::present(d / "g"));
}

// ---------------------------------------------------------------- temporary names

TEST(file, temp_names_are_created_atomically) {
    scratch_dir d;
    // The last argument chooses what is created: 1 a file, 0 a directory. The result is an
    // optional, empty on failure.
    auto f = file::get_temp_name(pathname(d.path()), ustring("SP"), 1);
    ASSERT_TRUE(f.has_value());
    std::string name = f->get_file().to_mbcs();
    // Two characters of prefix and six generated ones. With the empty prefix below just the six
    // remain.
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.substr(0, 2), "SP");
    EXPECT_EQ(f->get_parent().to_mbcs(), d.path());
    // The name comes with its file already made, empty and open to the owner alone, so no other
    // process can take the name in between.
    EXPECT_EQ(scratch_dir::read(f->to_mbcs()), "");
    EXPECT_EQ(mode_of(f->to_mbcs()), 0600u);

    auto dir = file::get_temp_name(pathname(d.path()), ustring(""), 0);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->get_file().length(), 6u);
    EXPECT_EQ(file(*dir).is_directory(), 1);
    EXPECT_EQ(mode_of(dir->to_mbcs()), 0700u);

    // A missing parent gives an empty result for both kinds; the parent is not created.
    EXPECT_FALSE(file::get_temp_name(pathname(d / "missing"), ustring("x"), 1).has_value());
    EXPECT_FALSE(file::get_temp_name(pathname(d / "missing"), ustring("x"), 0).has_value());
}

// Names are unique across threads, and a name whose file was removed is
// not handed out again.
TEST(file, temp_names_are_unique_under_concurrency) {
    scratch_dir d;
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    // One list per thread, with the outer vector sized beforehand, so threads write to separate
    // elements and need no lock.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Alternates files and directories, so both kinds must draw on names that do not
                // collide with each other.
                auto p = file::get_temp_name(pathname(d.path()), ustring("re"), (i % 2) ? 1 : 0);
                // A failure is skipped here and shows up later as a total below 2400.
                if (!p)
                    continue;
                made[static_cast<size_t>(t)].push_back(p->to_mbcs());
                if (i % 3 == 0)
                    file(*p).remove(1);  // freed names must stay unused
            }
        });
    }
    for (auto& th : pool)
        th.join();
    std::set<std::string> all;
    size_t count = 0;
    for (const auto& list : made) {
        count += list.size();
        all.insert(list.begin(), list.end());
    }
    // 8 threads times 300 names must give 2400. The set then holds as many only if no name was
    // handed out twice, even those whose file was removed at once.
    EXPECT_EQ(count, static_cast<size_t>(threads * per_thread));
    EXPECT_EQ(all.size(), count);
}

TEST(file, temp_name_retries_past_taken_names) {
    scratch_dir d;
    // Every attempt but the fourth finds its name taken.
    struct taken_env : fault_env {
        int attempts = 0;
        int open(const char* path, int flags, mode_t mode) override {
            // Counts exclusive creations only; for other opens the short circuit leaves the
            // counter alone. Attempts 1 to 3 fail with EEXIST and the fourth reaches the real
            // call.
            if ((flags & O_EXCL) && ++attempts < 4) {
                errno = EEXIST;
                return -1;
            }
            return fault_env::open(path, flags, mode);
        }
    } te;
    scoped_env scope(&te);
    auto p = file::get_temp_name(pathname(d.path()), ustring("x"), 1);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(te.attempts, 4);
    fault_env fe;
    fe.fail_calls_of("mkdir", ENOSPC);
    // Installed inside the first scope, so fe takes over from te for the rest of the test.
    scoped_env inner(&fe);
    // get_temp_name is static and has no object to keep an error in, so the reason arrives in
    // errno. Clearing it first rules out a leftover value.
    errno = 0;
    EXPECT_FALSE(file::get_temp_name(pathname(d.path()), ustring("x"), 0).has_value());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fe.calls_of("mkdir"), 1) << "only a taken name is retried";
}

// ---------------------------------------------------------------- attributes

TEST(file, mode_and_mask_layout) {
    // Pairs of mode and mask, checked in both directions. The single-bit rows fix the layout, and
    // the combined ones are sums: 0755 is 0x1C000 for the owner, 0x280000 for the group and
    // 0x2800000 for others, together 0x02A9C000.
    struct mask_case {
        mode_t mode;
        uint32_t mask;
    };
    const mask_case cases[] = {
        {0, 0},
        {0400, 0x4000},
        {0200, 0x8000},
        {0100, 0x10000},
        {04000, 0x20000},
        {0040, 0x80000},
        {0020, 0x100000},
        {0010, 0x200000},
        {02000, 0x400000},
        {0004, 0x800000},
        {0002, 0x1000000},
        {0001, 0x2000000},
        {0755, 0x02A9C000},  // rwx,rx,rx
        {0750, 0x0029C000},  // rwx,rx,
        {06777, 0x03FBC000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(file::mode_to_mask(c.mode), c.mask);
        EXPECT_EQ(file::mask_to_mode(c.mask), c.mode);
        // A mode from stat also carries the file type, which must not leak into the mask.
        EXPECT_EQ(file::mode_to_mask(c.mode | S_IFREG), c.mask);
    }
    EXPECT_EQ(file::mask_to_mode(0x40000), 0u) << "bit l has no mode bit";
    // The sticky bit has no place in the mask, so code that sets a mode from a mask has to
    // preserve it separately.
    EXPECT_EQ(file::mode_to_mask(S_ISVTX), 0u);
}

TEST(file, attributes_round_trip) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x", 0600);
    file f(pathname(d / "f"));
    // The last mask sets each bit of the layout, including 0x40000, which has no mode bit. It
    // comes back without it, as 0x03FBC000, or mode 06777.
    for (uint32_t mask : {0x02A9C000u, 0x0000C000u, 0x00C3C000u, 0x0062C000u, 0x03FFC000u}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(f.set_attributes(mask), 1);
        uint32_t got = 0;
        // Preset to -2, which is neither a likely id nor the -1 used for "no id", so values that
        // were not filled in are noticed.
        int uid = -2, gid = -2;
        ASSERT_EQ(f.get_attributes(got, uid, gid), 1);
        EXPECT_EQ(got, mask & ~0x40000u);
        EXPECT_EQ(uid, static_cast<int>(::getuid()));
        EXPECT_EQ(gid, static_cast<int>(::getgid()));
    }
    // The layout has no sticky bit: a directory keeps it.
    scratch_dir::make_dir(d / "sticky", 01777);
    ::chmod((d / "sticky").c_str(), 01777);
    file sticky(pathname(d / "sticky"));
    // The sticky bit has to be taken from the file's present mode: 01777 with a mask for 0755
    // becomes 01755, not 0755.
    EXPECT_EQ(sticky.set_attributes(0x02A9C000), 1);
    EXPECT_EQ(mode_of(d / "sticky"), 01755u);

    // A dangling link reports its own attributes.
    scratch_dir::make_link("nowhere", d / "dangling");
    uint32_t mask = 0;
    int uid = 0, gid = 0;
    // Following the link would fail with ENOENT, so success here shows that the link itself was
    // examined.
    EXPECT_EQ(file(pathname(d / "dangling")).get_attributes(mask, uid, gid), 1);

    file missing(pathname(d / "missing"));
    EXPECT_EQ(missing.get_attributes(mask, uid, gid), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
    EXPECT_EQ(missing.set_attributes(0x4000), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
}

// With the status held, a mode the file has already costs no call; another
// mode is set, and the held status follows it.
TEST(file, a_held_status_spares_setting_the_mode_the_file_has) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x", 0750);
    file f(pathname(d / "f"));
    // Must come before the counting env is installed, so that the call reading the status is not
    // counted.
    ASSERT_EQ(f.hold_status(), 1);
    fault_env counting;
    {
        scoped_env use(&counting);
        EXPECT_EQ(f.set_attributes(file::mode_to_mask(0750)), 1);
        // Zero calls of any kind: the mode is compared with the held status, without another look
        // at the file.
        EXPECT_EQ(counting.calls(), 0);
        EXPECT_EQ(f.set_attributes(file::mode_to_mask(0640)), 1);
        EXPECT_EQ(counting.calls_of("chmod"), 1);
        // Costs nothing because the change to 0640 also updated the held status. With a stale 0750
        // there would be a second chmod.
        EXPECT_EQ(f.set_attributes(file::mode_to_mask(0640)), 1);
        EXPECT_EQ(counting.calls_of("chmod"), 1);
    }
    EXPECT_EQ(mode_of(d / "f"), 0640u);
    // Without a held status the mode is always set.
    file plain(pathname(d / "f"));
    {
        scoped_env use(&counting);
        // The same counter goes on, so one more chmod makes 2, although the file already has this
        // mode.
        EXPECT_EQ(plain.set_attributes(file::mode_to_mask(0640)), 1);
    }
    EXPECT_EQ(counting.calls_of("chmod"), 2);
}

TEST(file, reset_attributes_makes_the_owner_able_to_write) {
    scratch_dir d;
    scratch_dir::write(d / "ro", "x", 0444);
    file f(pathname(d / "ro"));
    // Adds just the owner's write bit: 0444 becomes 0644, and group and others gain nothing.
    EXPECT_EQ(f.reset_attributes(), 1);
    EXPECT_EQ(mode_of(d / "ro"), 0644u);
    file missing(pathname(d / "missing"));
    EXPECT_EQ(missing.reset_attributes(), 0);
}

TEST(file, owner_and_group) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    scratch_dir::make_link("f", d / "l");
    file f(pathname(d / "f"));
    // An id of -1 means leave it as it is, so this succeeds without privileges.
    EXPECT_EQ(f.set_owner(-1), 1);
    EXPECT_EQ(f.set_group(-1), 1);
    // Giving a file to another user takes root, so this part is skipped for others.
    if (::geteuid() == 0) {
        // lchown acts on the link, not on its target.
        file l(pathname(d / "l"));
        EXPECT_EQ(l.set_owner(1), 1);
        EXPECT_EQ(l.set_group(2), 1);
        struct stat st {};
        ::lstat((d / "l").c_str(), &st);
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
        ::stat((d / "f").c_str(), &st);
        EXPECT_EQ(st.st_uid, 0u);
    }
    file missing(pathname(d / "missing"));
    // Holds for root and others alike, because the path lookup fails before ownership comes into
    // question.
    EXPECT_EQ(missing.set_owner(0), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
    EXPECT_EQ(missing.set_group(0), 0);
}

TEST(file, time_stamps_and_size) {
    scratch_dir d;
    scratch_dir::write(d / "f", "12345");
    scratch_dir::make_link("f", d / "l");
    file f(pathname(d / "f"));
    // The first argument is the access time, the second the write time. Different values make a
    // swap visible.
    EXPECT_EQ(f.set_time_stamps(1000000000, 1200000000), 1);
    EXPECT_EQ(f.last_access_time(), 1000000000);
    EXPECT_EQ(f.last_write_time(), 1200000000);
    // The status-change time cannot be set through this call; the system sets it to the current
    // time when the stamps change, so it lies after both.
    EXPECT_GT(f.creation_time(), 1200000000) << "status-change time";
    EXPECT_EQ(f.last_archive_time(), f.creation_time());
    EXPECT_EQ(f.get_size(), 5);
    EXPECT_TRUE(f.get_version().is_empty());

    // On a link the link itself changes, not its target.
    file l(pathname(d / "l"));
    EXPECT_EQ(l.set_time_stamps(5, 6), 1);
    EXPECT_EQ(f.last_write_time(), 1200000000);
    struct stat st {};
    ::lstat((d / "l").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 6);

    file missing(pathname(d / "missing"));
    // Size and times use -1 for failure, since 0 is a valid answer for both.
    EXPECT_EQ(missing.get_size(), -1);
    EXPECT_EQ(missing.last_write_time(), -1);
    EXPECT_EQ(missing.get_error(), ENOENT);
    EXPECT_EQ(missing.set_time_stamps(1, 2), 0);
}

TEST(file, sync_file_and_directory) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    EXPECT_EQ(file(pathname(d / "f")).sync(), 1);
    // Syncing a directory is what makes new or renamed entries in it durable, so it must work on
    // directories as well as on files.
    EXPECT_EQ(file(pathname(d.path())).sync(), 1);
    fault_env fe;
    fe.fail_calls_of("fsync", EIO);
    scoped_env scope(&fe);
    file f(pathname(d / "f"));
    EXPECT_EQ(f.sync(), 0);
    EXPECT_EQ(f.get_error(), EIO);
}

// ---------------------------------------------------------------- permissions

TEST(file, can_read_and_can_rename) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    scratch_dir::make_dir(d / "dir");
    EXPECT_EQ(file(pathname(d / "f")).can_read(), 1);
    EXPECT_EQ(file(pathname(d / "dir")).can_read(), 1);
    EXPECT_EQ(file(pathname(d / "f")).can_rename(), 1);
    file missing(pathname(d / "missing"));
    EXPECT_EQ(missing.can_read(), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);

    // Permission checks through the seam, so they also hold for root.
    fault_env fe;
    fe.fail_calls_of("access", EACCES);
    scoped_env scope(&fe);
    file f(pathname(d / "f"));
    EXPECT_EQ(f.can_read(), 0);
    EXPECT_EQ(f.get_error(), EACCES);
    // can_rename depends on an access check too, so the same fault stops it and is recorded the
    // same way.
    EXPECT_EQ(f.can_rename(), 0);
    EXPECT_EQ(f.get_error(), EACCES);
}

// ---------------------------------------------------------------- locks

// A child process that takes a lock on a file and holds it until told to
// let go.
class lock_holder {
  public:
    // flock and POSIX record locks are separate families in the kernel, and holding one does not
    // show up as the other, so a probe has to look for both.
    enum kind { flock_shared, flock_exclusive, posix_read, posix_write };

    // Returns only after the child has reported that it holds the lock, so the test needs no
    // waiting. One pipe carries that report, the other keeps the child alive until release.
    lock_holder(const std::string& path, kind k) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // A record write lock needs a descriptor open for writing; the other kinds work on a
            // read-only one.
            int fd = ::open(path.c_str(), k == posix_write ? O_RDWR : O_RDONLY);
            int rc = -1;
            if (k == flock_shared || k == flock_exclusive) {
                rc = ::flock(fd, k == flock_shared ? LOCK_SH : LOCK_EX);
            } else {
                struct flock fl {};
                fl.l_type = k == posix_read ? F_RDLCK : F_WRLCK;
                // Start and length stay zero from the initialiser, which means the whole file.
                fl.l_whence = SEEK_SET;
                rc = ::fcntl(fd, F_SETLK, &fl);
            }
            // After reporting, the child blocks in the read on the release pipe and so keeps its
            // lock. It leaves with _exit, so the test framework's exit handlers, inherited by the
            // fork, do not run twice.
            char c = rc == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Nothing is ever written to this end; closing it is the signal. The child closed its own
        // copy of it, since otherwise its read would never see the end of the pipe.
        _release = release[1];
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        ::close(ready[0]);
    }
    // Closing must come before waiting, or the parent would wait for a child that waits for it.
    // After the wait the child is gone and the kernel has dropped its lock.
    ~lock_holder() {
        ::close(_release);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

  private:
    pid_t _pid = -1;
    int _release = -1;
};

TEST(file, locks_held_by_another_process) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    struct lock_case {
        lock_holder::kind kind;
        const char* name;
        int as_destination;
        int as_source;
    };
    // As a destination (0) the file counts as locked under each of these locks. As a source (1)
    // just the exclusive ones matter, because shared locks allow others to read.
    const lock_case cases[] = {
        {lock_holder::flock_shared, "flock shared", 1, 0},
        {lock_holder::flock_exclusive, "flock exclusive", 1, 1},
        {lock_holder::posix_read, "record read lock", 1, 0},
        {lock_holder::posix_write, "record write lock", 1, 1},
    };
    file f(pathname(d / "f"));
    EXPECT_EQ(f.is_locked(0), 0);
    EXPECT_EQ(f.is_locked(1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round, so each lock is released before the next kind is taken.
        lock_holder holder(d / "f", c.kind);
        EXPECT_EQ(f.is_locked(0), c.as_destination);
        EXPECT_EQ(f.is_locked(1), c.as_source);
        EXPECT_EQ(f.can_rename(), 1) << "a lock does not stop a rename";
        EXPECT_EQ(f.can_read(), c.as_source ? 0 : 1);
    }
    EXPECT_EQ(f.is_locked(0), 0) << "released";
    // A missing file counts as not locked, not as an error.
    EXPECT_EQ(file(pathname(d / "missing")).is_locked(0), 0);
}

// Whether another process can take a lock on `path` right now.
bool child_can_lock(const std::string& path, bool use_flock) {
    // The attempt needs another process: record locks do not conflict within the process that owns
    // them.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        int rc;
        if (use_flock) {
            // Without LOCK_NB the child would wait for the lock and the parent for the child.
            // F_SETLK below likewise fails at once.
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } else {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            rc = ::fcntl(fd, F_SETLK, &fl);
        }
        ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was killed or could not take the lock counts as false. A lock it did get ends
    // with the child.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Our own locks do not make a file locked for us, and probing it never
// drops them (a POSIX record lock goes away when any descriptor of the file
// is closed, so the probe must not open and close the file behind it).
TEST(file, own_locks_do_not_count_and_survive_the_probe) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    scratch_dir::write(d / "g", "x");
    file f(pathname(d / "f"));
    file g(pathname(d / "g"));

    // Both descriptors stay open during the probes, because closing one would give its lock up.
    int ffd = ::open((d / "f").c_str(), O_RDWR);
    ASSERT_EQ(::flock(ffd, LOCK_EX), 0);
    int gfd = ::open((d / "g").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(gfd, F_SETLK, &fl), 0);

    EXPECT_EQ(f.is_locked(0), 0);
    EXPECT_EQ(f.is_locked(1), 0);
    EXPECT_EQ(g.is_locked(0), 0);
    EXPECT_EQ(g.is_locked(1), 0);
    // False means that the other process was refused, so our lock is still held after the probes.
    EXPECT_FALSE(child_can_lock(d / "f", true)) << "flock lost";
    EXPECT_FALSE(child_can_lock(d / "g", false)) << "record lock lost";
    ::close(ffd);
    ::close(gfd);
    // The control: once the descriptor is closed the helper answers true, so its earlier false was
    // due to the lock.
    EXPECT_TRUE(child_can_lock(d / "g", false));
}

TEST(file, a_running_program_is_locked_as_destination) {
    scratch_dir d;
    std::string program = d / "prog";
    {
        file sleep_bin(pathname("/bin/sleep"));
        file copy{pathname(program)};
        // The copy takes over the mode of the original, so it can be run, and it can be probed
        // without touching the system's program.
        ASSERT_EQ(sleep_bin.copy(copy, 0), 1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the program runs from the file.
    bool busy = false;
    // At most 200 tries with 10 ms between them, about two seconds. Opening for writing fails with
    // ETXTBSY once the kernel runs the program from this file, which makes it a test for the exec
    // having happened.
    for (int i = 0; i < 200 && !busy; ++i) {
        int fd = ::open(program.c_str(), O_WRONLY);
        if (fd < 0 && errno == ETXTBSY)
            busy = true;
        if (fd >= 0)
            ::close(fd);
        if (!busy)
            ::usleep(10000);
    }
    file f{pathname(program)};
    // A running program cannot be overwritten, so it is locked as a destination; reading it is
    // still possible, so it is free as a source.
    if (busy) {
        EXPECT_EQ(f.is_locked(0), 1);
        EXPECT_EQ(f.is_locked(1), 0);
    }
    ::kill(pid, SIGKILL);
    // Waiting makes sure the program is gone before the last check, and comes before the skip so
    // that no child is left behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!busy)
        GTEST_SKIP() << "this kernel does not report ETXTBSY";
    EXPECT_EQ(f.is_locked(0), 0);
}

// Without /proc/locks the probe falls back to descriptors.
TEST(file, lock_probe_without_proc_locks) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    struct no_proc_env : fault_env {
        int open(const char* path, int flags, mode_t mode) override {
            // Fails just this one path, so the probe believes the lock table is absent while its
            // other opens work as usual.
            if (std::string(path) == "/proc/locks") {
                errno = ENOENT;
                return -1;
            }
            return fault_env::open(path, flags, mode);
        }
    } np;
    scoped_env scope(&np);
    file f(pathname(d / "f"));
    {
        lock_holder holder(d / "f", lock_holder::flock_exclusive);
        EXPECT_EQ(f.is_locked(0), 1);
        EXPECT_EQ(f.is_locked(1), 1);
    }
    {
        lock_holder holder(d / "f", lock_holder::posix_write);
        // A record lock, unlike flock, has to be found by asking about the record lock itself, so
        // the fallback needs more than a trial flock.
        EXPECT_EQ(f.is_locked(0), 1);
    }
    EXPECT_EQ(f.is_locked(0), 0);
    // Proves that the descriptor fallback ran. The child takes its lock with a direct system call,
    // which this counter does not see.
    EXPECT_GT(np.calls_of("flock"), 0);
}

// ---------------------------------------------------------------- links

TEST(symblink, create_read_remove) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    // The target comes first, then the path of the link. A relative target is resolved from the
    // link's directory, here next to "f".
    symblink link(pathname("f"), pathname(d / "l"));
    // Constructing the object creates nothing on disk.
    EXPECT_EQ(link.exists(), 0);
    EXPECT_EQ(link.create(), 1);
    EXPECT_EQ(link.exists(), 1);
    pathname target;
    EXPECT_EQ(link.read_link_info(target), 1);
    EXPECT_EQ(target.to_mbcs(), "f") << "as stored, not resolved";
    // An existing link is not replaced, even though it already has the wanted target.
    EXPECT_EQ(link.create(), 0);
    EXPECT_EQ(link.get_error(), EEXIST);
    EXPECT_EQ(link.remove(), 1);
    EXPECT_EQ(link.exists(), 0);
    EXPECT_EQ(scratch_dir::read(d / "f"), "x");
    EXPECT_EQ(link.remove(), 0);
    EXPECT_EQ(link.get_error(), ENOENT);

    // A long target is read whole.
    std::string long_target(3000, 'a');
    symblink long_link(pathname(long_target), pathname(d / "long"));
    EXPECT_EQ(long_link.create(), 1);
    EXPECT_EQ(long_link.read_link_info(target), 1);
    EXPECT_EQ(target.to_mbcs(), long_target);

    // Never removes what is not a link.
    symblink not_link(pathname("x"), pathname(d / "f"));
    EXPECT_EQ(not_link.exists(), 0);
    EXPECT_EQ(not_link.remove(), 0);
    // EINVAL is also what readlink gives for a path that is not a link. The file must stay, so the
    // type has to be checked before anything is deleted.
    EXPECT_EQ(not_link.get_error(), EINVAL);
    EXPECT_EQ(not_link.read_link_info(target), 0);
    EXPECT_EQ(not_link.get_error(), EINVAL);
}

TEST(hardlink, create_exists_remove) {
    scratch_dir d;
    scratch_dir::write(d / "f", "x");
    scratch_dir::write(d / "other", "x");
    hardlink link(pathname(d / "f"), pathname(d / "h"));
    EXPECT_EQ(link.exists(), 0);
    EXPECT_EQ(link.create(), 1);
    EXPECT_EQ(link.exists(), 1);
    pathname target;
    EXPECT_EQ(link.read_link_info(target), 1);
    // A hard link stores no target name on disk, so the answer is the path the object was made
    // with.
    EXPECT_EQ(target.to_mbcs(), d / "f");
    EXPECT_EQ(link.create(), 0);
    EXPECT_EQ(link.get_error(), EEXIST);
    // Equal content is not enough: both names must lead to the same file, and "other" is a
    // separate one.
    EXPECT_EQ(hardlink(pathname(d / "f"), pathname(d / "other")).exists(), 0);
    // Takes away one name; the content lives on under "f".
    EXPECT_EQ(link.remove(), 1);
    EXPECT_EQ(link.exists(), 0);
    EXPECT_EQ(scratch_dir::read(d / "f"), "x");
    hardlink to_missing(pathname(d / "missing"), pathname(d / "h2"));
    EXPECT_EQ(to_missing.create(), 0);
    EXPECT_EQ(to_missing.get_error(), ENOENT);
}

}  // namespace
