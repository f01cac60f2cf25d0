// check_file names: the working directory as the configuration says at the
// moment of the call, followed by "%08x.chk" of the target's hash code, and
// exists_for looks at exactly that name.

#include "service/check_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/env.h"
#include "engine/run/configuration.h"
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

}  // namespace
