// Packages whose directories act on what is on the target: a remote
// directory with a wildcard source, expanded when it is installed, and a
// tree that removes what the package does not name (remove_extraneous),
// both run by the fsdeploy front end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_listing.h"

namespace {

// Writes a package file holding `package` and no data entries.
void write_package(const cm_package& package, const std::string& path) {
    std::string data, error;
    // A failed ASSERT returns from this helper only: the calling test records the failure and runs
    // on to its next statement.
    ASSERT_TRUE(encode_package(package, data, &error)) << error;
    file_output_channel sink{pathname(path), 0};
    zipping_channel writer(&sink);
    zip_entry head{ustring("package.fsd")};
    head.set_method(8);
    ASSERT_TRUE(writer.put_next_whole_entry(head));
    writer.write(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
    // Closing the writer also ends the entry still open, so no close_entry is needed. The error is
    // read after it to cover what the close itself writes, and the channel under it is closed
    // last.
    writer.close();
    ASSERT_EQ(writer.get_error(), 0);
    sink.close();
}

// GoogleTest builds a new fixture for each test, so no test sees another's scratch or working
// directory.
class package_remote : public ::testing::Test {
  protected:
    void SetUp() override {
        work = dir / "work";
        scratch_dir::make_dir(work);
    }
    // The division binds tighter than the plus signs, so the service path is joined first. The
    // trailing blank lets callers append a mode or a package path directly.
    std::string common() const {
        return "--working-dir " + work + " --staging-dir " + dir / "service" + " ";
    }
    scratch_dir dir;
    std::string work;
};

TEST_F(package_remote, a_remote_directory_with_a_pattern_takes_its_files_on_the_target) {
    const std::string remote = dir / "remote";
    scratch_dir::make_dir(remote);
    scratch_dir::write(remote + "/a.txt", "a\n", 0640);
    scratch_dir::write(remote + "/b.txt", "bb\n");
    scratch_dir::write(remote + "/c.log", "not this\n");

    cm_package package;
    package.set_name("remote");
    package.set_version("1");
    auto container = std::make_unique<cm_add_file_system_object_container>();
    // The container keeps ownership of its root; this pointer is used only to fill in the
    // definitions before the container is moved into the package.
    cm_directory* root = static_cast<cm_add_directory*>(container->get_root())->wrapped();
    ASSERT_EQ(root->set_definition("remote", "y"), 1);
    ASSERT_EQ(root->set_definition("source", remote + "/*.txt"), 1);
    // The target stays a variable in the package, so one package file can be installed into both
    // targets below.
    ASSERT_EQ(root->set_definition("destination", "$(target)/copied"), 1);
    // The clone is taken after the three definitions are set; taken earlier, the added directory
    // would lack them.
    container->add(std::unique_ptr<cm_command>(container->get_root()->clone()), 0);
    package.add_command(std::move(container));
    const std::string p = dir / "remote.fsp";
    write_package(package, p);

    for (const char* mode : {"", "--transactional "}) {
        SCOPED_TRACE(mode);
        // An empty mode gives "td" and the transactional one "tx", so the second install cannot
        // pass on files left by the first.
        const std::string target = dir / (std::string("t") + (*mode ? "x" : "d"));
        const fsdeploy_result r = run_fsdeploy("install " + common() + mode + "--remote-root " +
                                               remote + " " + p + " " + target);
        EXPECT_EQ(r.status, 0) << r.output;
        // The whole list of names is compared, which also proves that c.log, outside the pattern,
        // was not copied.
        EXPECT_EQ(scratch_dir::names(target + "/copied"), "a.txt b.txt") << r.output;
        EXPECT_EQ(scratch_dir::read(target + "/copied/a.txt"), "a\n");
        EXPECT_EQ(scratch_dir::read(target + "/copied/b.txt"), "bb\n");
        // The direct install gives each file its source's mode.  (A staged
        // remote file is committed with the mode its staged copy has.)
        if (*mode == '\0') {
            EXPECT_EQ(list_tree(target).at("copied/a.txt").mode, 0640u);
        }
    }
    // Outside the remote root the same package is refused before anything
    // is done.
    const fsdeploy_result refused = run_fsdeploy("install " + common() + p + " " + dir / "refused");
    // This command differs from the direct install above in its target and in having no
    // --remote-root.
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_FALSE(scratch_dir::present(dir / "refused/copied"));
}

TEST_F(package_remote, an_exact_tree_removes_what_the_package_does_not_name) {
    const std::string src = dir / "tree";
    scratch_dir::make_dir(src);
    scratch_dir::make_dir(src + "/sub");
    scratch_dir::write(src + "/keep.txt", "keep\n");
    scratch_dir::write(src + "/sub/also.txt", "also\n");
    const std::string p = dir / "exact.fsp";
    // The removal is asked for here alone: the install below gets no such option, so the package
    // itself must carry it.
    const fsdeploy_result packed = run_fsdeploy("pack -q --remove-extraneous " + p + " " + src);
    ASSERT_EQ(packed.status, 0) << packed.output;

    for (const char* mode : {"", "--transactional "}) {
        SCOPED_TRACE(mode);
        const std::string target = dir / (std::string("t") + (*mode ? "x" : "d"));
        scratch_dir::make_dir(target);
        scratch_dir::make_dir(target + "/sub");
        // The leftovers cover three cases: a directory that is not empty, a file inside a
        // directory the package does name, and a file at the top.
        scratch_dir::make_dir(target + "/junk");
        scratch_dir::write(target + "/junk/old.txt", "old\n");
        scratch_dir::write(target + "/sub/stale.txt", "stale\n");
        scratch_dir::write(target + "/extra.txt", "extra\n");
        const fsdeploy_result r = run_fsdeploy("install " + common() + mode + p + " " + target);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(scratch_dir::names(target), "keep.txt sub") << r.output;
        EXPECT_EQ(scratch_dir::names(target + "/sub"), "also.txt") << r.output;
        // The verify runs without the mode in both rounds, so a transactional install is held to
        // the same check as a direct one.
        const fsdeploy_result v = run_fsdeploy("verify " + common() + p + " " + target);
        EXPECT_EQ(v.status, 0) << v.output;
    }
}

}  // namespace
