// Packages made from packages, and packages of another form: a package
// rebuilt from a built one (its archive only, the tree gone) is the same
// file byte for byte; a package whose first entry is of the earlier form
// is refused, naming the format version it has.
#include <gtest/gtest.h>

#include <string>

#include "engine/archive/zipping_channel.h"
#include "engine/codec/codec.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

class package_rebuild : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir / "tree";
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/sub", 0700);
        scratch_dir::make_dir(src + "/sub/empty");
        scratch_dir::write(src + "/a.txt", sample_data(50000, true), 0644);
        scratch_dir::write(src + "/sub/b.bin", sample_data(9000, false), 0755);
        scratch_dir::write(src + "/sub/name with blanks", "");
        work = dir / "work";
        scratch_dir::make_dir(work);
    }
    scratch_dir dir;
    std::string src;
    std::string work;
};

TEST_F(package_rebuild, a_package_rebuilt_from_a_built_one_is_the_same_file) {
    for (const char* store : {"", "-0 "}) {
        SCOPED_TRACE(store);
        const std::string built = dir / "built.fsp";
        const std::string again = dir / "again.fsp";
        ASSERT_EQ(run_fsdeploy(std::string("pack -q ") + store + built + " " + src).status, 0);
        // The rebuild reads the built package only.
        ASSERT_EQ(::rename(src.c_str(), (dir / "moved").c_str()), 0);
        const fsdeploy_result r = run_fsdeploy("rebuild " + built + " " + again);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("rebuilt 3 files and 3 directories from " + built),
                  std::string::npos)
            << r.output;
        const std::string a = scratch_dir::read(built);
        const std::string b = scratch_dir::read(again);
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << "the rebuilt package differs";
        ASSERT_EQ(::rename((dir / "moved").c_str(), src.c_str()), 0);
    }
}

// Packed again into the tree it packs, a package does not take its
// earlier self in.
TEST_F(package_rebuild, a_package_inside_its_tree_leaves_itself_out) {
    const std::string inside = src + "/app.fsp";
    ASSERT_EQ(run_fsdeploy("pack -q " + inside + " " + src).status, 0);
    std::string first;
    ASSERT_EQ(run_command("unzip -Z1 " + inside, &first), 0) << first;
    const fsdeploy_result again = run_fsdeploy("pack " + inside + " " + src);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("packed 3 files and 3 directories"), std::string::npos)
        << again.output;
    std::string listed;
    ASSERT_EQ(run_command("unzip -Z1 " + inside, &listed), 0) << listed;
    EXPECT_EQ(listed.find("app.fsp"), std::string::npos) << listed;
    // The same entries as the first time.  (Not the same bytes: the tree's
    // own time changed when the first package was written into it.)
    EXPECT_EQ(listed, first);
}

TEST_F(package_rebuild, a_rebuild_of_a_damaged_package_fails_and_leaves_nothing) {
    const std::string built = dir / "built.fsp";
    ASSERT_EQ(run_fsdeploy("pack -q -0 " + built + " " + src).status, 0);
    std::string bytes = scratch_dir::read(built);
    const size_t at = bytes.find(sample_data(50000, true).substr(0, 100));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 50] ^= 1;
    scratch_dir::write(built, bytes);
    const fsdeploy_result r = run_fsdeploy("rebuild " + built + " " + dir / "again.fsp");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("error 125: "), std::string::npos) << r.output;
    EXPECT_FALSE(scratch_dir::present(dir / "again.fsp"));
    EXPECT_EQ(scratch_dir::names(dir.path()), "built.fsp tree work");
}

// The first entry of fsdeploy 0.1: the package's name, version and a list
// of file objects.
std::string object_list_package() {
    encoder e;
    e.encode_string_field(1, ustring("old"));
    e.encode_string_field(2, ustring("0.1"));
    e.encode_integer_field(3, 0);
    return make_archive({{"package.fsd", e.data(), 0}});
}

TEST_F(package_rebuild, a_package_of_the_earlier_form_is_refused_naming_its_version) {
    const std::string old = dir / "old.fsp";
    scratch_dir::write(old, object_list_package());
    const std::string common = "--working-dir " + work + " " + old + " " + dir / "t";
    for (const std::string& command : {"install " + common, "verify " + common, "remove " + common,
                                       "rebuild " + old + " " + dir / "new.fsp"}) {
        const fsdeploy_result r = run_fsdeploy(command);
        EXPECT_EQ(r.status, 3) << command << "\n" << r.output;
        EXPECT_NE(r.output.find("format version 1"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("reads version 2"), std::string::npos) << r.output;
    }
    EXPECT_FALSE(scratch_dir::present(dir / "t/old"));
}

}  // namespace
