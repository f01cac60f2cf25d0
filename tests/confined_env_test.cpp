// The confined environment: every call that names a path stays beneath the
// run's roots, whatever links and ".." the tree and the path hold, through
// openat2 and through the O_NOFOLLOW walk used where openat2 is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "engine/channels/file_channel.h"
#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/configuration.h"
#include "service/check_file.h"
#include "tests/support/scratch_dir.h"

namespace {

// Three routes to the same answers: openat2 itself, the walk chosen from the start, and openat2
// failing with ENOSYS so that the fallback has to be found during the call.
enum class resolution { openat2, walk, no_openat2 };

const char* name_of(resolution r) {
    switch (r) {
        case resolution::openat2:
            return "openat2";
        case resolution::walk:
            return "walk";
        case resolution::no_openat2:
            return "openat2 reports ENOSYS";
    }
    // The switch has no default, so compilers that warn about switches can point out an enumerator
    // without a name. This return covers values outside the enumeration.
    return "";
}

// A target "root" with links that stay inside and links that lead out, and
// a tree "outside" beside it that no call may change.
struct tree {
    // Must stay the first member: root and outside are initialized from it, and members are
    // initialized in the order of declaration.
    scratch_dir d;
    std::string root = d / "root";
    std::string outside = d / "outside";

    tree() {
        scratch_dir::make_dir(root);
        scratch_dir::make_dir(root + "/a");
        scratch_dir::write(root + "/a/f", "in");
        scratch_dir::make_link("a", root + "/in_link");
        scratch_dir::make_link(root + "/a", root + "/abs_in");
        scratch_dir::make_link("../outside", root + "/out_link");
        scratch_dir::make_link(outside, root + "/abs_out");
        // One level deeper than out_link, so it needs two steps up to reach the tree beside the
        // root.
        scratch_dir::make_link("../../outside", root + "/a/up");
        scratch_dir::make_link("../outside/secret", root + "/file_link");
        scratch_dir::make_link("loop", root + "/loop");
        scratch_dir::make_dir(outside);
        // The narrow mode makes a chmod that gets through visible in outside_state.
        scratch_dir::write(outside + "/secret", "secret", 0600);
    }
    // What lies outside, with the secret's mode.
    std::string outside_state() const {
        // Joins the names, the content and the permission bits into one string, so a single
        // comparison catches a new, removed, rewritten or re-moded entry. The mode is printed in
        // decimal: 0600 ends the string as 384.
        struct stat st {};
        ::stat((outside + "/secret").c_str(), &st);
        return scratch_dir::names(outside) + " " + scratch_dir::read(outside + "/secret") + " " +
               std::to_string(st.st_mode & 07777);
    }
};

struct call_case {
    const char* what;
    // The call must leave errno as the environment set it, because the test reads it right after
    // the return.
    std::function<int(env&, tree&)> call;  // 0 for success, -1 for failure
    int expected_errno;                    // 0: must succeed
};

// A call's result: success (0) when `expected_errno` is 0, otherwise -1
// with that errno.
void expect_outcome(int rc, int err, int expected_errno) {
    // errno is compared on failure only; a successful call may leave any value there.
    if (expected_errno == 0) {
        EXPECT_EQ(rc, 0) << "errno " << err;
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, expected_errno);
    }
}

// Turns a descriptor into the 0 or -1 of a call_case and closes it through the same environment.
// On failure it returns before any other call, which keeps errno intact.
int opened(int fd, env& e) {
    if (fd < 0)
        return -1;
    e.close(fd);
    return 0;
}

// The cases rely on the join leaving ".." in the path, so that "root/../outside/secret" reaches
// the environment as written.
std::string p(tree& t, const std::string& rel) {
    return t.d / rel;
}

