// The undo package of an install that adds a large tree beside what a
// target holds: its removals are made and encoded on several threads, and
// installed it takes away every added file and directory, the deepest
// first, and puts back the file the install replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Every path below `dir`, sorted, one a line.
std::string tree_of(const std::string& dir) {
    return run_shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort").output;
}

TEST(fsdeploy_undo_tree, undo_of_a_large_new_tree_leaves_the_target_as_it_was) {
    scratch_dir dir;
    const std::string tree = dir / "tree", target = dir / "target", work = dir / "work";
    scratch_dir::make_dir(tree);
    scratch_dir::make_dir(tree + "/app");
    scratch_dir::write(tree + "/app/kept.conf", "new\n");
    // Files beside what exists, and a new tree of directories below it:
    // enough for the removals to be shared by several threads.
    for (int f = 0; f < 200; ++f)
        scratch_dir::write(tree + "/app/top" + std::to_string(f), std::to_string(f));
    scratch_dir::make_dir(tree + "/app/new");
    for (int d = 0; d < 24; ++d) {
        const std::string sub = tree + "/app/new/d" + std::to_string(d);
        scratch_dir::make_dir(sub);
        scratch_dir::make_dir(sub + "/deeper");
        for (int f = 0; f < 40; ++f) {
            scratch_dir::write(sub + "/f" + std::to_string(f), "x");
            scratch_dir::write(sub + "/deeper/g" + std::to_string(f), "y");
        }
    }
    scratch_dir::make_dir(target);
    scratch_dir::make_dir(target + "/app");
    scratch_dir::write(target + "/app/kept.conf", "old\n", 0600);
    ASSERT_EQ(run_shell("touch -d 2001-02-03 " + quoted(target + "/app/kept.conf")).status, 0);
    struct stat before {};
    ASSERT_EQ(stat((target + "/app/kept.conf").c_str(), &before), 0);
    const std::string listed = tree_of(target);

    fsdeploy_result packed =
        run_fsdeploy("pack -q --name app " + quoted(dir / "p.fsp") + " " + quoted(tree));
    ASSERT_EQ(packed.status, 0) << packed.output;
    fsdeploy_result installed =
        run_fsdeploy("install -q --replace-files --working-dir " + quoted(work) + " " +
                     quoted(dir / "p.fsp") + " " + quoted(target));
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_EQ(scratch_dir::read(target + "/app/kept.conf"), "new\n");
    ASSERT_TRUE(scratch_dir::present(target + "/app/new/d23/deeper/g39"));

    // Undone as a user undoes it, by the package's name: the snapshot that
    // gives the target its attributes back names the target itself, as the
    // packed tree's own directory does.
    fsdeploy_result undone = run_fsdeploy("undo -q --working-dir " + quoted(work) + " app");
    ASSERT_EQ(undone.status, 0) << undone.output;
    EXPECT_EQ(tree_of(target), listed);
    EXPECT_EQ(scratch_dir::read(target + "/app/kept.conf"), "old\n");
    struct stat after {};
    ASSERT_EQ(stat((target + "/app/kept.conf").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
}

}  // namespace
