// A tree packed by fsdeploy comes back as it was: installed directly and
// transactionally, every entry keeps its type, mode, owner, size, content
// and time (empty directories and odd names included), symbolic links their
// text; what a package cannot hold is left out with a warning; verify checks content; remove
// takes everything away again and keeps what is not the package's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/archive_helpers.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_listing.h"

namespace {

// Builds a source tree with awkward entries, packs it with the fsdeploy command line tool, and
// checks install, verify and remove against a listing of that tree. SetUp makes the tree and takes
// the listing before each test; run adds the shared directory options to a command, and
// expect_tree_at compares a target with the listing. A removal finds the record of an install
// through the working directory, so tests that want none pass another directory. Times are set on
// a link itself and not on its target.
void set_time(const std::string& path, long seconds) {
    const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The search goes on one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class package_roundtrip : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir / "tree";
        const std::string s = src;
        // The empty first entry makes the root, and parents stand before their children. That is
        // eight directories with the root and seven below it; the counts expected by the tests
        // rest on this.
        for (const char* d : {"", "/bin", "/empty", "/nested", "/nested/deep", "/nested/deep/x",
                              "/nested/deep/x/y", "/nested/deep/x/empty leaf"})
            scratch_dir::make_dir(s + d, 0755);
        // Eight regular files follow, from zero bytes to 3 MiB. Adding or dropping one changes the
        // totals in the expected messages.
        scratch_dir::write(s + "/a.txt", "alpha\n", 0644);
        scratch_dir::write(s + "/bin/tool", random_text(100000, 7), 0755);
        scratch_dir::write(s + "/big.txt", sample_data(3 << 20, true), 0640);
        scratch_dir::write(s + "/zero", "", 0600);
        scratch_dir::write(s + "/name with blanks.txt", "blanks\n", 0644);
        scratch_dir::write(s + "/quote's \"double\".txt", "quotes\n", 0644);
        // The bytes 0xE9 and 0xFF do not form valid UTF-8 here, so the name comes back only if no
        // step replaces what it cannot decode.
        scratch_dir::write(s + "/caf\xe9 \xff.bin", "not utf-8\n", 0644);
        scratch_dir::write(s + "/nested/deep/x/y/z.dat", "z\n", 0444);
        ASSERT_EQ(::mkfifo((s + "/pipe").c_str(), 0644), 0);
        // With the eight files, these two links make the 10 that install and verify count as
        // files.
        scratch_dir::make_link("a.txt", s + "/link");
        scratch_dir::make_link("bin", s + "/dirlink");
        ::chmod((s + "/bin").c_str(), 0750);
        ::chmod((s + "/empty").c_str(), 0700);
        ::chmod((s + "/nested/deep").c_str(), 0711);
        // Giving files away takes root's rights; in other runs the whole tree belongs to the
        // caller.
        if (::geteuid() == 0) {
            // Owners come back too (65534: nobody).
            ::lchown((s + "/bin/tool").c_str(), 65534, 65534);
            ::lchown((s + "/empty").c_str(), 65534, 65534);
        }
        // Times last, directories deepest first.
        long t = 1500000000;
        // Each file gets a time 1000 seconds after the one before, so times swapped between two
        // entries show as differences.
        for (const auto& [path, entry] : list_tree(s))
            if (entry.type == 'f')
                set_time(s + "/" + path, t += 1000);
        std::vector<std::string> dirs;
        for (const auto& [path, entry] : list_tree(s))
            if (entry.type == 'd')
                dirs.push_back(path);
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            set_time(s + "/" + *it, t += 1000);
        // list_tree does not return the root itself, so the root needs a call of its own.
        set_time(s, t += 1000);

        // Taken only now that modes, owners and times are final. The FIFO is dropped because the
        // package leaves it out, and each comparison would otherwise miss it in the target.
        expected = list_tree(s);
        expected.erase("pipe");
        work = dir / "work";
        scratch_dir::make_dir(work);
    }

    static std::string random_text(size_t size, unsigned seed) {
        std::string out = sample_data(size, false, seed);
        return out;
    }

