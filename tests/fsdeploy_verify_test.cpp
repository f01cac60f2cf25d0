// fsdeploy verify of a package with many files, which compares them on
// several threads: what it reports, and in which order, is what it reports
// on one processor, where it compares them one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <string>

#include "engine/strings/pathname.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int directories = 6;
constexpr int files_each = 100;

std::string name_of(int d, int f) {
    return "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
}

class fsdeploy_verify : public ::testing::Test {
  protected:
    void SetUp() override {
        work = dir / "work";
        src = dir / "src";
        target = dir / "t";
        package = dir / "p.fsp";
        scratch_dir::make_dir(src);
        for (int d = 0; d < directories; ++d) {
            scratch_dir::make_dir(src + "/d" + std::to_string(d));
            for (int f = 0; f < files_each; ++f)
                scratch_dir::write(src + "/" + name_of(d, f), "content of " + name_of(d, f) + "\n");
        }
        ASSERT_EQ(run_fsdeploy("pack -q " + package + " " + src).status, 0);
        const fsdeploy_result installed =
            run_fsdeploy("install -q --working-dir " + work + " " + package + " " + target);
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    // verify, on every processor or (with `cpus`) through taskset.
    fsdeploy_result verify(const std::string& cpus = "") const {
        const std::string args = "verify --working-dir " + work + " " + package + " " + target;
        if (cpus.empty())
            return run_fsdeploy(args);
        return run_shell("taskset -c " + cpus + " " + fsdeploy_binary() + " " + args + " 2>&1");
    }

    scratch_dir dir;
    std::string work, src, target, package;
};

TEST_F(fsdeploy_verify, many_files_are_reported_as_on_one_processor) {
    const fsdeploy_result clean = verify();
    EXPECT_EQ(clean.status, 0) << clean.output;
    EXPECT_EQ(clean.output, "600 of 600 files and 7 of 7 directories verified\n");

    // A change of content behind the same size and time, a file gone, a
    // mode changed, a size changed, a directory in a file's place and a
    // directory's mode changed, spread over the package.
    const std::string content = target + "/" + name_of(0, 7);
    struct stat before {};
    ASSERT_EQ(::stat(content.c_str(), &before), 0);
    std::string same_size(static_cast<size_t>(before.st_size), 'x');
    scratch_dir::write(content, same_size);
    const struct utimbuf times = {before.st_atime, before.st_mtime};
    ASSERT_EQ(::utime(content.c_str(), &times), 0);
    ASSERT_EQ(::unlink((target + "/" + name_of(2, 50)).c_str()), 0);
    ASSERT_EQ(::chmod((target + "/" + name_of(3, 99)).c_str(), 0600), 0);
    // The longer file keeps its time: a slow run (a sanitizer build) would
    // otherwise write it seconds after the package's time, and verify would
    // report the time before the size.
    const std::string longer = target + "/" + name_of(4, 0);
    struct stat longer_before {};
    ASSERT_EQ(::stat(longer.c_str(), &longer_before), 0);
    scratch_dir::write(longer, "longer than it was before\n");
    const struct utimbuf longer_times = {longer_before.st_atime, longer_before.st_mtime};
    ASSERT_EQ(::utime(longer.c_str(), &longer_times), 0);
    ASSERT_EQ(::unlink((target + "/" + name_of(5, 1)).c_str()), 0);
    scratch_dir::make_dir(target + "/" + name_of(5, 1));
    // A directory whose mode changed, with its files as they were.
    ASSERT_EQ(::chmod((target + "/d1").c_str(), 0700), 0);

    const fsdeploy_result changed = verify();
    EXPECT_EQ(changed.status, 1) << changed.output;
    // In package order (which packs a directory's entries last first).
    const std::string t = target + "/";
    EXPECT_EQ(changed.output,
              "missing  file " + t + name_of(5, 1) + "\n" +  //
                  "differs  file " + t + name_of(4, 0) + ": size 26 bytes, the package has 21\n" +
                  "differs  file " + t + name_of(3, 99) + ": mode or owner\n" +  //
                  "missing  file " + t + name_of(2, 50) + "\n" +                 //
                  "differs  directory ./d1 " + t + "d1\n" +                      //
                  "differs  file " + content + ": content (its CRC-32 is not the package's)\n" +
                  "595 of 600 files and 6 of 7 directories verified: 2 missing, 4 different\n");

    // The same text, in the same order, however many processors it has.
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(verify().output, changed.output);
    const fsdeploy_result alone = verify("0");
    if (alone.output.find("taskset") != std::string::npos)
        GTEST_SKIP() << "no taskset here: " << alone.output;
    EXPECT_EQ(alone.status, changed.status);
    EXPECT_EQ(alone.output, changed.output);
}

// A check file in the working directory marks its file as left half
// written: verify finds it missing, though the file is there and whole, on
// several threads as on one; the files without one are verified.
TEST_F(fsdeploy_verify, a_file_with_a_check_file_is_missing) {
    const std::string left = target + "/" + name_of(1, 42);
    char name[16];
    std::snprintf(name, sizeof name, "%08x.chk", static_cast<unsigned>(pathname(left).hash_code()));
    scratch_dir::write(work + "/" + name, left);
    // A check file of a path the package does not hold changes nothing.
    scratch_dir::write(work + "/0000abcd.chk", target + "/not/in/the/package");

    const std::string expected = "missing  file " + left + "\n" +
                                 "599 of 600 files and 7 of 7 directories verified: 1 missing, 0 "
                                 "different\n";
    const fsdeploy_result all = verify();
    EXPECT_EQ(all.status, 1) << all.output;
    EXPECT_EQ(all.output, expected);
    const fsdeploy_result alone = verify("0");
    if (alone.output.find("taskset") != std::string::npos)
        GTEST_SKIP() << "no taskset here: " << alone.output;
    EXPECT_EQ(alone.output, expected);
}

}  // namespace
