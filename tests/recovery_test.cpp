// Runs that die: fsdeploy killed with SIGKILL at chosen points of an
// install or a removal, the next run that notices and refuses to go on, and
// `fsdeploy recover`, which rolls the run back or finishes it and leaves no
// service directory, control line or check file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

bool has(const fsdeploy_result& r, const std::string& what) {
    return r.output.find(what) != std::string::npos;
}

// The words of a blank-separated list.
std::vector<std::string> split_names(const std::string& names) {
    std::vector<std::string> out;
    for (size_t from = 0, end; from < names.size(); from = end + 1) {
        end = names.find(' ', from);
        if (end == std::string::npos)
            end = names.size();
        if (end > from)
            out.push_back(names.substr(from, end - from));
    }
    return out;
}

class recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        work = dir / "work";
        service = dir / "service";
        scratch_dir::make_dir(work);
        pack("1", {{"a", "one\n"}, {"d/b", "bee\n"}, {"d/c", "sea\n"}}, app1);
        pack("2", {{"a", "one, two\n"}, {"d/b", "bee bee\n"}, {"d/e", "e\n"}}, app2);
    }

    void pack(const std::string& version,
              const std::vector<std::pair<std::string, std::string>>& files, std::string& out) {
        const std::string src = dir / ("src" + version);
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/d");
        for (const auto& [path, content] : files)
            scratch_dir::write(src + "/" + path, content);
        out = dir / ("app" + version + ".fsp");
        const fsdeploy_result r =
            run_fsdeploy("pack --name app --version " + version + " " + out + " " + src);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::string install_args(const std::string& mode, const std::string& package) const {
        return "install --working-dir " + work + " --staging-dir " + service + " " + mode + " " +
               package + " " + target;
    }
    // fsdeploy with FSDEPLOY_TEST_KILL set to `kill`.
    fsdeploy_result killed(const std::string& kill, const std::string& args) const {
        return run_shell("FSDEPLOY_TEST_KILL=" + kill + " " + fsdeploy_binary() + " " + args +
                         " 2>&1");
    }
    fsdeploy_result recover() const { return run_fsdeploy("recover --working-dir " + work); }
    fsdeploy_result info() const { return run_fsdeploy("info --working-dir " + work + " app"); }

    // What a dead run may leave: lines in the control file, service
    // directories, check files.  Backup copies ("bk..." directories and
    // their lines) are kept for undo packages and do not count.
    std::string leftovers() const {
        std::string found;
        const std::string control = scratch_dir::read(work + "/service.ctl");
        for (size_t from = 0, end; control != "<missing>" && from < control.size();
             from = end + 1) {
            end = control.find('\n', from);
            if (end == std::string::npos)
                end = control.size();
            const std::string line = control.substr(from, end - from);
            if (!line.empty() && line.find(" :: " + service + "/bk") == std::string::npos)
                found += "service.ctl: " + line + "\n";
        }
        if (scratch_dir::present(service))
            for (const std::string& name : split_names(scratch_dir::names(service)))
                if (name.rfind("bk", 0) != 0)
                    found += "service area: " + name + "\n";
        const std::string checks =
            run_shell("find " + work + " -name '*.chk' -o -name '.chk-spare.*'").output;
        if (!checks.empty())
            found += "check files: " + checks;
        return found;
    }

    void expect_version(const std::string& version) {
        const bool two = version == "2";
        EXPECT_EQ(scratch_dir::read(target + "/a"), two ? "one, two\n" : "one\n");
        EXPECT_EQ(scratch_dir::read(target + "/d/b"), two ? "bee bee\n" : "bee\n");
        EXPECT_EQ(scratch_dir::present(target + "/d/c"), !two);
        EXPECT_EQ(scratch_dir::present(target + "/d/e"), two);
        const fsdeploy_result i = info();
        EXPECT_TRUE(has(i, "version:      " + version + "\n")) << i.output;
        EXPECT_TRUE(has(i, "state:        complete")) << i.output;
    }

    scratch_dir dir;
    std::string work, service, app1, app2;
    std::string target = dir / "t";
};

