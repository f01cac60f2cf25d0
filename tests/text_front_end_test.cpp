// fsdeploy build, show, pack --definition-only, and the undo packages of
// install, run as a user runs them: a definition with a nested directory,
// a file with substitution and a removal is built, shown, built again from
// what show printed, installed over an existing target and undone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// The single quotes keep the shell from splitting or expanding a path. The path itself must not
// contain a single quote.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// A snapshot of one path, taken before an install and compared after the undo. The defaults
// describe a path that is absent.
struct file_facts {
    bool present = false;
    mode_t mode = 0;
    time_t mtime = 0;
    std::string content;
};

file_facts facts(const std::string& path) {
    file_facts f;
    struct stat st {};
    // lstat describes a symbolic link itself, not what it points to. A path that cannot be
    // examined is reported as absent.
    if (lstat(path.c_str(), &st) != 0)
        return f;
    f.present = true;
    f.mode = st.st_mode & 07777;
    f.mtime = st.st_mtime;
    // Only a regular file is read; for a directory the content stays empty.
    if (S_ISREG(st.st_mode))
        f.content = scratch_dir::read(path);
    return f;
}

// Each test gets a fresh source tree, definition, working directory and empty target. The working
// directory is what ties the commands of a test together: install, undo and list must all be given
// the same one to see the same package database.
class text_front_end : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_dir::make_dir(dir / "def");
        scratch_dir::make_dir(dir / "def/tree");
        scratch_dir::make_dir(dir / "def/tree/etc");
        scratch_dir::write(dir / "def/tree/greeting.txt", "Hello $(GREETING)\n");
        scratch_dir::write(dir / "def/tree/readme", "new readme\n");
        scratch_dir::write(dir / "def/tree/etc/app.conf", "conf = 1\n");
        // The location is relative and is found beside the definition, not in the current
        // directory. The definition covers a renamed file (readme to README), a directory taken
        // whole (etc), and a variable replaced only in greeting.txt, which asks for it.
        scratch_dir::write(dir / "def/hello.def",
                           "package = hello\n"
                           "version = 1.0\n"
                           "variables\n"
                           "  GREETING = there\n"
                           "end\n"
                           "add_directory\n"
                           "  location = tree\n"
                           "  destination = app\n"
                           "  add_file\n"
                           "    name = greeting.txt\n"
                           "    destination = greeting.txt\n"
                           "    substitute_variables = y\n"
                           "  end\n"
                           "  add_file\n"
                           "    name = readme\n"
                           "    destination = README\n"
                           "  end\n"
                           "  add_directory\n"
                           "    name = etc\n"
                           "    descend_dirs = y\n"
                           "  end\n"
                           "end\n"
                           "remove_directory\n"
                           "  destination = app/old\n"
                           "end\n");
        scratch_dir::make_dir(dir / "work");
        scratch_dir::make_dir(dir / "target");
    }
    // Starts with a blank so that it can follow the subcommand directly.
    std::string work() const { return " --working-dir " + quoted(dir / "work"); }

    scratch_dir dir;
};

