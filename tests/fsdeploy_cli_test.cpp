// The fsdeploy command line as a user meets it: exit statuses, help and
// version, how much it says, and how it words a run that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// Runs the fsdeploy program as a child process and checks what a caller can observe: exit status,
// printed text and the files left on disk. The fixture packs one small tree before each of its
// tests, and `run` builds command lines around that package with shared working and staging
// directories. Most tests are tables of cases, where a counter in the path gives a case its own
// target. The expected texts partly spell out the count, as in "5 of 6 files", so a change of
// `file_count` means changing those strings too.
constexpr int file_count = 6;

// A packed tree of `file_count` files, a working directory and a staging
// area inside the scratch directory.
class fsdeploy_cli : public ::testing::Test {
  protected:
    // An ASSERT that fails in SetUp keeps the test body from running, so no test goes on without a
    // package.
    void SetUp() override {
        src = dir / "src";
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/d");
        // With single-digit numbers each file is exactly 7 bytes ("file 1\n"). The verify tests
        // rely on that: "changed\n" has 8 bytes, and one message says that the package has 7.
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
        // The trailing space lets callers append options or the package path directly.
        return "--working-dir " + work + " --staging-dir " + staging + " ";
    }
    // Runs that use this default share one staging path inside the scratch directory; tests that
    // need a blocked or separate area pass their own path to the other overload.
    std::string common() const { return common(dir / "service"); }

    // Puts the options after the common ones and before the two operands: run("verify", "-v", t)
    // gives "verify --working-dir W --staging-dir S -v P t". Every command built here names the
    // fixture's own package, so a test with another package has to call run_fsdeploy itself.
    fsdeploy_result run(const std::string& command, const std::string& options,
                        const std::string& target) const {
        return run_fsdeploy(command + " " + common() + options + " " + package + " " + target);
    }

    scratch_dir dir;
    std::string src;
    std::string work;
    std::string package;
};

