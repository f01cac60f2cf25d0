// Links through the fsdeploy front end: pack keeps a tree as tar does
// (symbolic links with their text, a file with several names as one file
// and hard links), install puts it back the same in both modes, verify
// names links that changed, --follow-links packs what links lead to, and a
// package that plants a link out of the target cannot write through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

class fsdeploy_links : public ::testing::Test {
  protected:
    fsdeploy_links() {
        // The fixture: links relative, absolute, dangling, to a directory,
        // through a directory, leaving the tree, and a file with two names.
        scratch_dir::make_dir(dir / "src");
        scratch_dir::make_dir(dir / "src/sub");
        scratch_dir::make_dir(dir / "outside");
        scratch_dir::write(dir / "src/a.txt", "alpha\n");
        scratch_dir::write(dir / "src/sub/b.txt", "beta\n", 0640);
        ::chmod((dir / "src/sub/b.txt").c_str(), 0640);
        scratch_dir::make_link("a.txt", dir / "src/rel");
        scratch_dir::make_link("/nonexistent-fsdeploy/x", dir / "src/abs");
        scratch_dir::make_link("no/such/file", dir / "src/dangling");
        scratch_dir::make_link("sub", dir / "src/dirlink");
        scratch_dir::make_link("../a.txt", dir / "src/sub/up");
        scratch_dir::make_link("../../outside", dir / "src/sub/out");
        EXPECT_EQ(::link((dir / "src/a.txt").c_str(), (dir / "src/sub/hard").c_str()), 0);
    }

    // install, verify and remove keep their state in the scratch directory.
    fsdeploy_result fsdeploy(const std::string& args) {
        const bool has_state = args.rfind("pack ", 0) != 0 && args.rfind("build ", 0) != 0;
        return run_fsdeploy(args + (has_state ? " --working-dir " + dir / "work" : ""));
    }
    // Every entry with its type, mode and link text, as find lists them.
    std::string listing(const std::string& root) {
        return run_shell("cd '" + root + "' && find . -printf '%P %y %m %l\\n' | sort").output;
    }
    ino_t inode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    scratch_dir dir;
};

TEST_F(fsdeploy_links, a_round_trip_keeps_the_tree_as_it_was) {
    const fsdeploy_result packed = fsdeploy("pack " + dir / "p.fsp " + dir / "src");
    ASSERT_EQ(packed.status, 0) << packed.output;
    EXPECT_NE(packed.output.find("packed 2 files, 7 links and 2 directories"), std::string::npos)
        << packed.output;
    EXPECT_EQ(packed.output.find("warning"), std::string::npos) << packed.output;
    for (const char* mode : {"", "--transactional "}) {
        SCOPED_TRACE(mode);
        const std::string t = dir / (mode[0] != 0 ? "t2" : "t1");
        const fsdeploy_result installed =
            fsdeploy(std::string("install ") + mode + dir / "p.fsp " + t);
        ASSERT_EQ(installed.status, 0) << installed.output;
        const fsdeploy_result diff =
            run_shell("diff -r --no-dereference '" + dir / "src" + "' '" + t + "' 2>&1");
        EXPECT_EQ(diff.status, 0) << diff.output;
        EXPECT_EQ(listing(t), listing(dir / "src"));
        // The two names are one file again.
        EXPECT_EQ(inode(t + "/a.txt"), inode(t + "/sub/hard"));
        // Nothing was written through the link that leaves the target.
        EXPECT_EQ(scratch_dir::names(dir / "outside"), "");

        const fsdeploy_result verified = fsdeploy("verify " + dir / "p.fsp " + t);
        EXPECT_EQ(verified.status, 0) << verified.output;
    }

    // What changed is named.
    const std::string t = dir / "t1";
    ASSERT_EQ(::unlink((t + "/rel").c_str()), 0);
    scratch_dir::make_link("sub/b.txt", t + "/rel");
    ASSERT_EQ(::unlink((t + "/abs").c_str()), 0);
    scratch_dir::write(t + "/abs", "a file now\n");
    ASSERT_EQ(::unlink((t + "/sub/hard").c_str()), 0);
    scratch_dir::write(t + "/sub/hard", "alpha\n");
    const fsdeploy_result verified = fsdeploy("verify " + dir / "p.fsp " + t);
    EXPECT_EQ(verified.status, 1) << verified.output;
    for (const std::string& line :
         {"differs  symblink " + t +
              "/rel: the link holds \"sub/b.txt\", the package has \"a.txt\"",
          "differs  symblink " + t +
              "/abs: a regular file stands where the symbolic link should be",
          std::string("not the same file as ")}) {
        EXPECT_NE(verified.output.find(line), std::string::npos) << line << "\n" << verified.output;
    }

    // Removing takes the links away, never what they lead to.
    for (const char* target : {"t1", "t2"}) {
        const fsdeploy_result removed = fsdeploy("remove " + dir / "p.fsp " + dir / target);
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_EQ(scratch_dir::names(dir / target), "") << target;
    }
    EXPECT_EQ(scratch_dir::read(dir / "src/a.txt"), "alpha\n");
}

