// The environment of a verify: the working directory is listed once, and a
// check file that the listing did not hold is missing without a look.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "cli/fsdeploy/verify_env.h"
#include "engine/files/env.h"
#include "engine/files/run_roots.h"
#include "engine/run/configuration.h"
#include "service/check_file.h"
#include "tests/support/scratch_dir.h"

namespace {

class verify_env_test : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_dir::make_dir(target);
        base_configuration::set_var("working_dir", ustring(work));
        roots.add(target, root_kind::target);
        roots.add(work, root_kind::working);
    }
    void TearDown() override { base_configuration::reset(); }

    std::string check_path(const std::string& name) const {
        return check_file::unique_name(pathname(target + "/" + name)).to_mbcs();
    }

    scratch_dir d;
    std::string target = d / "t";
    std::string work = d / "work";
    run_roots roots;
};

TEST_F(verify_env_test, check_files_come_from_one_listing) {
    scratch_dir::make_dir(work);
    scratch_dir::write(check_path("marked"), target + "/marked");
    scratch_dir::write(work + "/service.ctl", "");
    fault_env below;
    verify_env e(roots, &below);
    scoped_env use(&e);

    EXPECT_TRUE(check_file::exists_for(pathname(target + "/marked")));
    EXPECT_TRUE(e.listed());
    below.reset_count();
    EXPECT_FALSE(check_file::exists_for(pathname(target + "/clean")));
    EXPECT_EQ(below.calls(), 0) << "answered from the listing";
    // A check file made after the listing is not seen; the one listed is
    // looked at, and so is every other name.
    scratch_dir::write(check_path("late"), target + "/late");
    EXPECT_FALSE(check_file::exists_for(pathname(target + "/late")));
    ASSERT_EQ(::unlink(check_path("marked").c_str()), 0);
    EXPECT_FALSE(check_file::exists_for(pathname(target + "/marked")));
    struct stat st {};
    EXPECT_EQ(e.lstat((work + "/service.ctl").c_str(), &st), 0);
    EXPECT_EQ(e.lstat((work + "/0000000g.chk").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(verify_env_test, a_working_directory_that_cannot_be_listed) {
    // Missing: it holds no check file.
    {
        fault_env below;
        verify_env e(roots, &below);
        scoped_env use(&e);
        EXPECT_FALSE(check_file::exists_for(pathname(target + "/f")));
        EXPECT_TRUE(e.listed());
    }
    // Unreadable: every look goes to the disk.
    scratch_dir::make_dir(work);
    scratch_dir::write(check_path("f"), target + "/f");
    fault_env below;
    below.fail_calls_of("fdopendir", EACCES);
    verify_env e(roots, &below);
    scoped_env use(&e);
    EXPECT_TRUE(check_file::exists_for(pathname(target + "/f")));
    EXPECT_FALSE(e.listed());
    below.reset_count();
    EXPECT_FALSE(check_file::exists_for(pathname(target + "/g")));
    EXPECT_GT(below.calls(), 0);
}

}  // namespace
