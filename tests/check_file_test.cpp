// check_file names: the working directory as the configuration says at the
// moment of the call, followed by "%08x.chk" of the target's hash code, and
// exists_for looks at exactly that name.

#include "service/check_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/env.h"
#include "engine/run/configuration.h"
#include "engine/run/phase_scope.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string check_name(const pathname& target) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.chk", static_cast<unsigned>(target.hash_code()));
    return name;
}

class check_file_test : public ::testing::Test {
  protected:
    void TearDown() override { base_configuration::reset(); }
};

// Every change of the setting is followed at the next call, a setting seen
// before included, whatever form it takes.
TEST_F(check_file_test, names_follow_every_change_of_the_working_directory) {
    scratch_dir d;
    const pathname target("/srv/tree/a file.h");
    const std::string name = check_name(target);
    struct case_ {
        std::string setting;
        std::string expected;  // the directory part
    } cases[] = {
        {d.path() + "/one", d.path() + "/one/"},
        {d.path() + "/two/", d.path() + "/two/"},
        {d.path() + "/one", d.path() + "/one/"},
        {"/", "/"},
        {"", ""},
        {d.path() + "/n\xc3\xa9", d.path() + "/n\xc3\xa9/"},
    };
    for (const case_& c : cases) {
        base_configuration::set_var("working_dir", ustring(c.setting));
        EXPECT_EQ(check_file::unique_name(target).to_mbcs(), c.expected + name) << c.setting;
    }
    base_configuration::reset();
    EXPECT_EQ(check_file::unique_name(target).to_mbcs(), "/var/lib/fsdeploy/" + name);
}

// exists_for answers for the name unique_name gives, and for no other.
TEST_F(check_file_test, exists_for_looks_at_the_name_of_its_target) {
    scratch_dir d;
    base_configuration::set_var("working_dir", ustring(d.path()));
    const pathname target("/srv/tree/file"), other("/srv/tree/other");
    EXPECT_EQ(check_file::exists_for(target), 0);
    {
        check_file marker(target);
        ASSERT_EQ(marker.create(), 1);
        EXPECT_EQ(check_file::exists_for(target), 1);
        EXPECT_EQ(check_file::exists_for(other), 0);
        // Another working directory holds no check file of the target.
        base_configuration::set_var("working_dir", ustring(d.path() + "/elsewhere"));
        EXPECT_EQ(check_file::exists_for(target), 0);
        base_configuration::set_var("working_dir", ustring(d.path()));
    }
    EXPECT_EQ(check_file::exists_for(target), 0);

    // A relative setting is looked for from the current directory.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    base_configuration::set_var("working_dir", ustring("rel"));
    env::current()->forget_resolutions();
    ASSERT_EQ(::mkdir((d / "rel").c_str(), 0755), 0);
    scratch_dir::write(d / ("rel/" + check_name(target)), "x");
    EXPECT_EQ(check_file::exists_for(target), 1);
    ASSERT_EQ(::chdir(before), 0);
}