TEST_F(fsdeploy_links, follow_links_packs_what_the_links_lead_to) {
    scratch_dir::make_link("..", dir / "src/sub/loop");
    const fsdeploy_result packed = fsdeploy("pack --follow-links " + dir / "p.fsp " + dir / "src");
    ASSERT_EQ(packed.status, 0) << packed.output;
    for (const char* warned : {"skipped dangling symbolic link ", "src/dangling",
                               "src/sub/loop (it leads to a directory that holds it)"})
        EXPECT_NE(packed.output.find(warned), std::string::npos) << warned << "\n" << packed.output;
    const std::string t = dir / "t";
    const fsdeploy_result installed = fsdeploy("install " + dir / "p.fsp " + t);
    ASSERT_EQ(installed.status, 0) << installed.output;
    struct stat st {};
    for (const char* now_a_file : {"rel", "sub/up", "dirlink/b.txt"}) {
        ASSERT_EQ(::lstat((t + "/" + now_a_file).c_str(), &st), 0) << now_a_file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << now_a_file;
    }
    ASSERT_EQ(::lstat((t + "/dirlink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(scratch_dir::read(t + "/rel"), "alpha\n");
    EXPECT_EQ(scratch_dir::read(t + "/dirlink/b.txt"), "beta\n");
    EXPECT_FALSE(scratch_dir::present(t + "/dangling"));
    // A link that leads out of the tree is followed too, as the tree shows it.
    ASSERT_EQ(::lstat((t + "/sub/out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(fsdeploy_links, a_planted_link_out_of_the_target_is_no_way_out) {
    scratch_dir::make_dir(dir / "tree");
    scratch_dir::write(dir / "tree/x.txt", "x\n");
    scratch_dir::write(dir / "evil.def",
                       "package = evil\nversion = 1.0\n"
                       "add_link\n  source_file = \"" +
                           dir / "outside" +
                           "\"\n  destination = \"evil\"\nend\n"
                           "add_directory\n  location = tree\n  destination = evil\n"
                           "  add_file\n    name = x.txt\n    destination = x.txt\n  end\nend\n");
    const fsdeploy_result built = fsdeploy("build " + dir / "evil.def" + " -o " + dir / "evil.fsp");
    ASSERT_EQ(built.status, 0) << built.output;
    for (const char* mode : {"", "--transactional "}) {
        const fsdeploy_result installed =
            fsdeploy(std::string("install ") + mode + dir / "evil.fsp " + dir / "t");
        EXPECT_EQ(installed.status, 3) << installed.output;
        EXPECT_EQ(scratch_dir::names(dir / "outside"), "") << mode;
    }
}

}  // namespace
