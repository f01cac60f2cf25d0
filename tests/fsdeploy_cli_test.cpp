// The fsdeploy command line as a user meets it: exit statuses, help and
// version, how much it says, and how it words a run that fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int file_count = 6;

// A packed tree of `file_count` files, a working directory and a staging
// area inside the scratch directory.
class fsdeploy_cli : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir / "src";
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/d");
        for (int i = 0; i < file_count; ++i)
            scratch_dir::write(src + "/d/f" + std::to_string(i),
                               "file " + std::to_string(i) + "\n");
        work = dir / "work";
        scratch_dir::make_dir(work);
        package = dir / "p.fsp";
        const fsdeploy_result packed = run_fsdeploy("pack " + package + " " + src);
        ASSERT_EQ(packed.status, 0) << packed.output;
    }

    // The run options with a staging area of `staging` (absolute).
    std::string common(const std::string& staging) const {
        return "--working-dir " + work + " --staging-dir " + staging.substr(1) + " ";
    }
    std::string common() const { return common(dir / "service"); }

    fsdeploy_result run(const std::string& command, const std::string& options,
                        const std::string& target) const {
        return run_fsdeploy(command + " " + common() + options + " " + package + " " + target);
    }

    scratch_dir dir;
    std::string src;
    std::string work;
    std::string package;
};

TEST_F(fsdeploy_cli, exit_statuses_tell_success_differences_and_failed_runs) {
    const std::string target = dir / "t";
    EXPECT_EQ(run("install", "", target).status, 0);
    EXPECT_EQ(run("verify", "", target).status, 0);
    scratch_dir::write(target + "/d/f1", "changed\n");
    const fsdeploy_result differs = run("verify", "", target);
    EXPECT_EQ(differs.status, 1) << differs.output;

    // Runs that did not do everything: 3, in either mode.
    struct failed_case {
        const char* what;
        const char* options;
    };
    const failed_case cases[] = {
        {"direct", ""},
        {"transactional", "--transactional"},
    };
    int n = 0;
    for (const failed_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string blocked = dir / ("blocked" + std::to_string(n++));
        // A non-empty directory where a file goes.
        scratch_dir::make_dir(blocked);
        scratch_dir::make_dir(blocked + "/d");
        scratch_dir::make_dir(blocked + "/d/f2");
        scratch_dir::write(blocked + "/d/f2/keep", "keep\n");
        const fsdeploy_result r = run("install", c.options, blocked);
        EXPECT_EQ(r.status, 3) << r.output;
    }
}

TEST_F(fsdeploy_cli, version_and_help_of_each_command) {
    for (const char* args : {"--version", "install --version"}) {
        const fsdeploy_result r = run_fsdeploy(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.output.rfind("fsdeploy ", 0), 0u) << args << "\n" << r.output;
        EXPECT_GT(r.output.size(), std::string("fsdeploy \n").size()) << r.output;
    }
    // Help wins wherever it stands, even over a fault in the same line.
    struct help_case {
        const char* args;
        const char* usage;
        std::vector<const char*> shows;
        std::vector<const char*> hides;
    };
    const help_case cases[] = {
        {"--help", "usage:", {"fsdeploy pack", "fsdeploy verify", "exit status"}, {}},
        {"pack -h", "usage: fsdeploy pack", {"-0", "--name N", "--version V"}, {"--transactional"}},
        {"install --help",
         "usage: fsdeploy install",
         {"--transactional", "--break-at", "--staging-dir", "3  the run failed"},
         {"-0 "}},
        {"verify a b -h", "usage: fsdeploy verify", {"--remote-root"}, {"--break-at"}},
        {"remove --bogus --help", "usage: fsdeploy remove", {"--working-dir"}, {"--name"}},
    };
    for (const help_case& c : cases) {
        const fsdeploy_result r = run_fsdeploy(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.rfind(c.usage, 0), 0u) << c.args << "\n" << r.output;
        for (const char* s : c.shows)
            EXPECT_NE(r.output.find(s), std::string::npos) << c.args << ": " << s;
        for (const char* s : c.hides)
            EXPECT_EQ(r.output.find(s), std::string::npos) << c.args << ": " << s;
    }
}

TEST_F(fsdeploy_cli, usage_errors_name_the_option_and_show_the_command) {
    struct usage_case {
        std::string args;
        const char* says;
    };
    const usage_case cases[] = {
        {"install --trace x a b", "option --trace wants a level from 0 to 9"},
        {"install --trace 10 a b", "option --trace"},
        {"install --trace -1 a b", "option --trace"},
        {"verify --transactional a b", "--transactional does not apply to verify"},
        {"pack -0 --break-at 5 p s", "--break-at does not apply to pack"},
        {"pack --version", "--version needs a value"},
        {"frobnicate --help", "unknown command frobnicate"},
        {"--bogus", "unknown option --bogus"},
    };
    for (const usage_case& c : cases) {
        const fsdeploy_result r = run_fsdeploy(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("usage"), std::string::npos) << c.args << "\n" << r.output;
    }
    // A valid level is no fault.
    const std::string target = dir / "t";
    const fsdeploy_result r = run("install", "--trace 0", target);
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