// Covers statuses 0, 1 and 3; status 2, for a faulty command line, has its own test below. Status
// 1 means that verify ran to its end and found a difference, while 3 means that the run itself did
// not do everything.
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
    // Numbers the targets, so that the transactional case does not meet files which the direct
    // case managed to install.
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
        // rfind with position 0 can match only at the very start, so this is a "starts with"
        // check. The help test below uses the same form for the usage line.
        EXPECT_EQ(r.output.rfind("fsdeploy ", 0), 0u) << args << "\n" << r.output;
        // Something must follow the name: "fsdeploy \n" alone is 10 characters, so at least one
        // character of version text is needed to pass.
        EXPECT_GT(r.output.size(), std::string("fsdeploy \n").size()) << r.output;
    }
    // Help wins wherever it stands, even over a fault in the same line.
    struct help_case {
        const char* args;
        const char* usage;
        // Texts that must appear in the help of the command, and below them texts of other
        // commands that must not leak into it.
        std::vector<const char*> shows;
        std::vector<const char*> hides;
    };
    // The last two rows put the help option after two operands and after an unknown option; both
    // still give status 0. The space in "-0 " limits the match to the option standing alone, not
    // to longer text that begins with -0.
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
    // The levels 10 and -1 lie just outside the range 0 to 9. `--version` after pack is an option
    // that takes a value, unlike after install, where it prints the program's version. An unknown
    // command stays an error even with `--help`, whereas an unknown option gives way to it. The
    // fixture makes none of the operands a, b, p and s; a missing package gives status 3
    // elsewhere, so status 2 shows that the line was refused first.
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
    // Level 0 is the lower bound, so a range check that leaves it out would fail here.
    const fsdeploy_result r = run("install", "--trace 0", target);
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(fsdeploy_cli, quiet_prints_only_errors_and_verbose_every_file) {
    const std::string target = dir / "t";
    struct quiet_case {
        std::string args;
        int status;
    };
    // Stays empty, so that the quiet verify against it finds every file missing and has to tell so
    // by status 1 alone.
    scratch_dir::make_dir(dir / "other");
    // The order matters: verify needs the installs before it, and remove comes last and empties
    // the target again. In `dir / "q.fsp " + src` the slash binds tighter than the plus, so the
    // space inside the literal is what separates the two arguments.
    const quiet_case silent[] = {
        {"pack -q " + dir / "q.fsp " + src, 0},
        {"install -q " + common() + package + " " + target, 0},
        {"install -q --transactional " + common() + package + " " + target, 0},
        {"verify -q " + common() + package + " " + target, 0},
        {"verify -q " + common() + package + " " + dir / "other", 1},
        {"remove -q " + common() + package + " " + target, 0},
    };
    for (const quiet_case& c : silent) {
        const fsdeploy_result r = run_fsdeploy(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output, "") << c.args;
    }

    // Errors still show.
    const fsdeploy_result missing =
        run_fsdeploy("install -q " + common() + dir / "none.fsp " + target);
    // A package that cannot be opened is a failed run, not a usage error, hence 3 and not 2.
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.output.find("cannot open the package"), std::string::npos) << missing.output;

    // verify lists what differs, and with -v every file.
    ASSERT_EQ(run("install", "", target).status, 0);
    // The changed file keeps its time, so that verify reports its size
    // however long the run took since the files were made.
    struct stat f1 {};
    ASSERT_EQ(::stat((target + "/d/f1").c_str(), &f1), 0);
    scratch_dir::write(target + "/d/f1", "changed\n");
    // The times were read before the write, and utimensat wants the access time first and the
    // modification time second. Restoring them has to come after the write, which sets a new
    // modification time.
    const struct timespec f1_times[2] = {f1.st_atim, f1.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (target + "/d/f1").c_str(), f1_times, 0), 0);
    ::unlink((target + "/d/f4").c_str());
    const fsdeploy_result normal = run("verify", "", target);
    EXPECT_EQ(normal.status, 1);
    // The status word is padded to nine columns, so "differs" and "missing" are followed by two
    // spaces and "ok" by seven. A change of that layout breaks these searches.
    EXPECT_NE(normal.output.find("differs  file " + target + "/d/f1: size 8 bytes"),
              std::string::npos)
        << normal.output;
    EXPECT_NE(normal.output.find("missing  file " + target + "/d/f4\n"), std::string::npos)
        << normal.output;
    EXPECT_EQ(normal.output.find("ok "), std::string::npos) << normal.output;
    // Of the 6 files f1 differs and f4 is gone, which leaves 4; both directories are still in
    // place.
    EXPECT_NE(normal.output.find("4 of 6 files and 2 of 2 directories verified: 1 missing, "
                                 "1 different\n"),
              std::string::npos)
        << normal.output;
    const fsdeploy_result verbose = run("verify", "-v", target);
    EXPECT_EQ(verbose.status, 1);
    // The four files that the test left alone; f1 and f4 are the other two.
    for (int i : {0, 2, 3, 5})
        EXPECT_NE(verbose.output.find("ok       file " + target + "/d/f" + std::to_string(i)),
                  std::string::npos)
            << verbose.output;
    EXPECT_NE(verbose.output.find("differs  file " + target + "/d/f1"), std::string::npos);
}