// Names asked for on several threads while the setting changes are each
// made of one whole setting, never of a mixture or of freed text.
TEST_F(check_file_test, names_asked_for_on_several_threads_while_the_setting_changes) {
    const std::vector<std::string> settings = {"/w/first", "/w/second/much/longer/than/the/first",
                                               "/w/third"};
    const pathname target("/t");
    std::set<std::string> valid;
    for (const std::string& s : settings)
        valid.insert(s + "/" + check_name(target));
    base_configuration::set_var("working_dir", ustring(settings[0]));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load())
                if (valid.count(check_file::unique_name(target).to_mbcs()) == 0)
                    ++wrong;
        });
    for (int i = 0; i < 3000; ++i)
        base_configuration::set_var("working_dir", ustring(settings[i % settings.size()]));
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Links (stat's st_nlink) of a path; 0 when it is not there.
nlink_t links_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// In a phase, a check file is a second name of a spare that holds its
// target's text (a shorter text after a longer one included); one that is
// kept keeps its own text while later ones are made; when the phase ends
// only the kept one is left.
TEST_F(check_file_test, in_a_phase_check_files_are_links_of_spares_that_the_phase_removes) {
    scratch_dir d;
    base_configuration::set_var("working_dir", ustring(d.path()));
    const pathname kept_target("/srv/tree/kept"), longer("/srv/tree/a/much/longer/name"),
        shorter("/srv/b");
    {
        phase_scope phase;
        check_file kept(kept_target, 0);
        ASSERT_EQ(kept.create(), 1);
        const std::string kept_path = kept.get_check_path().to_mbcs();
        EXPECT_EQ(links_of(kept_path), 2u);
        for (const pathname& t : {longer, shorter, longer, shorter}) {
            check_file marker(t);
            ASSERT_EQ(marker.create(), 1);
            const std::string path = marker.get_check_path().to_mbcs();
            EXPECT_EQ(scratch_dir::read(path), t.to_mbcs());
            EXPECT_EQ(links_of(path), 2u);
            EXPECT_EQ(scratch_dir::read(kept_path), kept_target.to_mbcs());
        }
        EXPECT_EQ(check_file::exists_for(longer), 0);
    }
    EXPECT_EQ(scratch_dir::names(d.path()), check_name(kept_target));
    EXPECT_EQ(scratch_dir::read(d / check_name(kept_target)), kept_target.to_mbcs());
    EXPECT_EQ(links_of(d / check_name(kept_target)), 1u);

    // Outside a phase a check file is a file of its own.
    check_file alone(shorter);
    ASSERT_EQ(alone.create(), 1);
    EXPECT_EQ(links_of(alone.get_check_path().to_mbcs()), 1u);
}

// A name that is already there (a leftover, a planted link) is replaced,
// never written through; spares that a dead process left are removed and
// those of a running one are not; where links fail the check file is made
// as a file of its own, and nothing is left when the phase ends.
TEST_F(check_file_test, spares_replace_what_is_there_and_fall_back_when_links_fail) {
    scratch_dir d;
    const std::string work = d / "work";
    scratch_dir::make_dir(work);
    base_configuration::set_var("working_dir", ustring(work));
    const pathname target("/srv/tree/planted");
    scratch_dir::write(d / "outside", "keep");
    scratch_dir::make_link(d / "outside", work + "/" + check_name(target));

    // A process that has ended: its id is free (until it is given again,
    // which a test this short does not meet).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = ".chk-spare." + std::to_string(child) + ".0";
    const std::string alive = ".chk-spare.1.0";  // init runs as long as the system
    scratch_dir::write(work + "/" + dead, "x");
    scratch_dir::write(work + "/" + alive, "x");
    {
        phase_scope phase;
        check_file marker(target);
        ASSERT_EQ(marker.create(), 1);
        const std::string path = marker.get_check_path().to_mbcs();
        EXPECT_EQ(scratch_dir::read(path), target.to_mbcs());
        EXPECT_EQ(links_of(path), 2u);
        EXPECT_EQ(scratch_dir::read(d / "outside"), "keep");
        EXPECT_FALSE(scratch_dir::present(work + "/" + dead));
        EXPECT_TRUE(scratch_dir::present(work + "/" + alive));
    }
    EXPECT_EQ(scratch_dir::names(work), alive);

    fault_env faults;
    faults.fail_calls_of("link", EPERM);
    scoped_env use(&faults);
    const std::string other_work = d / "other";
    scratch_dir::make_dir(other_work);
    base_configuration::set_var("working_dir", ustring(other_work));
    {
        phase_scope phase;
        for (int i = 0; i < 2; ++i) {
            check_file marker(target);
            ASSERT_EQ(marker.create(), 1);
            EXPECT_EQ(scratch_dir::read(marker.get_check_path().to_mbcs()), target.to_mbcs());
            EXPECT_EQ(links_of(marker.get_check_path().to_mbcs()), 1u);
        }
        // Told once that links fail there, it tries no more.
        EXPECT_EQ(faults.calls_of("link"), 1);
    }
    EXPECT_EQ(scratch_dir::names(other_work), "");
}

}  // namespace
