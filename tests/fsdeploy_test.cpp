// End-to-end runs of the fsdeploy front end on real trees: it loads the
// plug-in, creates every object through the factories and drives the phases.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/hostile_package.h"
#include "tests/support/scratch_dir.h"

namespace {

using run_result = fsdeploy_result;

run_result fsdeploy(const std::string& args) {
    return run_fsdeploy(args);
}

// A source tree with nested directories, an empty file and a file large
// enough to be broken in the middle of its entry.
class fsdeploy_run : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir / "src";
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/a");
        scratch_dir::make_dir(src + "/a/b");
        scratch_dir::write(src + "/top.txt", "top\n");
        scratch_dir::write(src + "/a/b/deep.txt", "deep\n", 0600);
        scratch_dir::write(src + "/empty", "");
        std::string big;
        uint32_t seed = 1;
        for (int i = 0; i < 600000; ++i) {
            seed = seed * 1103515245u + 12345u;
            big += static_cast<char>((i % 3 == 0) ? (seed >> 24) : 'a' + i % 26);
        }
        scratch_dir::write(src + "/a/big.bin", big, 0755);
        work = dir / "work";
        scratch_dir::make_dir(work);
    }

    std::string common() const {
        return "--working-dir " + work + " --staging-dir " + (dir.path() + "/service") + " ";
    }

    void expect_same_tree(const std::string& target) {
        for (const char* f : {"top.txt", "a/b/deep.txt", "empty", "a/big.bin"}) {
            EXPECT_TRUE(scratch_dir::read(target + "/" + f) == scratch_dir::read(src + "/" + f))
                << f << " differs";
        }
    }

    scratch_dir dir;
    std::string src;
    std::string work;
};

TEST_F(fsdeploy_run, pack_install_verify_remove_in_both_modes_and_with_breaks) {
    struct install_case {
        const char* pack_flags;
        const char* install_flags;
    };
    const install_case cases[] = {
        {"", ""},
        {"-0", ""},
        {"", "--transactional"},
        {"-0", "--transactional"},
        {"", "--break-at 700,5000,90000,300000"},
        {"-0", "--break-at 700,5000,90000,300000"},
        {"-0", "--transactional --break-at 3000,200000,400000"},
    };
    int n = 0;
    for (const install_case& c : cases) {
        SCOPED_TRACE(std::string(c.pack_flags) + " / " + c.install_flags);
        const std::string number = std::to_string(n++);
        std::string pkg = dir / ("p" + number + ".fsp");
        std::string target = dir / ("t" + number);
        run_result packed = fsdeploy(std::string("pack ") + c.pack_flags + " " + pkg + " " + src);
        ASSERT_EQ(packed.status, 0) << packed.output;

        run_result installed =
            fsdeploy("install " + common() + c.install_flags + " " + pkg + " " + target);
        ASSERT_EQ(installed.status, 0) << installed.output;
        expect_same_tree(target);
        // Nothing is left in the service control file or the working directory.
        EXPECT_EQ(scratch_dir::read(work + "/service.ctl").find(" :: "), std::string::npos);

        run_result verified = fsdeploy("verify " + common() + pkg + " " + target);
        EXPECT_EQ(verified.status, 0) << verified.output;

        scratch_dir::write(target + "/top.txt", "changed\n");
        verified = fsdeploy("verify " + common() + pkg + " " + target);
        EXPECT_EQ(verified.status, 1) << verified.output;
        EXPECT_NE(verified.output.find("differs"), std::string::npos) << verified.output;

        run_result removed = fsdeploy("remove " + common() + pkg + " " + target);
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_FALSE(scratch_dir::present(target + "/a"));
        EXPECT_FALSE(scratch_dir::present(target + "/top.txt"));
    }
}

TEST_F(fsdeploy_run, a_corrupted_package_installs_nothing_partial) {
    std::string pkg = dir / "p.fsp";
    ASSERT_EQ(fsdeploy("pack -0 " + pkg + " " + src).status, 0);
    // Flip one byte inside the stored data of a file.
    std::string bytes = scratch_dir::read(pkg);
    size_t at = bytes.find("deep\n");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] ^= 0x20;
    scratch_dir::write(pkg, bytes);
    std::string target = dir / "t";
    run_result r = fsdeploy("install " + common() + pkg + " " + target);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_FALSE(scratch_dir::present(target + "/a/b/deep.txt")) << r.output;
    EXPECT_NE(r.output.find("error "), std::string::npos) << r.output;
}

TEST_F(fsdeploy_run, a_package_cannot_write_outside_its_target) {
    // The last: a file where the target itself is.
    for (const char* destination : {"$(target)/../escaped", "/tmp/fsdeploy-escaped", "$(target)"}) {
        SCOPED_TRACE(destination);
        const std::string pkg = dir / "evil.fsp";
        hostile_package p;
        hostile_object o = package_file("x", "evil\n");
        o.destination = destination;
        p.objects.push_back(o);
        ASSERT_EQ(p.write(pkg), "");
        const std::string target = dir / "t";
        run_result r = fsdeploy("install " + common() + pkg + " " + target);
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("the package is refused"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the destination"), std::string::npos) << r.output;
        EXPECT_FALSE(scratch_dir::present(dir / "escaped"));
        EXPECT_EQ(scratch_dir::names(target), "");
    }
}

TEST_F(fsdeploy_run, bad_usage_and_missing_files_are_named) {
    // 2: the command line is wrong; 3: the run could not be done.
    struct usage_case {
        std::string args;
        const char* says;
        int status;
    };
    const usage_case cases[] = {
        {"", "usage", 2},
        {"frobnicate", "unknown command", 2},
        {"install onlyone", "wants PACKAGE TARGET_DIR", 2},
        {"install --bogus a b", "unknown option", 2},
        {"install --working-dir", "needs a value", 2},
        {"install --break-at x,y a b", "--break-at", 2},
        {"install " + common() + dir / "missing.fsp " + dir / "t", "cannot open the package", 3},
        {"verify " + common() + dir / "missing.fsp " + dir / "t", "cannot open the package", 3},
        {"install --config " + dir / "missing.conf " + dir / "p.fsp " + dir / "t",
         "cannot read the configuration", 3},
        {"pack " + dir / "p.fsp " + dir / "no-such-dir", "not a directory", 3},
    };
    for (const usage_case& c : cases) {
        run_result r = fsdeploy(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

}  // namespace
