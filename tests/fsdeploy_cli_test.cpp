// The fsdeploy command line as a user meets it: exit statuses, help and
// version, how much it says, and how it words a run that fails.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