const std::vector<call_case>& cases() {
    // Built once and shared by the three resolutions. The lambdas keep no state: whatever they
    // need comes from the arguments.
    static const std::vector<call_case> all = {
        {"read a file",
         [](env& e, tree& t) { return opened(e.open(p(t, "root/a/f").c_str(), O_RDONLY, 0), e); },
         0},
        {"read through a relative link inside",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/in_link/f").c_str(), O_RDONLY, 0), e);
         },
         0},
        {"read through an absolute link inside",
         [](env& e, tree& t) {
             // The text of this link starts at "/", yet it ends inside the root. Refusing absolute
             // links altogether would break this case.
             return opened(e.open(p(t, "root/abs_in/f").c_str(), O_RDONLY, 0), e);
         },
         0},
        {"read through a link to the tree beside",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/out_link/secret").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"read through an absolute link out",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/abs_out/secret").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"read through a link deeper in the tree",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/a/up/secret").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"read a file link that points out",
         [](env& e, tree& t) {
             // Here the last component itself is the link, so checking the parent directory alone
             // would not be enough.
             return opened(e.open(p(t, "root/file_link").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"read with .. above the root",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/../outside/secret").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"read with .. that stays inside",
         [](env& e, tree& t) {
             // Going up is judged by where it leads: this path never climbs above the root and is
             // accepted.
             return opened(e.open(p(t, "root/a/../a/f").c_str(), O_RDONLY, 0), e);
         },
         0},
        {"read beneath no root",
         [](env& e, tree& t) {
             // No link and no ".." is involved; the path simply lies under no root.
             return opened(e.open(p(t, "outside/secret").c_str(), O_RDONLY, 0), e);
         },
         EACCES},
        {"a link loop",
         [](env& e, tree& t) { return opened(e.open(p(t, "root/loop").c_str(), O_RDONLY, 0), e); },
         ELOOP},
        {"create through a link out",
         [](env& e, tree& t) {
             return opened(e.open(p(t, "root/out_link/new").c_str(), O_WRONLY | O_CREAT, 0644), e);
         },
         EACCES},
        {"create a new file inside",
         [](env& e, tree& t) {
             // With O_EXCL, success also shows that the file was created here and did not exist
             // before.
             return opened(
                 e.open(p(t, "root/in_link/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), e);
         },
         0},
        {"truncate through a file link out",
         [](env& e, tree& t) {
             // O_TRUNC takes effect on opening, so a refusal that came after the open would
             // already have emptied the secret.
             return opened(e.open(p(t, "root/file_link").c_str(), O_WRONLY | O_TRUNC, 0), e);
         },
         EACCES},
        {"stat follows a link out",
         [](env& e, tree& t) {
             struct stat st;
             return e.stat(p(t, "root/out_link").c_str(), &st);
         },
         EACCES},
        {"lstat looks at the link itself",
         [](env& e, tree& t) {
             // lstat does not follow the last component, and the link itself lies inside the root
             // although its target does not.
             struct stat st;
             return e.lstat(p(t, "root/out_link").c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 0
                                                                                            : -1;
         },
         0},
        {"stat of an ancestor of the root",
         [](env& e, tree& t) {
             // Directories above a root may be looked at, even though they lie outside it.
             struct stat st;
             return e.stat(t.d.path().c_str(), &st);
         },
         0},
        {"unlink through a link out",
         [](env& e, tree& t) { return e.unlink(p(t, "root/out_link/secret").c_str()); }, EACCES},
        {"unlink a link removes the link only",
         [](env& e, tree& t) {
             // Needs both a successful return and the link gone. That the secret itself survives
             // is checked through outside_state.
             return e.unlink(p(t, "root/file_link").c_str()) == 0 &&
                            !scratch_dir::present(t.root + "/file_link")
                        ? 0
                        : -1;
         },
         0},
        {"rmdir of the root itself", [](env& e, tree& t) { return e.rmdir(t.root.c_str()); },
         EBUSY},
        {"rmdir above the root", [](env& e, tree& t) { return e.rmdir(p(t, "outside").c_str()); },
         EACCES},
        {"rename into a link out",
         [](env& e, tree& t) {
             // The source is inside and only the new name leads out, so both paths of a rename
             // have to be resolved beneath a root.
             return e.rename(p(t, "root/a/f").c_str(), p(t, "root/out_link/f").c_str());
         },
         EACCES},
        {"rename inside",
         [](env& e, tree& t) {
             return e.rename(p(t, "root/a/f").c_str(), p(t, "root/in_link/g").c_str());
         },
         0},
        {"mkdir through a link out",
         [](env& e, tree& t) { return e.mkdir(p(t, "root/out_link/x").c_str(), 0755); }, EACCES},
        {"chmod follows a file link out",
         [](env& e, tree& t) { return e.chmod(p(t, "root/file_link").c_str(), 0666); }, EACCES},
        {"chmod inside",
         [](env& e, tree& t) { return e.chmod(p(t, "root/in_link/f").c_str(), 0640); }, 0},
        {"times of a file link out, following",
         [](env& e, tree& t) {
             // Flags of 0 mean that the link is followed, so the times changed would be those of
             // the secret.
             return e.utimensat(AT_FDCWD, p(t, "root/file_link").c_str(), nullptr, 0);
         },
         EACCES},
        {"opendir through a link inside",
         [](env& e, tree& t) {
             DIR* dir = e.opendir(p(t, "root/in_link").c_str());
             return dir != nullptr && e.closedir(dir) == 0 ? 0 : -1;
         },
         0},
        {"opendir through a link out",
         [](env& e, tree& t) {
             // On a null result nothing runs before the return, so the errno of opendir reaches
             // the test.
             DIR* dir = e.opendir(p(t, "root/out_link").c_str());
             if (dir != nullptr)
                 e.closedir(dir);
             return dir != nullptr ? 0 : -1;
         },
         EACCES},
        {"symlink made through a link out",
         [](env& e, tree& t) { return e.symlink("x", p(t, "root/out_link/l").c_str()); }, EACCES},
        {"hard link of a file out into the root",
         [](env& e, tree& t) {
             // A hard link would give the outside file a name within the root, through which later
             // calls could change it.
             return e.link(p(t, "outside/secret").c_str(), p(t, "root/h").c_str());
         },
         EACCES},
        {"readlink of a link out reads its text",
         [](env& e, tree& t) {
             // The expected 10 is the length of "../outside"; readlink does not count or append a
             // terminating zero.
             char buffer[64];
             return e.readlink(p(t, "root/out_link").c_str(), buffer, sizeof buffer) == 10 ? 0 : -1;
         },
         0},
    };
    return all;
}

class confined_calls : public ::testing::TestWithParam<resolution> {};

TEST_P(confined_calls, stay_beneath_the_root) {
    for (const call_case& c : cases()) {
        SCOPED_TRACE(c.what);
        // A new tree for every case, because several of them rename, remove or create entries the
        // next one would miss or trip over.
        tree t;
        const std::string before = t.outside_state();
        // Sits beneath the confined environment and sees the system calls it makes. For the third
        // resolution it answers openat2 with ENOSYS.
        fault_env faults;
        if (GetParam() == resolution::no_openat2)
            faults.fail_calls_of("openat2", ENOSYS);
        run_roots roots;
        ASSERT_TRUE(roots.add(t.root, root_kind::target));
        confined_env confined(roots, &faults);
        confined.use_walk_only(GetParam() == resolution::walk);

        // Cleared so that an old value cannot pass for the errno of this call.
        errno = 0;
        const int rc = c.call(confined, t);
        // Saved at once, since the checks below make calls of their own that can change errno.
        const int err = errno;
        expect_outcome(rc, err, c.expected_errno);
        EXPECT_EQ(t.outside_state(), before);
        // A refused action is reported with the path; refused looks and
        // other failures are not.
        const bool look = std::string(c.what).rfind("stat", 0) == 0;
        const bool refused = (c.expected_errno == EACCES || c.expected_errno == EBUSY) && !look;
        EXPECT_EQ(!confined.refusals().empty(), refused);
        if (GetParam() == resolution::no_openat2) {
            // A case need not reach openat2 at all. If it does, at least one ENOSYS must have been
            // injected, or the fallback was not really tested.
            EXPECT_EQ(faults.calls_of("openat2") > 0, faults.injected() > 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(resolutions, confined_calls,
                         ::testing::Values(resolution::openat2, resolution::walk,
                                           resolution::no_openat2),
                         [](const ::testing::TestParamInfo<resolution>& info) {
                             std::string name = name_of(info.param);
                             // Test names in googletest may hold only letters, digits and
                             // underscores, so "openat2 reports ENOSYS" becomes
                             // "openat2_reports_ENOSYS". The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(confined_env, a_remote_root_is_read_only_and_writes_beneath_it_are_refused) {
    tree t;
    run_roots roots;
    ASSERT_TRUE(roots.add(t.root, root_kind::target));
    ASSERT_TRUE(roots.add(t.outside, root_kind::remote));
    confined_env confined(roots);
    const int fd = confined.open((t.outside + "/secret").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        confined.close(fd);
    EXPECT_EQ(confined.open((t.outside + "/secret").c_str(), O_WRONLY | O_TRUNC, 0), -1);
    // EROFS tells a write beneath a read-only root from a path outside all roots, which gives
    // EACCES.
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(confined.unlink((t.outside + "/secret").c_str()), -1);
    EXPECT_EQ(scratch_dir::read(t.outside + "/secret"), "secret");
    // The open for writing and the unlink were both refused, but they concern the same path for
    // the same reason and leave one entry.
    ASSERT_EQ(confined.refusals().size(), 1u);  // one path, one reason
    EXPECT_NE(confined.refusals()[0].why.find("read-only"), std::string::npos);
}

TEST(confined_env, boundaries_are_the_roots_and_all_outside_them) {
    tree t;
    run_roots roots;
    ASSERT_TRUE(roots.add(t.root, root_kind::target));
    confined_env confined(roots);
    EXPECT_EQ(confined.is_boundary(t.root.c_str()), 1);
    EXPECT_EQ(confined.is_boundary((t.root + "/").c_str()), 1);
    EXPECT_EQ(confined.is_boundary(t.d.path().c_str()), 1);
    EXPECT_EQ(confined.is_boundary(t.outside.c_str()), 1);
    EXPECT_EQ(confined.is_boundary((t.root + "/a").c_str()), 0);
    // The path is judged by where it leads, not by its text: "a/.." is the root again.
    EXPECT_EQ(confined.is_boundary((t.root + "/a/..").c_str()), 1);
}

TEST(confined_env, a_missing_root_and_its_ancestors_can_be_created) {
    scratch_dir d;
    // Neither "new" nor "new/target" exists yet, so the root has to be made before anything
    // beneath it.
    const std::string root = d / "new/target";
    run_roots roots;
    ASSERT_TRUE(roots.add(root, root_kind::target));
    confined_env confined(roots);
    // Makes the confined environment the current one, which is how the file class comes to use it
    // without being handed it.
    scoped_env scope(&confined);
    // Has to make four directories: new, target, x and y. The first lies above the root and is
    // allowed only because it leads to it.
    ASSERT_EQ(file(pathname(root + "/x/y")).mk_tree(), 1);
    EXPECT_TRUE(scratch_dir::present(root + "/x/y"));
    EXPECT_TRUE(confined.refusals().empty());
}

// A root inside another (a working directory inside the target) is reached
// beneath the outer one: a link planted on its way does not move it.
TEST(confined_env, a_root_inside_another_is_reached_beneath_it) {
    tree t;
    // Planted where the way to the working root passes: followed, "var/work" would come to lie in
    // the outside tree.
    scratch_dir::make_link("../outside", t.root + "/var");
    const std::string before = t.outside_state();
    run_roots roots;
    ASSERT_TRUE(roots.add(t.root, root_kind::target));
    ASSERT_TRUE(roots.add(t.root + "/var/work", root_kind::working));
    confined_env confined(roots);
    // The working root is a root in its own right, but it is resolved from the target, so the link
    // on the way stops even the creation of the root itself.
    EXPECT_EQ(confined.mkdir((t.root + "/var/work").c_str(), 0755), -1);
    EXPECT_EQ(confined.open((t.root + "/var/secret").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(confined.open((t.root + "/var/work/f").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_FALSE(scratch_dir::present(t.outside + "/work"));
    EXPECT_EQ(t.outside_state(), before);
}

// Once a directory is kept, a look or a read-only open of a name beside one
// met before takes the short way through it, and must answer as the first
// look did.
namespace {

// tree, with what a look through the kept directory root/a meets: links
// inside and out, a directory, a root of its own ("a/work"), and a link to
// the package file, which may be read from outside the roots.
struct cached_tree : tree {
    // The constructor of tree has already run, so root/a exists and can take these entries.
    cached_tree() {
        scratch_dir::make_dir(root + "/a/work");
        scratch_dir::make_dir(root + "/a/sub");
        scratch_dir::write(root + "/a/work/w", "work");
        scratch_dir::make_link("f", root + "/a/in_file");
        scratch_dir::make_link("sub", root + "/a/in_dir");
        scratch_dir::make_link("../../outside/secret", root + "/a/out_file");
        scratch_dir::make_link(outside + "/secret", root + "/a/abs_out");
        scratch_dir::make_link("../../outside", root + "/a/out_dir");
        scratch_dir::make_link("../../outside/package", root + "/a/package");
        scratch_dir::write(outside + "/package", "package");
    }
    // Names an entry of the directory that the tests have already looked at, which is what leads
    // to the short way.
    std::string in_a(const std::string& name) const { return root + "/a/" + name; }
};

struct look_case {
    const char* name;    // in root/a
    // The same name is tried as a look and as an open, since a refusal is recorded for the open
    // only: "out_file" gives EACCES both times but leaves an entry just once.
    int open_flags;      // -1: only looked at
    int expected_errno;  // 0: succeeds
    bool refused;        // the refusal is recorded (looks never are)
};

}  // namespace

TEST(confined_env_kept_directory, a_name_beside_a_cached_one_answers_as_the_first_look_did) {
    const look_case cases[] = {
        {"f", -1, 0, false},
        {"f", O_RDONLY, 0, false},
        {"in_file", -1, 0, false},
        {"in_file", O_RDONLY, 0, false},
        {"in_dir", O_RDONLY | O_DIRECTORY, 0, false},
        {"out_file", -1, EACCES, false},
        {"out_file", O_RDONLY, EACCES, true},
        {"abs_out", O_RDONLY, EACCES, true},
        {"out_dir", O_RDONLY | O_DIRECTORY, EACCES, true},
        {"out_dir/secret", O_RDONLY, EACCES, true},
        {"missing", -1, ENOENT, false},
        {"missing", O_RDONLY, ENOENT, false},
        {"f/x", O_RDONLY, ENOTDIR, false},
        // A root itself, and a file in it, are reached from that root.
        {"work", -1, 0, false},
        {"work/w", O_RDONLY, 0, false},
        // The package file, readable from outside the roots, through a link.
        {"package", -1, 0, false},
        {"package", O_RDONLY, 0, false},
    };
    // Both resolutions must give the same table of answers, each time on a new tree and a new
    // environment with nothing kept.
    for (const bool walk : {false, true}) {
        for (const look_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (c.open_flags < 0 ? " (stat)" : " (open)") +
                         (walk ? ", walking" : ""));
            cached_tree t;
            run_roots roots;
            ASSERT_TRUE(roots.add(t.root, root_kind::target));
            ASSERT_TRUE(roots.add(t.in_a("work"), root_kind::working));
            // The permission is given for the link's own path in root/a. Without it the link would
            // be refused like out_file, as it leads outside.
            roots.allow_read(t.in_a("package"));
            confined_env confined(roots);
            confined.use_walk_only(walk);
            // The first look resolves root/a and keeps it; the call below
            // finds it kept.
            struct stat st {};
            // Both kinds of look come first, so the directory is already kept when the case runs.
            ASSERT_EQ(confined.stat(t.in_a("f").c_str(), &st), 0);
            ASSERT_EQ(confined.lstat(t.in_a("f").c_str(), &st), 0);

            errno = 0;
            int rc = -1;
            std::string content;
            if (c.open_flags < 0) {
                rc = confined.stat(t.in_a(c.name).c_str(), &st);
            } else {
                const int fd = confined.open(t.in_a(c.name).c_str(), c.open_flags, 0);
                if (fd >= 0) {
                    char buffer[16] = {};
                    // A directory opened for reading cannot be read as a file, so its content
                    // stays empty.
                    if ((c.open_flags & O_DIRECTORY) == 0)
                        content.assign(buffer, static_cast<size_t>(
                                                   std::max<ssize_t>(0, ::read(fd, buffer, 15))));
                    confined.close(fd);
                    rc = 0;
                }
            }
            const int err = errno;
            expect_outcome(rc, err, c.expected_errno);
            // Checked whatever the return value was, so a descriptor that led to the secret fails
            // here too.
            EXPECT_NE(content, "secret");
            EXPECT_EQ(!confined.refusals().empty(), c.refused);
        }
    }
}

TEST(confined_env_kept_directory, a_directory_moved_by_the_run_is_looked_up_again) {
    cached_tree t;
    run_roots roots;
    ASSERT_TRUE(roots.add(t.root, root_kind::target));
    confined_env confined(roots);
    struct stat st {};
    // Fills the cache for root/a; without this look the test would not show that anything is
    // forgotten.
    ASSERT_EQ(confined.stat(t.in_a("f").c_str(), &st), 0);
    // root/a moves away and a link out takes its name: the name now
    // leads out of the root, and the directory kept for it is forgotten.
    ASSERT_EQ(confined.rename((t.root + "/a").c_str(), (t.root + "/b").c_str()), 0);
    scratch_dir::make_link("../outside", t.root + "/a");
    EXPECT_EQ(confined.stat((t.root + "/a/secret").c_str(), &st), -1);
    EXPECT_EQ(errno, EACCES);
    const int fd = confined.open((t.root + "/a/secret").c_str(), O_RDONLY, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    // The moved directory is still reachable under its new name, so forgetting the old one does
    // not lose it.
    EXPECT_EQ(confined.stat((t.root + "/b/f").c_str(), &st), 0);
}

// Roots match whole components, the longest first, and the writable one of
// two on the same path; ".." is left to the resolution.
TEST(run_roots, find_matches_whole_components) {
    run_roots roots;
    // Roots are numbered in the order they are added, and find returns that number: "/t" is 0,
    // "/t/area" 1 and the remote "/t" 2.
    ASSERT_TRUE(roots.add("/t", root_kind::target));
    ASSERT_TRUE(roots.add("/t/area/", root_kind::staging));
    ASSERT_TRUE(roots.add("/t", root_kind::remote));
    // A root must be an absolute path without ".."; a rejected one takes no number.
    EXPECT_FALSE(roots.add("/t/../x", root_kind::target));
    EXPECT_FALSE(roots.add("relative", root_kind::target));
    struct find_case {
        const char* path;
        int root;
        const char* rest;
    };
    // "/t/areax" shares its first letters with "/t/area" but not the whole component, so it falls
    // to root 0 with the rest "areax". "/t/area/x" goes to the longer root 1 with the rest "x".
    // Repeated slashes and "." disappear from the rest, while ".." stays.
    const find_case finds[] = {
        {"/t", 0, ""},
        {"/t/", 0, ""},
        {"/t/a/b", 0, "a/b"},
        {"/t/./a//b", 0, "a/b"},
        {"/t/area/x", 1, "x"},
        {"/t/areax", 0, "areax"},
        {"/tx", -1, ""},
        {"/t/a/../b", 0, "a/../b"},
        {"/t/../t/a", 0, "../t/a"},
        {"/", -1, ""},
    };
    for (const find_case& c : finds) {
        SCOPED_TRACE(c.path);
        std::string rest;
        EXPECT_EQ(roots.find(c.path, rest), c.root);
        // The rest has a meaning only when a root was found, so it is not compared for -1.
        if (c.root >= 0) {
            EXPECT_EQ(rest, c.rest);
        }
    }
    EXPECT_TRUE(roots.is_ancestor("/"));
    EXPECT_TRUE(roots.is_ancestor("/t"));  // of /t/area
    // No root lies beneath "/t/area", so it is a root without being an ancestor of one.
    EXPECT_FALSE(roots.is_ancestor("/t/area"));
    EXPECT_TRUE(roots.is_root("/t/area"));
}

TEST(run_roots, carried_paths_are_checked_against_the_roots_of_their_role) {
    run_roots roots;
    ASSERT_TRUE(roots.add("/t", root_kind::target));
    ASSERT_TRUE(roots.add("/w", root_kind::working));
    ASSERT_TRUE(roots.add("/r", root_kind::remote));
    struct check_case {
        const char* path;
        path_role role;
        const char* says;  // "" when accepted
    };
    // The role decides which root counts: "/w/a" lies in the working root and is still refused as
    // a destination. No staging root was added, so a service path has no place at all.
    const check_case checks[] = {
        {"/t/a", path_role::destination, ""},
        {"/t", path_role::destination, "the target itself"},
        {"/t/../x", path_role::destination, "goes up"},
        {"t/a", path_role::destination, "not an absolute path"},
        {"/w/a", path_role::destination, "outside the target /t"},
        {"/w/re123", path_role::working_file, ""},
        {"/t/re123", path_role::working_file, "outside the working directory /w"},
        {"/r/src", path_role::remote_source, ""},
        {"/etc/shadow", path_role::remote_source, "outside the remote root /r"},
        {"/t/area/x", path_role::service_path, "no place in this run"},
    };
    for (const check_case& c : checks) {
        SCOPED_TRACE(c.path);
        const std::string why = roots.check({pathname(c.path), c.role});
        if (c.says[0] == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
            // The reason must name the path, so that a message can be traced to the command
            // carrying it.
            EXPECT_NE(why.find(c.path), std::string::npos) << why;
        }
    }
}

// Writing a file replaces whatever name is there: a link to a file beside
// the tree or a second name of a file beside it never carries the data out.
TEST(file_output_channel, replaces_links_and_second_names_instead_of_writing_through) {
    scratch_dir d;
    scratch_dir::write(d / "outside", "keep");
    scratch_dir::make_link(d / "outside", d / "symbolic");
    // A hard link shares the inode, so truncating or writing it would change the outside file
    // although no symbolic link is involved.
    ASSERT_EQ(::link((d / "outside").c_str(), (d / "hard").c_str()), 0);
    // Opening a fifo for writing can block until a reader appears, so it has to be replaced before
    // it is opened.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
    for (const char* name : {"symbolic", "hard", "fifo"}) {
        SCOPED_TRACE(name);
        file_output_channel out(pathname(d / name), 0);
        ASSERT_EQ(out.get_error(), 0);
        unsigned char data[] = {'n', 'e', 'w'};
        out.write(data, 3);
        out.close();
        EXPECT_EQ(out.get_error(), 0);
        struct stat st {};
        // lstat, because stat would follow a link left in place and report the regular file behind
        // it.
        ASSERT_EQ(::lstat((d / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The name "hard" had two links before; a count of 1 shows that it is now a file of its
        // own.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(scratch_dir::read(d / name), "new");
        EXPECT_EQ(scratch_dir::read(d / "outside"), "keep");
    }
    // A plain file of one name is rewritten in place.
    scratch_dir::write(d / "plain", "old content");
    struct stat before {};
    ::stat((d / "plain").c_str(), &before);
    {
        // No explicit close here: the end of the block destroys the channel, and the content is
        // compared after that.
        file_output_channel out(pathname(d / "plain"), 0);
        unsigned char data[] = {'x'};
        out.write(data, 1);
    }
    struct stat after {};
    ::stat((d / "plain").c_str(), &after);
    // The same inode proves that the file was not replaced, and the content "x" that the longer
    // old text was cut off.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(scratch_dir::read(d / "plain"), "x");
}

// A check file is written the same way: a second name planted in the
// working directory at the check file's name keeps its content.
TEST(check_file, replaces_a_name_planted_at_its_path) {
    scratch_dir d;
    base_configuration::set_var("working_dir", ustring(d.path()));
    scratch_dir::write(d / "outside", "keep");
    const pathname target(d / "target/file");
    // The name is worked out from the target's path, so it can be known, and occupied, before the
    // check file is created.
    const std::string marker = check_file::unique_name(target).to_mbcs();
    ASSERT_EQ(::link((d / "outside").c_str(), marker.c_str()), 0);
    {
        check_file f(target);
        ASSERT_EQ(f.create(), 1);
        // A check file holds the path of its target, so the planted name must have been turned
        // into a separate file.
        EXPECT_EQ(scratch_dir::read(marker), target.to_mbcs());
    }
    EXPECT_EQ(scratch_dir::read(d / "outside"), "keep");
    base_configuration::reset();
}

// A relative working directory names check files from the current
// directory; a new resolution epoch (a new phase) looks at it again.
TEST(check_file, a_relative_working_directory_is_taken_from_the_current_one) {
    scratch_dir a, b;
    char before[4096];
    // The current directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    base_configuration::set_var("working_dir", ustring("work"));
    const pathname target("/some/target");
    ASSERT_EQ(::chdir(a.path().c_str()), 0);
    const std::string in_a = check_file::unique_name(target).to_mbcs();
    EXPECT_EQ(in_a.rfind(a.path() + "/work/", 0), 0u) << in_a;
    ASSERT_EQ(::chdir(b.path().c_str()), 0);
    // Without this, the working directory resolved while in `a` could still be used after the
    // change to `b`.
    env::current()->forget_resolutions();
    const std::string in_b = check_file::unique_name(target).to_mbcs();
    // Only the leading directory may differ: what follows it, "/work/" and the file name, has to
    // be the same for the same target.
    EXPECT_EQ(in_b, b.path() + in_a.substr(a.path().size()));
    ASSERT_EQ(::chdir(before), 0);
    base_configuration::reset();
}

}  // namespace
