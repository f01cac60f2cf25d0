// Looks at many paths through their directories: the answer for each path
// is what lstat gives (or is left to the caller's own look), never a
// followed link, and a confined run records no refusal for any of them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/fsdeploy/directory_looks.h"
#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "tests/support/scratch_dir.h"

namespace {

// What look_in_directories answered for each index: the status it found,
// or that the caller is to look itself ("by name").
struct answers {
    std::map<size_t, int> taken;  // index -> times taken
    std::map<size_t, struct stat> found;
};

answers look(const std::vector<std::string>& paths) {
    std::vector<const std::string*> pointers;
    for (const std::string& p : paths)
        pointers.push_back(&p);
    pointers.push_back(nullptr);
    answers a;
    std::mutex lock;
    look_in_directories(pointers, [&](size_t i, const struct stat* st, unsigned) {
        std::lock_guard<std::mutex> hold(lock);
        ++a.taken[i];
        if (st != nullptr)
            a.found[i] = *st;
    });
    return a;
}

class directory_looks_test : public ::testing::Test {
  protected:
    scratch_dir d;
    std::string root = d / "root";
    std::string outside = d / "outside";

    void SetUp() override {
        scratch_dir::make_dir(root);
        scratch_dir::make_dir(root + "/a");
        scratch_dir::make_dir(outside);
        scratch_dir::write(outside + "/f", "outside");
        scratch_dir::make_dir(outside + "/sub");
        scratch_dir::write(outside + "/sub/f", "outside");
        scratch_dir::write(root + "/top", "top");
        for (int i = 0; i < 40; ++i)
            scratch_dir::write(root + "/a/f" + std::to_string(i), std::string(i, 'x'));
        scratch_dir::make_link("f1", root + "/a/link");
        scratch_dir::make_link("a", root + "/dir_link");
        scratch_dir::make_link("../outside", root + "/out_link");
    }

    // Paths of every kind, in one directory after the other (and back).
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (int i = 0; i < 40; ++i)
            out.push_back(root + "/a/f" + std::to_string(i));
        out.insert(out.end(), {root + "/a/link", root + "/a/missing", root + "/a/f1/below",
                               root + "/top", root + "/a/f2", root + "/dir_link/f3",
                               root + "/out_link/f", root + "/out_link/sub/f", root + "/missing/f",
                               root + "/a/.", root + "/a/..", root, "relative/path", ""});
        return out;
    }
};

TEST_F(directory_looks_test, each_path_gets_its_lstat_or_is_left_to_the_caller) {
    const std::vector<std::string> all = paths();
    const answers a = look(all);
    ASSERT_EQ(a.taken.size(), all.size() + 1);
    for (const auto& [i, times] : a.taken)
        EXPECT_EQ(times, 1) << i;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto it = a.found.find(i);
        if (it == a.found.end())
            continue;  // the caller looks by name: always right
        struct stat st {};
        ASSERT_EQ(::lstat(all[i].c_str(), &st), 0) << all[i];
        EXPECT_EQ(it->second.st_ino, st.st_ino) << all[i];
        EXPECT_EQ(it->second.st_mode, st.st_mode) << all[i];
        EXPECT_EQ(it->second.st_size, st.st_size) << all[i];
    }
    // The files of a real directory are looked at through it; a final link
    // is not followed.
    EXPECT_EQ(a.found.count(0), 1u);
    EXPECT_EQ(a.found.count(39), 1u);
    ASSERT_EQ(a.found.count(40), 1u);
    EXPECT_TRUE(S_ISLNK(a.found.at(40).st_mode));
    EXPECT_EQ(a.found.count(all.size()), 0u) << "a null path is the caller's";
}

TEST_F(directory_looks_test, a_confined_run_looks_beneath_its_roots_and_is_refused_nothing) {
    fault_env counting;
    run_roots roots;
    ASSERT_TRUE(roots.add(root, root_kind::target));
    confined_env confined(roots, &counting);
    env* before = env::set_current(&confined);
    const std::vector<std::string> all = paths();
    const answers a = look(all);
    env::set_current(before);

    EXPECT_TRUE(confined.refusals().empty())
        << confined.refusals()[0].call << " " << confined.refusals()[0].path;
    // Only what lies in a real directory beneath the root is answered here:
    // not what is in the root itself, behind a link, or outside.
    EXPECT_EQ(a.found.count(0), 1u);
    for (const std::string& p :
         {root + "/top", root + "/dir_link/f3", root + "/out_link/f", root + "/out_link/sub/f"}) {
        const size_t i = std::find(all.begin(), all.end(), p) - all.begin();
        ASSERT_LT(i, all.size()) << p;
        EXPECT_EQ(a.found.count(i), 0u) << p;
    }
}

TEST_F(directory_looks_test, a_failing_look_leaves_the_path_to_the_caller) {
    // A directory that cannot be opened, and a look in it that fails.
    for (const char* call : {"open", "fstatat"}) {
        fault_env faults;
        faults.fail_calls_of(call, EIO);
        env* before = env::set_current(&faults);
        const answers a = look({root + "/a/f1", root + "/a/f2"});
        env::set_current(before);
        EXPECT_EQ(a.taken.size(), 3u) << call;
        EXPECT_TRUE(a.found.empty()) << call;
    }
}

}  // namespace