    // The text ends in a blank so that run can put further options straight behind it.
    std::string common() const {
        return "--working-dir " + work + " --staging-dir " + dir / "service" + " ";
    }
    fsdeploy_result run(const std::string& command, const std::string& package,
                        const std::string& target, const std::string& options = "") const {
        return run_fsdeploy(command + " " + common() + options + " " + package + " " + target);
    }

    // The target holds the tree, and has the tree root's mode and time.
    void expect_tree_at(const std::string& target) {
        EXPECT_EQ(tree_differences(expected, list_tree(target)), "") << target;
        // The listing leaves out the root, so its mode and time are compared here.
        struct stat want {
        }, got{};
        ASSERT_EQ(::stat(src.c_str(), &want), 0);
        ASSERT_EQ(::stat(target.c_str(), &got), 0);
        // The mask drops the file type and keeps the permission bits together with set-user-ID,
        // set-group-ID and sticky.
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777) << target;
        EXPECT_EQ(got.st_mtime, want.st_mtime) << target;
    }

    scratch_dir dir;
    std::string src;
    std::string work;
    tree_listing expected;
};

TEST_F(package_roundtrip, a_tree_comes_back_as_it_was_in_both_modes_and_goes_again) {
    const std::string deflated = dir / "deflated.fsp";
    const std::string stored = dir / "stored.fsp";
    const fsdeploy_result packed = run_fsdeploy("pack " + deflated + " " + src);
    ASSERT_EQ(packed.status, 0) << packed.output;
    // One warning line for each entry left out, naming it.
    EXPECT_EQ(occurrences(packed.output, "warning: "), 1u) << packed.output;
    EXPECT_NE(packed.output.find("warning: skipped FIFO " + src + "/pipe"), std::string::npos)
        << packed.output;
    EXPECT_NE(packed.output.find("packed 8 files, 2 links and 8 directories into " + deflated),
              std::string::npos)
        << packed.output;
    // With -q neither the skipped FIFO nor the summary is printed, so the output must be empty.
    const fsdeploy_result packed0 = run_fsdeploy("pack -0 -q " + stored + " " + src);
    ASSERT_EQ(packed0.status, 0) << packed0.output;
    EXPECT_EQ(packed0.output, "");

    // Standard tools accept both packages.
    for (const std::string& p : {deflated, stored}) {
        std::string out;
        EXPECT_EQ(run_command("unzip -t " + p, &out), 0) << out;
        // testzip reads each member and returns the first bad name or None; a failed assert ends
        // python with a nonzero status.
        EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; "
                              "assert zipfile.ZipFile(sys.argv[1]).testzip() is None' " +
                                  p,
                              &out),
                  0)
            << out;
    }

    struct install_case {
        const char* what;
        // Refers to one of the two package paths above, which outlive the table.
        const std::string& package;
        const char* options;
        std::string target;
    };
    // The interrupted install has to end with the same messages and the same tree as the
    // undisturbed ones.
    const install_case cases[] = {
        {"direct, deflated", deflated, "", dir / "direct"},
        {"transactional, stored", stored, "--transactional", dir / "transactional"},
        {"direct, deflated, broken twice", deflated, "--break-at 200000,2000000", dir / "resumed"},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(c.what);
        const fsdeploy_result installed = run("install", c.package, c.target, c.options);
        ASSERT_EQ(installed.status, 0) << installed.output;
        // 10 is eight files plus two links; the 8 directories include the target itself.
        EXPECT_NE(installed.output.find("installed 10 of 10 files and 8 of 8 directories"),
                  std::string::npos)
            << installed.output;
        expect_tree_at(c.target);
        const fsdeploy_result verified = run("verify", c.package, c.target);
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("10 of 10 files and 8 of 8 directories verified"),
                  std::string::npos)
            << verified.output;

        // The install is recorded: its record says what goes.
        const fsdeploy_result removed = run("remove", c.package, c.target);
        EXPECT_EQ(removed.status, 0) << removed.output;
        // The recorded removal counts files, links and directories together: 8 + 2 + 7 = 17. The
        // target directory is not among them and has to remain.
        EXPECT_NE(removed.output.find("removed 17 of 17 files from " + c.target), std::string::npos)
            << removed.output;
        // Nothing is left but the target itself.
        EXPECT_TRUE(list_tree(c.target).empty()) << c.target;
        EXPECT_TRUE(scratch_dir::present(c.target));
    }
}