TEST_F(fsdeploy_cli, summaries_say_what_was_done) {
    // A non-empty directory where one file goes fails that file; a file
    // where the staging area goes fails every file before the commit.
    struct summary_case {
        const char* what;
        const char* options;
        bool blocked_file;
        bool blocked_staging;
        // TARGET stands for the target's path, which is known only inside the loop and is put in
        // there.
        const char* says;
        // Looks at f0, which is never the blocked file, and so tells whether the rest of the
        // package arrived.
        bool f0_installed;
    };
    // A transactional run that fails at commit is not rolled back: the five files that could be
    // placed stay, just as in the direct case. Only a failure during staging leaves the target
    // without the package's files.
    const summary_case cases[] = {
        {"direct, one file blocked", "", true, false,
         "installed 5 of 6 files and 2 of 2 directories into TARGET (direct); 1 file failed\n",
         true},
        {"transactional, one file blocked at commit", "--transactional", true, false,
         "installed 5 of 6 files and 2 of 2 directories into TARGET (transactional); 1 file "
         "failed after staging\n",
         true},
        {"transactional, no staging area", "--transactional", false, true,
         "staging failed: nothing was installed\n", false},
    };
    int n = 0;
    for (const summary_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string number = std::to_string(n++);
        const std::string target = dir / ("t" + number);
        scratch_dir::make_dir(target);
        if (c.blocked_file) {
            scratch_dir::make_dir(target + "/d");
            scratch_dir::make_dir(target + "/d/f2");
            scratch_dir::write(target + "/d/f2/keep", "keep\n");
        }
        std::string staging = dir / ("service" + number);
        if (c.blocked_staging) {
            scratch_dir::write(dir / ("blocker" + number), "");
            // A path below a regular file can never become a directory, and that holds for root
            // too, whom permission bits would not stop.
            staging = dir / ("blocker" + number) + "/service";
        }
        const fsdeploy_result r =
            run_fsdeploy("install " + common(staging) + c.options + " " + package + " " + target);
        EXPECT_EQ(r.status, 3) << r.output;
        std::string says = c.says;
        // Replaces the six letters of the placeholder. The staging message names no target, so the
        // search fails there and the text is used as it stands.
        if (const size_t at = says.find("TARGET"); at != std::string::npos)
            says.replace(at, 6, target);
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
        EXPECT_EQ(scratch_dir::present(target + "/d/f0"), c.f0_installed) << r.output;
    }
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(fsdeploy_cli, a_failure_shared_by_every_file_is_printed_once) {
    // A staging area that cannot be made fails the two directories too.
    const std::string files_only = "(the same for all " + std::to_string(file_count) + " files)";
    const std::string everything =
        "(the same for all " + std::to_string(file_count) + " files and 2 directories)";
    const std::string hint = "choose another with --staging-dir";
    struct shared_case {
        const char* what;
        const char* options;
        bool staging_blocked;  // a file where the staging area goes
        int files_blocked;     // non-empty directories where files go
        // Expected number of "failed (" lines, and equally of "error 25: " lines.
        size_t failure_lines;
        bool condensed;
        bool hint;
    };
    // Lines are merged only when every file fails alike: six of six blocked give one line, five of
    // six give five. With -v nothing is merged, so a blocked staging area gives 6 + 2 = 8 lines,
    // one for each file and each directory.
    const shared_case cases[] = {
        {"no staging area", "--transactional", true, 0, 1, true, true},
        {"no staging area, every line", "--transactional -v", true, 0, file_count + 2, false, true},
        {"every file blocked", "", false, file_count, 1, true, false},
        {"one file blocked", "", false, 1, 1, false, false},
        {"all but one blocked", "", false, file_count - 1, file_count - 1, false, false},
    };
    int n = 0;
    for (const shared_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string number = std::to_string(n++);
        const std::string target = dir / ("t" + number);
        scratch_dir::make_dir(target);
        scratch_dir::make_dir(target + "/d");
        // Blocks the files from f0 upwards, so a count of five leaves only f5 free.
        for (int i = 0; i < c.files_blocked; ++i) {
            const std::string f = target + "/d/f" + std::to_string(i);
            scratch_dir::make_dir(f);
            scratch_dir::write(f + "/keep", "keep\n");
        }
        std::string staging = dir / ("service" + number);
        if (c.staging_blocked) {
            scratch_dir::write(dir / ("blocker" + number), "");
            staging = dir / ("blocker" + number) + "/service";
        }
        const fsdeploy_result r =
            run_fsdeploy("install " + common(staging) + c.options + " " + package + " " + target);
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_EQ(occurrences(r.output, "failed ("), c.failure_lines) << r.output;
        EXPECT_EQ(occurrences(r.output, "error 25: "), c.failure_lines) << r.output;
        // The package log gives the system's reason in words, not its number.
        EXPECT_EQ(occurrences(r.output, "(error "), 0u) << r.output;
        // The directories fail along with the files only when the staging area is the cause;
        // blocked files leave them out of the note.
        const std::string& all = c.staging_blocked ? everything : files_only;
        // A merged failure carries the note twice in the output, although "failed (" and "error
        // 25: " are each expected once.
        EXPECT_EQ(occurrences(r.output, all), c.condensed ? 2u : 0u) << r.output;
        EXPECT_EQ(r.output.find(hint) != std::string::npos, c.hint) << r.output;
        if (c.hint) {
            EXPECT_NE(r.output.find("the staging area " + staging + " cannot be used"),
                      std::string::npos)
                << r.output;
        }
    }
}

// A package packed without --name is named after its file, so that two
// trees packed without names are two packages, not versions of one.
TEST_F(fsdeploy_cli, a_package_is_named_after_its_file_unless_named) {
    struct name_case {
        const char* file;
        const char* options;
        const char* name;
    };
    // Only a closing ".fsp" is dropped: "tool.1.2.fsp" keeps its other dots and gives "tool.1.2",
    // and "plain" stays whole. The options are joined straight to the file path, so "--name given
    // " has to end with a space.
    const name_case cases[] = {
        {"my-app.fsp", "", "my-app"},
        {"tool.1.2.fsp", "", "tool.1.2"},
        {"plain", "", "plain"},
        {"other.fsp", "--name given ", "given"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = dir / c.file;
        ASSERT_EQ(run_fsdeploy("pack " + std::string(c.options) + file + " " + src).status, 0);
        const fsdeploy_result r = run_fsdeploy("info " + file);
        // The newline closes the match; without it, a name that kept its ".fsp" would pass as
        // well.
        EXPECT_NE(r.output.find(std::string("name:         ") + c.name + "\n"), std::string::npos)
            << r.output;
    }
}

// A run whose files all fail for one cause stops after a few of them and
// says what it did not try; the summary counts those as not installed.
TEST_F(fsdeploy_cli, a_run_failing_alike_stops_and_says_what_it_did_not_try) {
    // More than the 10 failures after which the run stops, which the fixture's six files could not
    // reach: 25 - 10 = 15 files are left untried.
    const int many = 25;
    const std::string big = dir / "big";
    scratch_dir::make_dir(big);
    scratch_dir::make_dir(big + "/d");
    for (int i = 0; i < many; ++i)
        scratch_dir::write(big + "/d/f" + std::to_string(i), "x\n");
    const std::string big_package = dir / "big.fsp";
    ASSERT_EQ(run_fsdeploy("pack " + big_package + " " + big).status, 0);
    const std::string target = dir / "blocked";
    scratch_dir::make_dir(target);
    scratch_dir::make_dir(target + "/d");
    for (int i = 0; i < many; ++i) {
        const std::string f = target + "/d/f" + std::to_string(i);
        scratch_dir::make_dir(f);
        scratch_dir::write(f + "/keep", "keep\n");
    }
    const fsdeploy_result r =
        run_fsdeploy("install " + common() + "--replace-files " + big_package + " " + target);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_EQ(occurrences(r.output, "failed ("), 1u) << r.output;
    EXPECT_NE(r.output.find("(the same for the first 10 files)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("stopped after 10 files failed the same way: 15 files not tried"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("installed 0 of 25 files"), std::string::npos) << r.output;
    // The blocking directories keep their content, both for the files that were tried and for
    // those that were not.
    for (int i = 0; i < many; ++i)
        EXPECT_EQ(scratch_dir::read(target + "/d/f" + std::to_string(i) + "/keep"), "keep\n");
}

// The progress line as a person sees it: on a terminal it is drawn, redrawn
// in place and erased before the summary; with -q, into a pipe or into a
// file there is nothing of it.
TEST_F(fsdeploy_cli, progress_is_drawn_in_place_on_a_terminal_only) {
    // Stands before the variable is set, so that a skipped test leaves the environment as it was.
    if (std::system("command -v script > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no program to run fsdeploy under a pseudo-terminal (script)";
    const std::string bin = fsdeploy_binary();
    // Draw from the first file on, at every file.
    ::setenv("FSD_PROGRESS_DELAY_MS", "0", 1);
    // Returns only the output, without the status. `script` runs the command under a
    // pseudo-terminal and writes its own record to /dev/null. The command stands in single quotes,
    // so none of the paths may contain one.
    auto on_terminal = [&](const std::string& options, const std::string& target) {
        const std::string command = "script -qec '" + bin + " install " + common() + options + " " +
                                    package + " " + target + "' /dev/null";
        return run_shell(command).output;
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };

    // From here to the end only EXPECT checks are used. An ASSERT that failed would return before
    // the variable is unset and would leave it to later tests in this process.
    const std::string shown = on_terminal("", dir / "t1");
    EXPECT_GE(count(shown, "\rinstalling "), 2u) << shown;  // redrawn, not new lines
    // The six files and the two directories.
    EXPECT_NE(shown.find("installing " + std::to_string(file_count + 2) + "/" +
                         std::to_string(file_count + 2) + " entries"),
              std::string::npos)
        << shown;
    EXPECT_EQ(count(shown, "\ninstalling "), 0u) << shown;
    // Erased before the summary, which starts on a clean line.
    EXPECT_NE(shown.find("\r\033[Kinstalled " + std::to_string(file_count) + " of"),
              std::string::npos)
        << shown;

    EXPECT_EQ(on_terminal("-q", dir / "t2").find("installing "), std::string::npos);
    const fsdeploy_result piped = run("install", "", dir / "t3");
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
    // Only the error stream goes into the file, and it has to be empty: neither progress nor any
    // other message may end up there.
    const std::string to_file = bin + " install " + common() + package + " " + dir / "t4" +
                                " > /dev/null 2> " + dir / "err";
    EXPECT_EQ(std::system(to_file.c_str()), 0);
    EXPECT_EQ(scratch_dir::read(dir / "err"), "");
    ::unsetenv("FSD_PROGRESS_DELAY_MS");
}

// A user other than root (as root: the user "nobody") gets a working
// directory under $XDG_STATE_HOME and a service area in the nearest
// writable directory above the target: a transactional install needs no
// options.
TEST_F(fsdeploy_cli, a_user_other_than_root_installs_transactionally_without_options) {
    // Stays empty when the tests already run as an ordinary user; the commands below then run
    // without a prefix.
    std::string as_user;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "no program to run fsdeploy as another user (setpriv)";
        // Clearing the supplementary groups keeps root's group rights from letting the run reach
        // files that the user could not. The scratch directory is then opened for reading, since
        // this user has to get to the package in it.
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        ::chmod(dir.path().c_str(), 0755);
    }
    const std::string bin = fsdeploy_binary();
    // A build directory closed to that user would make the install fail for a reason that has
    // nothing to do with this test, so a trial run decides first.
    if (!as_user.empty() &&
        std::system((as_user + bin + " --version > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "the user nobody cannot run " << bin;
    const std::string home = dir / "home";
    const std::string apps = dir / "apps";
    for (const std::string& d : {home, apps}) {
        scratch_dir::make_dir(d);
        ::chmod(d.c_str(), 0777);  // whatever the umask
    }
    // `env` stands before the prefix, and the variables pass on through it to fsdeploy. The target
    // app does not exist yet, so the run has to create it in apps.
    const std::string command = "env XDG_STATE_HOME=" + home + "/state HOME=" + home + " " +
                                as_user + bin + " install --transactional " + package + " " + apps +
                                "/app 2>&1";
    const fsdeploy_result r = run_shell(command);
    const std::string& out = r.output;
    EXPECT_EQ(r.status, 0) << out;
    for (int i = 0; i < file_count; ++i) {
        EXPECT_EQ(scratch_dir::read(apps + "/app/d/f" + std::to_string(i)),
                  "file " + std::to_string(i) + "\n");
    }
    EXPECT_TRUE(scratch_dir::present(home + "/state/fsdeploy")) << out;
    // The service area lies beside app, not in it: apps is the nearest directory above the target
    // that exists and can be written.
    EXPECT_TRUE(scratch_dir::present(apps + "/.fsdeploy-service")) << out;
}

// verify says what differs: the size, the modification time, the mode.
TEST_F(fsdeploy_cli, verify_says_what_differs) {
    const std::string target = dir / "t";
    ASSERT_EQ(run("install", "", target).status, 0);
    struct change {
        const char* file;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    // Each change but the time keeps the file's modification time.
    auto keeping_time = [](const std::function<void(const std::string&)>& f) {
        // Holds its own copy of the function, because the returned wrapper is called long after
        // the argument is gone. It reads the times, makes the change and then puts the times back,
        // so that a new time is not reported in place of the size.
        return [f](const std::string& path) {
            struct stat st {};
            ::stat(path.c_str(), &st);
            f(path);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        };
    };
    // "longer now\n" has 11 bytes against the 7 of "file 1\n". The time message is checked only up
    // to the package's own value, which differs from run to run.
    const change changes[] = {
        {"d/f1", keeping_time([](const std::string& p) { scratch_dir::write(p, "longer now\n"); }),
         "size 11 bytes, the package has 7"},
        {"d/f2",
         [](const std::string& p) {
             const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), old, 0);
         },
         "modification time 1000000000, the package has "},
        {"d/f3", keeping_time([](const std::string& p) { ::chmod(p.c_str(), 0600); }),
         "mode or owner"},
    };
    // Each change has its own file, so a single verify can report all three without one hiding
    // another.
    for (const change& c : changes)
        c.make(target + "/" + c.file);
    const fsdeploy_result r = run("verify", "", target);
    EXPECT_EQ(r.status, 1);
    for (const change& c : changes) {
        EXPECT_NE(
            r.output.find(std::string("differs  file ") + target + "/" + c.file + ": " + c.says),
            std::string::npos)
            << c.file << "\n"
            << r.output;
    }
}

// A removal counts what it removed: a second one finds nothing there.
TEST_F(fsdeploy_cli, removal_counts_what_it_removed) {
    const std::string target = dir / "t";
    ASSERT_EQ(run("install", "", target).status, 0);
    ::unlink((target + "/d/f0").c_str());
    // Six files and d make 7 recorded entries, and the message counts them all as files. With f0
    // already deleted it says "removed 6 of 7", and the missing file does not spoil the status.
    const fsdeploy_result first = run("remove", "", target);
    EXPECT_EQ(first.status, 0) << first.output;
    // As recorded: the files and the directory d.
    EXPECT_NE(first.output.find("removed " + std::to_string(file_count) + " of " +
                                std::to_string(file_count + 1) + " files from " + target +
                                " (1 was not there)"),
              std::string::npos)
        << first.output;
    // Nothing is installed any more, so the wording changes to 6 files and 1 directory counted
    // apart. Even then the removal ends with status 0.
    const fsdeploy_result again = run("remove", "", target);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("removed 0 of " + std::to_string(file_count) +
                                " files and 0 of 1 directory from " + target +
                                ": the package is not installed there"),
              std::string::npos)
        << again.output;
}

// What fsdeploy --help tells of packing, the manual page and README tell
// too.
TEST(fsdeploy_cli_text, help_manual_and_readme_agree_on_pack_and_rebuild) {
    // The manual and the README are read from the source tree, which must therefore still be there
    // when the test runs. The checks need no package, and googletest does not allow TEST and
    // TEST_F in one suite, hence the separate suite name.
    auto read = [](const std::string& path) { return scratch_dir::read(path); };
    const std::string manual = read(FSD_SOURCE_DIR "/cli/fsdeploy/fsdeploy.1");
    const std::string readme = read(FSD_SOURCE_DIR "/README.md");
    const std::string help = run_fsdeploy("--help").output;
    for (const char* command : {"pack", "rebuild"}) {
        EXPECT_NE(help.find(std::string("fsdeploy ") + command + " "), std::string::npos)
            << command;
        EXPECT_NE(manual.find(std::string(".B fsdeploy ") + command), std::string::npos) << command;
        EXPECT_NE(readme.find(std::string("fsdeploy ") + command + " "), std::string::npos)
            << command;
    }
    const std::string pack_help = run_fsdeploy("pack --help").output;
    // The two spaces put before the option match its indented entry in the help, not just a
    // mention in running text.
    for (const char* option : {"-0", "--name", "--version", "--remove-extraneous"}) {
        EXPECT_NE(pack_help.find(std::string("  ") + option), std::string::npos) << option;
        std::string troff;
        // The manual source writes each hyphen of an option as a backslash and a hyphen, so
        // "--name" is searched for as "\-\-name".
        for (const char* c = option; *c != '\0'; ++c)
            troff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(manual.find(troff), std::string::npos) << troff;
        EXPECT_NE(readme.find(option), std::string::npos) << option;
    }
}

}  // namespace