TEST_F(text_front_end, build_show_and_build_again_from_what_show_printed) {
    // The value given with --var wins over "there" in the definition, so "you" has to appear from
    // here on.
    fsdeploy_result built = run_fsdeploy("build " + quoted(dir / "def/hello.def") + " -o " +
                                         quoted(dir / "hello.fsp") + " --var GREETING=you");
    ASSERT_EQ(built.status, 0) << built.output;
    // The files are greeting.txt, README and app.conf, the directories app and app/etc. The
    // removal of app/old is not counted.
    EXPECT_NE(built.output.find("built 3 files and 2 directories"), std::string::npos)
        << built.output;

    fsdeploy_result shown = run_fsdeploy("show " + quoted(dir / "hello.fsp"));
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("destination = \"$(target)/app\""), std::string::npos)
        << shown.output;
    // The value from the command line is stored in the package. Without --source the keys of the
    // source side, such as location, are left out.
    EXPECT_NE(shown.output.find("GREETING = \"you\""), std::string::npos);
    EXPECT_EQ(shown.output.find("location"), std::string::npos) << shown.output;

    // With --source the location is printed as an absolute path. That is why the text can be built
    // from shown.def, which lies one directory above the original definition.
    fsdeploy_result source = run_fsdeploy("show --source " + quoted(dir / "hello.fsp"));
    ASSERT_EQ(source.status, 0) << source.output;
    EXPECT_NE(source.output.find("location = \"" + dir.path() + "/def\""), std::string::npos)
        << source.output;
    scratch_dir::write(dir / "shown.def", source.output);
    ASSERT_EQ(
        run_fsdeploy("build " + quoted(dir / "shown.def") + " -o " + quoted(dir / "again.fsp"))
            .status,
        0);
    // The second round must print exactly what the first did, so nothing is lost or changed
    // between showing and building.
    fsdeploy_result again = run_fsdeploy("show --source " + quoted(dir / "again.fsp"));
    EXPECT_EQ(again.output, source.output);

    // Installed, both give the same tree.
    for (const char* package : {"hello.fsp", "again.fsp"}) {
        // Each package gets a target of its own, such as t-hello.fsp, so files left by the first
        // install cannot hide a gap in the second.
        const std::string target = dir / (std::string("t-") + package);
        fsdeploy_result installed =
            run_fsdeploy("install" + work() + " " + quoted(dir / package) + " " + quoted(target));
        ASSERT_EQ(installed.status, 0) << installed.output;
        // again.fsp was built without --var, so its "you" can only come from the variables that
        // show printed.
        EXPECT_EQ(scratch_dir::read(target + "/app/greeting.txt"), "Hello you\n");
        EXPECT_EQ(scratch_dir::read(target + "/app/README"), "new readme\n");
        EXPECT_EQ(scratch_dir::read(target + "/app/etc/app.conf"), "conf = 1\n");
    }
}