// The pack computes every file's CRC-32, so verify finds a change that
// keeps the size and the modification time.
TEST_F(package_roundtrip, verify_finds_changed_content_behind_the_same_size_and_time) {
    const std::string package = dir / "p.fsp";
    ASSERT_EQ(run_fsdeploy("pack -q " + package + " " + src).status, 0);
    const std::string target = dir / "t";
    ASSERT_EQ(run("install", package, target).status, 0);
    const std::string changed = target + "/nested/deep/x/y/z.dat";
    struct stat before {};
    ASSERT_EQ(::stat(changed.c_str(), &before), 0);
    ::chmod(changed.c_str(), 0644);
    // Still two bytes, with one letter changed. The file is read-only, so its mode is opened for
    // the write and restored afterwards; a changed mode would be a second difference.
    scratch_dir::write(changed, "Z\n");
    ::chmod(changed.c_str(), 0444);
    // The write moved the modification time. Putting it back last leaves the content as the only
    // difference.
    set_time(changed, before.st_mtime);
    const fsdeploy_result r = run("verify", package, target);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("differs  file " + changed + ": content"), std::string::npos)
        << r.output;
    EXPECT_EQ(occurrences(r.output, "differs "), 1u) << r.output;
}

// A directory that holds what the package does not own stays, said once;
// everything else goes.
TEST_F(package_roundtrip, remove_keeps_a_directory_that_holds_files_of_others) {
    const std::string package = dir / "p.fsp";
    ASSERT_EQ(run_fsdeploy("pack -q " + package + " " + src).status, 0);
    const std::string target = dir / "t";
    ASSERT_EQ(run("install", package, target).status, 0);
    // This one file keeps three directories in place: x, deep and nested.
    scratch_dir::write(target + "/nested/deep/x/mine.txt", "not the package's\n");
    // With the record and, from another working directory, without it: as
    // the package file says.
    for (const char* recorded : {"yes", "no"}) {
        SCOPED_TRACE(recorded);
        // The first pass took the package's entries away, so the second installs again around
        // mine.txt. The install is recorded under the usual working directory, and the removal
        // looks in other-work.
        if (recorded[0] == 'n') {
            ASSERT_EQ(run("install", package, target).status, 0);
            scratch_dir::make_dir(dir / "other-work");
        }
        const fsdeploy_result r = recorded[0] == 'y'
                                      ? run("remove", package, target)
                                      : run_fsdeploy("remove --working-dir " + dir / "other-work" +
                                                     " " + package + " " + target);
        EXPECT_EQ(r.status, 0) << r.output;
        // Three directories stay, but only the one that holds the foreign file directly is
        // reported.
        EXPECT_EQ(occurrences(r.output, "kept "), 1u) << r.output;
        EXPECT_NE(r.output.find("kept " + target +
                                "/nested/deep/x: it holds files the package does not own"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("error "), std::string::npos) << r.output;
        if (recorded[0] == 'n') {
            // Without a record, files and directories are counted apart. bin, empty, y and "empty
            // leaf" go while nested, deep and x stay, hence 4 of 7.
            EXPECT_NE(r.output.find("removed 10 of 10 files and 4 of 7 directories from " + target),
                      std::string::npos)
                << r.output;
        }
        EXPECT_EQ(scratch_dir::names(target), "nested");
        EXPECT_EQ(scratch_dir::names(target + "/nested/deep/x"), "mine.txt");
    }
}

TEST_F(package_roundtrip, a_removal_without_a_record_takes_what_the_package_names) {
    const std::string package = dir / "p.fsp";
    ASSERT_EQ(run_fsdeploy("pack -q " + package + " " + src).status, 0);
    const std::string target = dir / "t";
    ASSERT_EQ(run("install", package, target).status, 0);
    ::unlink((target + "/a.txt").c_str());
    scratch_dir::make_dir(dir / "other-work");
    const fsdeploy_result r =
        run_fsdeploy("remove --working-dir " + dir / "other-work" + " " + package + " " + target);
    // A file that is already gone is no failure: the status stays 0, and the count becomes 10 - 1
    // = 9 with a note.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("removed 9 of 10 files and 7 of 7 directories from " + target +
                            " (1 was not there)"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(list_tree(target).empty());
}

}  // namespace