// An upgrade from 1 to 2 killed at each point of a transactional run.
TEST_F(recovery, a_dead_transactional_run_blocks_its_target_until_recover_rolls_back_or_commits) {
    struct kill_case {
        const char* kill;
        const char* left;  // the state recover reports
        bool committed;    // recover finishes the commit
    };
    const kill_case cases[] = {
        {"started:open:4", "started", false},    // in the middle of staging
        {"started:unlink:1", "started", false},  // a file staged, its check file going
        {"staged", "staged", false},
        {"committing", "committing", true},
        {"committing:rename:2", "committing", true},  // one file is in place already
    };
    for (const kill_case& c : cases) {
        SCOPED_TRACE(c.kill);
        run_shell("rm -rf " + target + " " + work + "/* " + service);
        ASSERT_EQ(run_fsdeploy(install_args("--transactional", app1)).status, 0);

        const fsdeploy_result dead = killed(c.kill, install_args("--transactional", app2));
        ASSERT_NE(dead.status, 0) << dead.output;
        EXPECT_FALSE(has(dead, "installed 3 of 3")) << dead.output;

        // The next run says so and changes nothing, whatever it is.
        const std::string before = leftovers();
        for (const char* mode : {"--transactional", ""}) {
            const fsdeploy_result next = run_fsdeploy(install_args(mode, app2));
            EXPECT_EQ(next.status, 3) << next.output;
            EXPECT_TRUE(has(next, "did not finish")) << next.output;
            EXPECT_TRUE(has(next, "fsdeploy recover")) << next.output;
        }
        const fsdeploy_result removal =
            run_fsdeploy("remove --working-dir " + work + " app " + target);
        EXPECT_EQ(removal.status, 3) << removal.output;
        EXPECT_EQ(leftovers(), before) << "the dead run's service data is not reused";

        const fsdeploy_result r = recover();
        EXPECT_EQ(r.status, 0) << r.output;
        if (c.committed) {
            EXPECT_TRUE(has(r, "completed the commit of app 2 into " + target)) << r.output;
        } else {
            EXPECT_TRUE(has(r, "rolled back the install of app 2")) << r.output;
            EXPECT_TRUE(has(r, std::string("left ") + c.left)) << r.output;
            EXPECT_TRUE(has(r, "app 1 stays installed")) << r.output;
        }
        EXPECT_EQ(leftovers(), "");
        expect_version(c.committed ? "2" : "1");
        EXPECT_TRUE(has(recover(), "nothing to recover"));

        // And the target takes runs again.
        const fsdeploy_result after = run_fsdeploy(install_args("--transactional", app2));
        EXPECT_EQ(after.status, 0) << after.output;
        expect_version("2");
    }
}

// A staged file that is damaged when the commit is finished is not moved;
// the rest is, and the package is recorded as incomplete until installed
// again.
TEST_F(recovery, a_damaged_staged_file_is_left_out_of_the_commit_and_reported) {
    ASSERT_EQ(run_fsdeploy(install_args("--transactional", app1)).status, 0);
    ASSERT_NE(killed("committing", install_args("--transactional", app2)).status, 0);
    const std::string staged = run_shell("find " + service + "/SP* -type f -name a").output;
    ASSERT_FALSE(staged.empty());
    scratch_dir::write(staged.substr(0, staged.find('\n')), "one, TWO\n");  // same size

    const fsdeploy_result r = recover();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r, "1 file could not be committed")) << r.output;
    EXPECT_TRUE(has(r, target + "/a")) << r.output;
    EXPECT_EQ(scratch_dir::read(target + "/a"), "one\n") << "the damaged copy is not installed";
    EXPECT_EQ(scratch_dir::read(target + "/d/e"), "e\n");
    EXPECT_TRUE(has(info(), "state:        incomplete")) << info().output;
    EXPECT_EQ(leftovers(), "");
    // An install of the same version completes it, without --reinstall.
    const fsdeploy_result again = run_fsdeploy(install_args("", app2));
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(has(again, "completing the install of app 2")) << again.output;
    expect_version("2");
}