TEST_F(text_front_end, a_faulty_definition_names_line_and_key_and_builds_nothing) {
    scratch_dir::write(dir / "bad.def",
                       "add_directory\n"
                       "  location = tree\n"
                       "  descend_dirs = perhaps\n"
                       "  add_file\n"
                       "    destination = x\n"
                       "  end\n"
                       "end\n");
    fsdeploy_result r =
        run_fsdeploy("build " + quoted(dir / "bad.def") + " -o " + quoted(dir / "bad.fsp"));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.output.find("error 601: line 3: the value of \"descend_dirs\" is not y or n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("error 99: line 4: section add_file needs a value for name"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(scratch_dir::present(dir / "bad.fsp"));
    // Without -o the status is 2 even though the definition is faulty as well; a wrong command
    // line takes precedence over the 3 of a bad definition.
    EXPECT_EQ(run_fsdeploy("build " + quoted(dir / "bad.def")).status, 2);
}

TEST_F(text_front_end, pack_definition_only_lists_the_tree) {
    fsdeploy_result r = run_fsdeploy("pack --definition-only " + quoted(dir / "def/tree"));
    ASSERT_EQ(r.status, 0) << r.output;
    // The location is the parent of the packed directory. app.conf lies in the nested etc, so
    // finding it below shows that the listing descends.
    EXPECT_NE(r.output.find("location = \"" + dir.path() + "/def\""), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("name = \"app.conf\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("name = \"greeting.txt\""), std::string::npos) << r.output;
    // What it printed builds.
    scratch_dir::write(dir / "tree.def", r.output);
    EXPECT_EQ(
        run_fsdeploy("build " + quoted(dir / "tree.def") + " -o " + quoted(dir / "t.fsp")).status,
        0);
}

TEST_F(text_front_end, undo_puts_back_what_the_install_replaced_and_removes_what_it_added) {
    ASSERT_EQ(
        run_fsdeploy("build " + quoted(dir / "def/hello.def") + " -o " + quoted(dir / "hello.fsp"))
            .status,
        0);
    const std::string target = dir / "target";
    // The target starts with one file to be replaced, under another mode and content, and one
    // directory to be removed.
    scratch_dir::make_dir(target + "/app");
    scratch_dir::write(target + "/app/README", "old readme\n", 0600);
    scratch_dir::make_dir(target + "/app/old");
    // An old date makes a restored time differ from the time of the install. It is set after the
    // entries are created, because creating an entry changes the time of the directory that holds
    // it.
    ASSERT_EQ(run_shell("touch -d 2001-02-03 " + quoted(target + "/app/README") + " " +
                        quoted(target + "/app/old") + " " + quoted(target + "/app"))
                  .status,
              0);
    const file_facts readme = facts(target + "/app/README");
    const file_facts app = facts(target + "/app");

    fsdeploy_result installed = run_fsdeploy(
        "install --replace-files" + work() + " --undo-package " + quoted(dir / "hello-undo.fsp") +
        " " + quoted(dir / "hello.fsp") + " " + quoted(target));
    ASSERT_EQ(installed.status, 0) << installed.output;
    // Checked before the undo, since putting back the old readme proves nothing unless it was
    // really replaced.
    ASSERT_EQ(scratch_dir::read(target + "/app/README"), "new readme\n");
    EXPECT_FALSE(scratch_dir::present(target + "/app/old"));
    ASSERT_TRUE(scratch_dir::present(dir / "hello-undo.fsp"));

    // The undo package is a package: installed, it puts the target back.
    fsdeploy_result undone = run_fsdeploy("install" + work() + " " +
                                          quoted(dir / "hello-undo.fsp") + " " + quoted(target));
    ASSERT_EQ(undone.status, 0) << undone.output;
    const file_facts readme_back = facts(target + "/app/README");
    EXPECT_EQ(readme_back.content, readme.content);
    EXPECT_EQ(readme_back.mode, 0600u);
    EXPECT_EQ(readme_back.mtime, readme.mtime);
    // Adding and removing entries changes the time of app, so it can match only if it is set after
    // the work inside the directory is done.
    EXPECT_EQ(facts(target + "/app").mtime, app.mtime);
    EXPECT_TRUE(scratch_dir::present(target + "/app/old"));
    EXPECT_FALSE(scratch_dir::present(target + "/app/greeting.txt"));
    EXPECT_FALSE(scratch_dir::present(target + "/app/etc"));
}

TEST_F(text_front_end, undo_by_name_after_the_fact) {
    ASSERT_EQ(
        run_fsdeploy("build " + quoted(dir / "def/hello.def") + " -o " + quoted(dir / "hello.fsp"))
            .status,
        0);
    const std::string target = dir / "target";
    // No undo package is asked for here, unlike in the test above, yet the undo below must find
    // one by the name of the package.
    ASSERT_EQ(
        run_fsdeploy("install" + work() + " " + quoted(dir / "hello.fsp") + " " + quoted(target))
            .status,
        0);
    // Makes sure something was installed, so that the empty target after the undo means something.
    ASSERT_TRUE(scratch_dir::present(target + "/app/etc/app.conf"));
    // The command is given no target, so it has to know from the working directory where hello was
    // installed.
    fsdeploy_result undone = run_fsdeploy("undo" + work() + " hello");
    ASSERT_EQ(undone.status, 0) << undone.output;
    // The target was empty before, so the app directory itself must go too, not only the files in
    // it.
    EXPECT_EQ(scratch_dir::names(target), "");
    // The package database no longer holds the install.
    fsdeploy_result listed = run_fsdeploy("list" + work());
    EXPECT_NE(listed.output.find("no packages are installed"), std::string::npos) << listed.output;
    // Once undone, there is nothing left to undo.
    fsdeploy_result again = run_fsdeploy("undo" + work() + " hello");
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.output.find("no undo package of hello"), std::string::npos) << again.output;
}

}  // namespace