// A package of many files (enough for the facts of its paths to be read on
// several threads): what is recorded of each staged copy when the run dies
// in its commit lets recover move every one into place, and what is
// recorded of each installed file is its own size and CRC-32, for a
// transactional and a direct install alike.
TEST_F(recovery, the_record_of_many_files_holds_the_facts_of_each) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 700; ++i)
        files.emplace_back("d/f" + std::to_string(i),
                           "file " + std::to_string(i) + std::string(i % 37, 'x') + "\n");
    std::string app3;
    pack("3", files, app3);
    // What "fsdeploy files -v -v" lists of each file: its size and CRC-32
    // (the columns are type, mode, owner, size, date, time, CRC-32, path).
    auto expect_recorded = [&] {
        std::map<std::string, std::string> listed;
        std::istringstream lines(run_fsdeploy("files -v -v --working-dir " + work + " app").output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words),
                                       std::istream_iterator<std::string>()};
            if (w.size() == 8)
                listed[w[7]] = w[3] + " " + w[6];
        }
        for (const auto& [path, content] : files) {
            char crc[16];
            std::snprintf(
                crc, sizeof crc, "%08lx",
                crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uInt>(content.size())));
            EXPECT_EQ(listed[target + "/" + path], std::to_string(content.size()) + " " + crc)
                << path;
        }
    };

    ASSERT_NE(killed("committing:rename:350", install_args("--transactional", app3)).status, 0);
    const fsdeploy_result r = recover();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "completed the commit of app 3 into " + target)) << r.output;
    for (const auto& [path, content] : files)
        ASSERT_EQ(scratch_dir::read(target + "/" + path), content) << path;
    EXPECT_TRUE(has(info(), "state:        complete")) << info().output;
    EXPECT_EQ(leftovers(), "");
    expect_recorded();

    for (const char* mode : {"--transactional", ""}) {
        SCOPED_TRACE(mode);
        run_shell("rm -rf " + target + " " + work + "/* " + service);
        const fsdeploy_result installed = run_fsdeploy(install_args(mode, app3));
        ASSERT_EQ(installed.status, 0) << installed.output;
        expect_recorded();
    }
}

// A direct install cannot be rolled back: what it wrote is recorded, so
// that installing again needs no option.
TEST_F(recovery, a_dead_direct_install_is_recorded_as_incomplete) {
    ASSERT_EQ(run_fsdeploy(install_args("", app1)).status, 0);
    ASSERT_NE(killed("started:open:4", install_args("", app2)).status, 0);
    EXPECT_EQ(run_fsdeploy(install_args("", app2)).status, 3);
    const fsdeploy_result r = recover();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "the direct install of app 2 into " + target)) << r.output;
    EXPECT_TRUE(has(info(), "state:        incomplete")) << info().output;
    EXPECT_EQ(leftovers(), "");
    const fsdeploy_result again = run_fsdeploy(install_args("", app2));
    EXPECT_EQ(again.status, 0) << again.output;
    expect_version("2");
    EXPECT_FALSE(scratch_dir::present(target + "/d/c")) << "version 1's file goes as well";
}

TEST_F(recovery, a_dead_removal_is_finished) {
    ASSERT_EQ(run_fsdeploy(install_args("", app1)).status, 0);
    const std::string remove = "remove --working-dir " + work + " app";
    ASSERT_NE(killed("started:unlink:2", remove).status, 0);
    EXPECT_EQ(run_fsdeploy(remove).status, 3);
    const fsdeploy_result r = recover();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "finished the removal of app 1 from " + target)) << r.output;
    EXPECT_FALSE(scratch_dir::present(target + "/a"));
    EXPECT_FALSE(scratch_dir::present(target + "/d"));
    EXPECT_EQ(run_fsdeploy("list -q --working-dir " + work).output, "");
}

// A run whose process still lives is not taken for dead.
TEST_F(recovery, a_run_that_is_still_going_is_left_alone) {
    ASSERT_EQ(run_fsdeploy(install_args("--transactional", app1)).status, 0);
    const std::string args = install_args("--transactional", app2);
    std::vector<std::string> words = {fsdeploy_binary()};
    for (size_t at = 0; at < args.size();) {
        const size_t blank = args.find(' ', at);
        words.push_back(
            args.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        at = blank == std::string::npos ? args.size() : blank + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"FSDEPLOY_TEST_KILL=staged/stop"};
    for (char** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    const fsdeploy_result alive = recover();
    EXPECT_EQ(alive.status, 0) << alive.output;
    EXPECT_TRUE(has(alive, "is still running in process " + std::to_string(child))) << alive.output;
    const fsdeploy_result next = run_fsdeploy(install_args("", app2));
    EXPECT_EQ(next.status, 3) << next.output;
    EXPECT_TRUE(has(next, "is running now")) << next.output;
    EXPECT_NE(leftovers(), "");

    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    const fsdeploy_result r = recover();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "rolled back")) << r.output;
    EXPECT_EQ(leftovers(), "");
    expect_version("1");
}

}  // namespace
