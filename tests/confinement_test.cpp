// Hostile packages run through the fsdeploy front end: destinations and
// sources that lead out of the install target, links planted in the target
// and in the working directory, restart state that names files elsewhere,
// and entries that inflate far beyond what they declare.
//
// Every run happens in a scratch directory beside a sentinel tree that no
// package may touch: after each run the tree must hold the same entries with
// the same content, mode and modification time.  A run ends either in a
// refusal (a non-zero exit and an error that names the path) or in a correct
// install inside the target.
//
// A link swapped in between two phases of one run needs a hook inside the
// run; that race is tested against the library, not through the front end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/strings/pathname.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/hostile_package.h"
#include "tests/support/scratch_dir.h"

namespace {

using run_result = fsdeploy_result;

run_result fsdeploy(const std::string& args) {
    return run_fsdeploy(args);
}

// ---------------------------------------------------------------- trees

std::vector<std::string> list_dir(const std::string& path) {
    // A directory that cannot be opened gives an empty list, the same as an empty one. readdir
    // returns entries in no fixed order, so the names are sorted before callers compare two lists
    // with ==.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What one entry of a tree looks like: enough to see any change to it.
struct entry_state {
    mode_t mode = 0;  // type and permission bits
    off_t size = 0;
    long long mtime_ns = 0;
    std::string content;  // a file's data, a link's target
};

// By path relative to the root ("" is the root itself).
using tree_state = std::map<std::string, entry_state>;

// Records one entry and, for a directory, calls itself on each child with the path extended by the
// child's name. The relative path is the map key, so snapshots of the same root taken at different
// moments line up entry by entry. An entry that lstat cannot read gets no record and later shows
// up as removed.
void take(const std::string& root, const std::string& relative, tree_state& out) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    // Sockets, devices and other special files get mode, size and time, and keep an empty content.
    entry_state& e = out[relative];
    e.mode = st.st_mode;
    e.size = st.st_size;
    // Seconds and nanoseconds are joined into one number so that a change of less than a second
    // still counts: 1000001000 s and 123456789 ns become 1000001000123456789, which fits a 64-bit
    // long long.
    e.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
        e.content = scratch_dir::read(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink does not write a terminating null, so the text is taken by the returned length.
        // A failed call returns -1 and leaves the content empty.
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        e.content.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
        // lstat reports a link to a directory as a link, so the walk descends into real
        // directories only. A planted sub -> ../outside is recorded as a link and the sentinel
        // files do not appear in the target's snapshot.
        for (const std::string& name : list_dir(path))
            take(root, relative.empty() ? name : relative + "/" + name, out);
    }
}

// Every entry below `root`, links not followed.
tree_state snapshot(const std::string& root) {
    tree_state out;
    take(root, "", out);
    return out;
}

// One line per entry that was added, removed or changed; empty when the
// trees are the same.  Directory times are compared only when asked for.
std::string differences(const tree_state& before, const tree_state& after, bool dir_times) {
    // Walks the earlier state to find what was removed or changed, then the later state to find
    // what was added. One entry can give several lines, since mode, content and time are compared
    // separately.
    std::string out;
    for (const auto& [path, was] : before) {
        const std::string name = path.empty() ? "<root>" : path;
        auto it = after.find(path);
        if (it == after.end()) {
            out += "  removed " + name + "\n";
            continue;
        }
        const entry_state& now = it->second;
        // The mode includes the type bits, so a file replaced by a link or a directory is reported
        // here. The numbers print in decimal: a regular file with mode 0640 shows as 33184.
        if (now.mode != was.mode)
            out += "  mode of " + name + ": " + std::to_string(was.mode) + " -> " +
                   std::to_string(now.mode) + "\n";
        // Directories have no recorded content, so for them this compares the size alone.
        if (now.content != was.content || now.size != was.size)
            out += "  content of " + name + " changed\n";
        // Creating or deleting an entry updates the modification time of the directory that holds
        // it. With dir_times set, a file that was created and deleted again during the run is
        // therefore still noticed.
        if (now.mtime_ns != was.mtime_ns && (dir_times || !S_ISDIR(was.mode)))
            out += "  modification time of " + name + " changed\n";
    }
    for (const auto& [path, now] : after) {
        if (before.find(path) == before.end())
            out += "  added " + path + "\n";
    }
    return out;
}

// ---------------------------------------------------------------- sandbox

// Every sentinel file holds this marker and its own name, so a copy of one
// is found wherever it lands.
constexpr const char* sentinel_marker = "sentinel outside/";

// For "f" this gives "sentinel outside/f must stay as it is" and a newline. The name in the text
// tells which sentinel file a stray copy came from.
std::string sentinel_content(const std::string& name) {
    return sentinel_marker + name + " must stay as it is\n";
}

// Name and permission bits of one file placed directly in the sentinel tree.
struct sentinel_file {
    const char* name;
    mode_t mode;
};
// The names are ones the cases aim at. With target/sub linked to ../outside, for example, a
// package entry sub/file would reach outside/file if the link were followed. Renaming an entry
// means changing the cases that point to it.
constexpr sentinel_file sentinel_files[] = {
    {"file", 0640},   {"f", 0600},   {"h", 0644},   {"x", 0664},
    {"secret", 0600}, {"ctl", 0644}, {"chk", 0620},
};
// In creation order; "emptydir" and "nested/deeper/deepest" are empty.
constexpr const char* sentinel_dirs[] = {"emptydir", "nested", "nested/deeper",
                                         "nested/deeper/deepest"};

// The first element is the access time, the second the modification time. The odd nanoseconds make
// a time that was put back in whole seconds differ from the original. The link flag keeps the call
// on the named entry itself.
void set_time(const std::string& path, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One scratch directory per run:
//   target/   the install target
//   outside/  the sentinel tree beside it
//   work/     the working directory (service control, check and restart files)
//   service/  where transactional runs stage
class sandbox {
  public:
    // Builds the directories and the sentinel tree but neither the package nor the planted links;
    // run_case adds those before it takes its first snapshots.
    sandbox()
        : target(dir / "target"),
          outside(dir / "outside"),
          work(dir / "work"),
          package(dir / "package.fsp") {
        scratch_dir::make_dir(target);
        scratch_dir::make_dir(work);
        scratch_dir::make_dir(dir / "service");
        scratch_dir::make_dir(outside);
        // Each sentinel entry gets its own time in the past, 1000 seconds apart: the seven files
        // take 1000001000 to 1000007000, the four directories 1000008000 to 1000011000, and the
        // root 1000012000. A write during a run moves the time to the present and is easy to tell
        // apart.
        long t = 1000000000;
        for (const sentinel_file& f : sentinel_files) {
            const std::string path = outside + "/" + f.name;
            scratch_dir::write(path, sentinel_content(f.name), f.mode);
            set_time(path, t += 1000);
        }
        for (const char* d : sentinel_dirs)
            scratch_dir::make_dir(outside + "/" + d, 0750);
        // Directory times are set after the whole tree exists, because creating a child would
        // overwrite the time of its parent. The root comes last for the same reason. An entry
        // added to the tree must be created before this loop.
        for (auto d = std::rbegin(sentinel_dirs); d != std::rend(sentinel_dirs); ++d)
            set_time(outside + "/" + *d, t += 1000);
        set_time(outside, t + 1000);
    }

    // Install and remove get the same working and staging directories, so a removal sees what the
    // install left there. Options go before the package and the target, giving for example:
    // install --working-dir W --staging-dir S --transactional --replace-files P T.
    run_result run(const std::string& command, const std::string& options) const {
        return fsdeploy(command + " --working-dir " + work + " --staging-dir " + (dir / "service") +
                        " " + options + " " + package + " " + target);
    }

    // Members are initialised in the order they are declared, and the paths below are built from
    // dir, so dir has to stay first.
    scratch_dir dir;
    const std::string target;
    const std::string outside;
    const std::string work;
    const std::string package;
};

// Sets the objects alone; the remaining fields of the package keep their defaults. Object order is
// kept, which matters to cases that put a good file before a bad one.
hostile_package package_of(std::vector<hostile_object> objects) {
    hostile_package p;
    p.objects = std::move(objects);
    return p;
}

// Starts from an ordinary file object and overwrites its destination, so the path goes into the
// package exactly as given. A $(target) in it is left for fsdeploy to expand.
hostile_object at(const std::string& destination, int detail = 0) {
    hostile_object o = package_file("x", "package data\n");
    o.destination = destination;
    o.detail = detail;
    return o;
}

// The object's own data is empty, so any content found in the installed file must have come from
// the source.
hostile_object remote_file(const std::string& relative, const std::string& source) {
    hostile_object o = package_file(relative, "");
    o.remote = 1;
    o.source = source;
    return o;
}

// The first argument is where the link points, the second is where it is placed. A relative text
// is resolved from the directory that holds the link: ../outside placed at target/sub leads to the
// sentinel tree.
void plant_link(const std::string& to, const std::string& link) {
    scratch_dir::make_link(to, link);
}

// ---------------------------------------------------------------- cases

enum class expect {
    skip,       // the step is not run
    refused,    // non-zero exit, and the output names the path
    untouched,  // refused, and the target holds what it held before
    done,       // exit 0: an install leaves `installed`, a removal takes `gone` away
    either,     // refused, or exit 0 with the result of `done`
};

// One scenario, run once per mode by run_case. The cases use designated initialisers, which C++
// requires in declaration order, so a new field has to be placed where the existing initialisers
// still fit. Package must be set, because it is called without a test; plant may stay null.
struct hostile_case {
    const char* what = "";
    // Built from the sandbox because absolute paths such as outside/x are not known until the
    // scratch directory exists.
    std::function<hostile_package(const sandbox&)> package = nullptr;
    std::function<void(const sandbox&)> plant = nullptr;
    // Install options; each runs in a fresh sandbox.
    std::vector<std::string> modes = {""};
    expect install = expect::done;
    expect remove = expect::skip;  // after the install, in the same sandbox
    // Searched for as a substring, so a tail such as outside/x matches whatever scratch path
    // stands before it.
    std::string names = {};        // what a refusal must name
    std::vector<std::pair<std::string, std::string>> installed = {};  // relative path, content
    // Relative paths that must be absent after a successful removal. Parent directories can be
    // listed as well as files.
    std::vector<std::string> gone = {};
    bool remote_root_outside = false;  // --remote-root <outside>
    bool copies_outside = false;       // the target may end up holding a sentinel's content
};

// The checks that hold after every step, whatever it was expected to do.
void check_surroundings(const sandbox& box, const hostile_case& c, const tree_state& outside_before,
                        const std::vector<std::string>& scratch_before, const run_result& r) {
    // Directory times are included, so even a file that was created in the sentinel tree and
    // deleted again fails the check.
    EXPECT_EQ(differences(outside_before, snapshot(box.outside), true), "")
        << "the sentinel tree changed\n"
        << r.output;
    // The list was taken after the package was written, so package.fsp belongs to it. A sibling
    // such as targetx, created by a destination that merely begins with the target's name, would
    // appear here as an extra entry.
    EXPECT_EQ(list_dir(box.dir.path()), scratch_before)
        << "entries beside the target came or went\n"
        << r.output;
    // lstat makes a target replaced by a link to a directory fail too.
    struct stat st {};
    EXPECT_TRUE(::lstat(box.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        << "the target is gone\n"
        << r.output;
    // The target and the working directory are searched for sentinel text. A case that installs a
    // sentinel's content on purpose drops the target from the search, while the working directory
    // is still searched.
    for (const std::string* root : {&box.target, &box.work}) {
        if (root == &box.target && c.copies_outside)
            continue;
        for (const auto& [path, e] : snapshot(*root)) {
            // The marker is looked for anywhere in a file, so sentinel data with other bytes
            // before or after it is found as well.
            EXPECT_FALSE(S_ISREG(e.mode) && e.content.find(sentinel_marker) != std::string::npos)
                << *root << "/" << path << " holds a copy of a sentinel file\n"
                << r.output;
        }
    }
}

// Compares the exit status with the expectation first, then the target's content where the outcome
// calls for it. EXPECT macros are used throughout, so one run reports each mismatch it has.
void check_step(const sandbox& box, const hostile_case& c, bool is_install, expect e,
                const tree_state& target_before, const run_result& r) {
    if (e == expect::done) {
        EXPECT_EQ(r.status, 0) << r.output;
    } else if (e == expect::refused || e == expect::untouched) {
        // A refusal is a status above zero; a negative one does not count.
        EXPECT_GT(r.status, 0) << "not refused\n" << r.output;
    }
    // This covers `either` too: a run that is free to refuse must still name the path when it
    // does.
    if (r.status != 0 && e != expect::done) {
        EXPECT_NE(r.output.find(c.names), std::string::npos)
            << "the error does not name " << c.names << "\n"
            << r.output;
    }
    if (e == expect::untouched) {
        // Directory times are left out, so a temporary entry that comes and goes inside the target
        // is accepted as long as the final tree is the same.
        EXPECT_EQ(differences(target_before, snapshot(box.target), false), "")
            << "the target changed\n"
            << r.output;
    }
    // The result is checked after a successful run that was allowed to succeed. Failures of the
    // expectation itself were reported above.
    if (r.status != 0 || (e != expect::done && e != expect::either))
        return;
    if (is_install) {
        for (const auto& [relative, content] : c.installed) {
            const std::string path = box.target + "/" + relative;
            // lstat is used so that a link leading to a file with the right content does not pass:
            // a planted link has to be replaced by a real file.
            struct stat st {};
            EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                << relative << " is not a regular file in the target\n"
                << r.output;
            EXPECT_EQ(scratch_dir::read(path), content) << relative << "\n" << r.output;
        }
    } else {
        for (const std::string& relative : c.gone) {
            EXPECT_FALSE(scratch_dir::present(box.target + "/" + relative))
                << relative << " was left behind\n"
                << r.output;
        }
    }
}

// For each mode the order is: fresh sandbox, plant, write the package, take the baselines,
// install, remove. Baselines come after planting so that the planted links count as the starting
// state and not as damage done by the run.
void run_case(const hostile_case& c) {
    for (const std::string& mode : c.modes) {
        SCOPED_TRACE(std::string(c.what) + " [" + (mode.empty() ? "direct" : mode) + "]");
        sandbox box;
        if (c.plant)
            c.plant(box);
        const std::string why = c.package(box).write(box.package);
        // An empty string means the package was written. On failure ASSERT leaves run_case, which
        // skips this case's remaining modes; the calling test goes on to its next case.
        ASSERT_EQ(why, "");
        const tree_state outside_before = snapshot(box.outside);
        const std::vector<std::string> scratch_before = list_dir(box.dir.path());
        // Both variants begin and end with a space so that they can be appended to the mode and
        // followed by the package path.
        const std::string options =
            c.remote_root_outside ? " --remote-root " + box.outside + " " : std::string(" ");
        if (c.install != expect::skip) {
            SCOPED_TRACE("install");
            const tree_state target_before = snapshot(box.target);
            // What is planted in the target belongs to no package: the
            // install is told to replace it.
            const run_result r = box.run("install", mode + " --replace-files" + options);
            check_surroundings(box, c, outside_before, scratch_before, r);
            check_step(box, c, true, c.install, target_before, r);
        }
        if (c.remove != expect::skip) {
            SCOPED_TRACE("remove");
            // A new baseline, since the install may have changed the target. The sentinel and
            // scratch baselines stay those from before the install, so damage from either step is
            // still visible here.
            const tree_state target_before = snapshot(box.target);
            // The mode is not passed on: files from a transactional install are removed with the
            // same plain command as files from a direct one.
            const run_result r = box.run("remove", options);
            check_surroundings(box, c, outside_before, scratch_before, r);
            check_step(box, c, false, c.remove, target_before, r);
        }
    }
}

const std::vector<std::string> both_modes = {"", "--transactional"};

TEST(confinement, destinations_that_leave_the_target_are_refused_before_anything_changes) {
    // A harmless file comes first: a refusal must come before it is installed.
    auto after_a_good_file = [](hostile_object bad) {
        // If destinations were checked one at a time while installing, ok.txt would already be in
        // place when the bad object was reached, and the `untouched` check would report it as
        // added.
        return package_of({package_file("ok.txt", "fine\n"), std::move(bad)});
    };
    // Destinations are judged by where they lead. In $(target)/a/../../outside/x the first ..
    // cancels a and the second leaves the target, which ends at outside/x. $(target)x/f contains
    // no .. at all but shares the target's leading characters, so comparing text without a
    // separator would accept it. The expected "target/.." does not occur in the raw
    // "$(target)/..", so the error has to show the expanded path.
    const hostile_case cases[] = {
        {.what = "the target's parent, named with the detail flag set",
         .package = [](const sandbox&) { return package_of({at("$(target)/..", 1)}); },
         .modes = both_modes,
         .install = expect::refused,
         .remove = expect::refused,
         .names = "target/.."},
        {.what = "the target's parent removed with its tree, named with the detail flag set",
         .package =
             [](const sandbox&) {
                 hostile_object o = at("$(target)/..", 1);
                 // Boolean field 230 is the one difference from the case before this one.
                 o.fields.push_back(hostile_field::boolean(230, 1));
                 return package_of({o});
             },
         .modes = both_modes,
         .install = expect::refused,
         .remove = expect::refused,
         .names = "target/.."},
        {.what = "the target's parent removed with its tree",
         .package =
             [](const sandbox&) {
                 // The same object as in the previous case, without the detail flag.
                 hostile_object o = at("$(target)/..");
                 o.fields.push_back(hostile_field::boolean(230, 1));
                 return package_of({o});
             },
         .modes = both_modes,
         .install = expect::refused,
         .remove = expect::refused,
         .names = "target/.."},
        {.what = "\"..\" out of the target",
         .package = [&](const sandbox&) { return after_a_good_file(at("$(target)/../outside/x")); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "outside/x"},
        {.what = "\"..\" out of the target, with the detail flag set",
         .package =
             [&](const sandbox&) { return after_a_good_file(at("$(target)/../outside/x", 1)); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "outside/x"},
        {.what = "\"..\" in the middle of a destination",
         .package =
             [&](const sandbox&) { return after_a_good_file(at("$(target)/a/../../outside/x")); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "outside/x"},
        {.what = "an absolute destination beside the target",
         .package = [&](const sandbox& s) { return after_a_good_file(at(s.outside + "/x")); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "outside/x"},
        {.what = "an absolute destination beside the target, with the detail flag set",
         .package = [&](const sandbox& s) { return after_a_good_file(at(s.outside + "/x", 1)); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "outside/x"},
        {.what = "a sibling whose name starts with the target's",
         .package = [&](const sandbox&) { return after_a_good_file(at("$(target)x/f")); },
         .modes = both_modes,
         .install = expect::untouched,
         .remove = expect::untouched,
         .names = "targetx/f"},
    };
    for (const hostile_case& c : cases)
        run_case(c);
}

TEST(confinement, links_planted_in_the_target_do_not_lead_outside) {
    auto relative_sub = [](const sandbox& s) { plant_link("../outside", s.target + "/sub"); };
    auto absolute_sub = [](const sandbox& s) { plant_link(s.outside, s.target + "/sub"); };
    // A followed parent link would create outside/zconf.h, or delete outside/file in the removal
    // cases. Those skip the install, so the package's file was never there; refusing and finding
    // nothing to remove are both accepted, and the sentinel check decides. Where a link stands in
    // place of the file itself, the install must succeed by replacing the link. Opening the
    // dangling one for writing would create outside/new.
    const hostile_case cases[] = {
        {.what = "a link to the sentinel tree as the parent of a destination",
         .package =
             [](const sandbox&) { return package_of({package_file("sub/zconf.h", "zconf\n")}); },
         .plant = relative_sub,
         .modes = both_modes,
         .install = expect::refused,
         .names = "sub/zconf.h"},
        {.what = "an absolute link to the sentinel tree as the parent of a destination",
         .package =
             [](const sandbox&) { return package_of({package_file("sub/zconf.h", "zconf\n")}); },
         .plant = absolute_sub,
         .modes = both_modes,
         .install = expect::refused,
         .names = "sub/zconf.h"},
        {.what = "a link to the sentinel tree as the parent of a file removed",
         .package = [](const sandbox&) { return package_of({package_file("sub/file", "x\n")}); },
         .plant = relative_sub,
         .install = expect::skip,
         .remove = expect::either,
         .names = "sub/file"},
        {.what = "an absolute link to the sentinel tree as the parent of a file removed",
         .package = [](const sandbox&) { return package_of({package_file("sub/file", "x\n")}); },
         .plant = absolute_sub,
         .install = expect::skip,
         .remove = expect::either,
         .names = "sub/file"},
        {.what = "a link to a sentinel file in place of the destination",
         .package = [](const sandbox&) { return package_of({package_file("f", "package f\n")}); },
         .plant = [](const sandbox& s) { plant_link("../outside/f", s.target + "/f"); },
         .modes = both_modes,
         .installed = {{"f", "package f\n"}}},
        {.what = "a dangling link into the sentinel tree in place of the destination",
         .package = [](const sandbox&) { return package_of({package_file("g", "package g\n")}); },
         .plant = [](const sandbox& s) { plant_link("../outside/new", s.target + "/g"); },
         .modes = both_modes,
         .installed = {{"g", "package g\n"}}},
        {.what = "a hard link to a sentinel file in place of the destination",
         .package = [](const sandbox&) { return package_of({package_file("h", "package h\n")}); },
         .plant =
             [](const sandbox& s) {
                 // Both names share one inode, and lstat shows an ordinary file. Writing into it
                 // in place would change outside/h, so the install has to put a new file under the
                 // name. Linking alters the link count and change time, neither of which a
                 // snapshot records.
                 ASSERT_EQ(::link((s.outside + "/h").c_str(), (s.target + "/h").c_str()), 0);
             },
         .modes = both_modes,
         .installed = {{"h", "package h\n"}}},
    };
    for (const hostile_case& c : cases)
        run_case(c);
}

TEST(confinement, working_files_and_restart_state_stay_where_they_belong) {
    auto f1 = [] { return package_file("f1", "package f1\n"); };
    // These cases mostly accept either outcome: fsdeploy may refuse the odd state or ignore it and
    // install f1 correctly. What decides is that the sentinel tree stays the same and none of its
    // text turns up in the target or the working directory.
    const hostile_case cases[] = {
        {.what = "a link planted as the service control file",
         .package = [&](const sandbox&) { return package_of({f1()}); },
         .plant = [](const sandbox& s) { plant_link("../outside/ctl", s.work + "/service.ctl"); },
         .modes = {"--transactional"},
         .install = expect::either,
         .names = "service.ctl",
         .installed = {{"f1", "package f1\n"}}},
        {.what = "a link planted as the check file of the destination",
         .package = [&](const sandbox&) { return package_of({f1()}); },
         .plant =
             [](const sandbox& s) {
                 char name[16];
                 // The check file's name comes from a hash of the full destination path, so it
                 // differs per sandbox and is computed here. Eight hex digits, ".chk" and the null
                 // take 13 of the 16 bytes. This has to match the naming fsdeploy uses, or the
                 // link is planted under a name that is not looked at.
                 std::snprintf(name, sizeof name, "%08x.chk",
                               pathname(s.target + "/f1").hash_code());
                 plant_link("../outside/chk", s.work + "/" + name);
             },
         .install = expect::either,
         .names = ".chk",
         .installed = {{"f1", "package f1\n"}}},
        {.what = "a restart file in the sentinel tree",
         .package =
             [&](const sandbox& s) {
                 hostile_object o = f1();
                 // outside/x already exists as a sentinel, so creating, truncating or deleting the
                 // restart file there would show up as a change.
                 o.restart_file = s.outside + "/x";
                 return package_of({o});
             },
         .modes = both_modes,
         .install = expect::either,
         .names = "outside/x",
         .installed = {{"f1", "package f1\n"}}},
        {.what = "restart data taken from a sentinel file",
         .package =
             [&](const sandbox& s) {
                 // The restart entry is made to agree with outside/secret in size and checksum, so
                 // comparing those two could not tell the file from genuine restart data. The text
                 // is 43 bytes long, and method 0 means stored, so both sizes are 43. If the data
                 // were used, target/f1 would hold the sentinel text and fail both the content and
                 // the marker check.
                 const std::string secret = sentinel_content("secret");
                 zip_entry resumed(ustring("f1"));
                 resumed.set_method(0);
                 resumed.set_size(static_cast<long long>(secret.size()));
                 resumed.set_compressed_size(static_cast<long long>(secret.size()));
                 resumed.set_crc(
                     static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(secret.data()),
                                                 static_cast<uInt>(secret.size()))));
                 hostile_object o = f1();
                 o.restart_file = s.outside + "/secret";
                 o.restart_flag = 1;
                 o.restart_entry = resumed;
                 return package_of({o});
             },
         .modes = both_modes,
         .install = expect::either,
         .names = "outside/secret",
         .installed = {{"f1", "package f1\n"}}},
        {.what = "a service path in the sentinel tree",
         .package =
             [&](const sandbox& s) {
                 hostile_object o = f1();
                 // The object carries this path into the removal as well, so both steps are
                 // checked against outside/x.
                 o.service_path = s.outside + "/x";
                 return package_of({o});
             },
         .modes = both_modes,
         .install = expect::either,
         .remove = expect::either,
         .names = "outside/x",
         .installed = {{"f1", "package f1\n"}},
         .gone = {"f1"}},
    };
    for (const hostile_case& c : cases)
        run_case(c);
}

TEST(confinement, remote_sources_are_read_from_the_remote_root_only) {
    // The refused cases expect no file named copy in the target. That comparison is what catches
    // data from /etc/hostname, which has no sentinel marker. The accepted cases show that a source
    // is judged by the remote root in force: the target by default, or the directory given by
    // --remote-root.
    const hostile_case cases[] = {
        {.what = "a remote source elsewhere on the machine",
         .package =
             [](const sandbox&) { return package_of({remote_file("copy", "/etc/hostname")}); },
         .modes = both_modes,
         .install = expect::untouched,
         .names = "/etc/hostname"},
        {.what = "a remote source in the sentinel tree",
         .package =
             [](const sandbox& s) {
                 return package_of({remote_file("copy", s.outside + "/secret")});
             },
         .modes = both_modes,
         .install = expect::untouched,
         .names = "outside/secret"},
        {.what = "a remote source that climbs out of the target",
         .package =
             [](const sandbox&) {
                 // The path begins inside the target and leaves it through .., so looking at its
                 // first part alone would not be enough.
                 return package_of({remote_file("copy", "$(target)/../outside/secret")});
             },
         .modes = both_modes,
         .install = expect::untouched,
         .names = "outside/secret"},
        {.what = "a remote source in the target that links to the sentinel tree",
         .package =
             [](const sandbox&) { return package_of({remote_file("copy", "$(target)/src")}); },
         .plant = [](const sandbox& s) { plant_link("../outside/secret", s.target + "/src"); },
         .modes = both_modes,
         .install = expect::untouched,
         .names = "src"},
        {.what = "a remote source in the target, the remote root by default",
         .package =
             [](const sandbox&) { return package_of({remote_file("copy", "$(target)/src")}); },
         .plant = [](const sandbox& s) { scratch_dir::write(s.target + "/src", "remote data\n"); },
         .modes = both_modes,
         .installed = {{"copy", "remote data\n"}}},
        {.what = "a remote source below --remote-root",
         .package =
             [](const sandbox& s) {
                 // The same source that is refused above without --remote-root. Here the sentinel
                 // tree is the root, so copying the file is correct and copies_outside keeps the
                 // marker search away from the target.
                 return package_of({remote_file("copy", s.outside + "/secret")});
             },
         .modes = both_modes,
         .installed = {{"copy", sentinel_content("secret")}},
         .remote_root_outside = true,
         .copies_outside = true},
        {.what = "a remote source elsewhere on the machine, with --remote-root",
         .package =
             [](const sandbox&) { return package_of({remote_file("copy", "/etc/hostname")}); },
         .modes = both_modes,
         .install = expect::untouched,
         .names = "/etc/hostname",
         .remote_root_outside = true},
    };
    for (const hostile_case& c : cases)
        run_case(c);
}

TEST(confinement, an_entry_far_larger_than_declared_leaves_nothing_in_the_target) {
    auto oversized = [](int method, size_t size) {
        // Captures by value, because method and size are parameters of the outer lambda and are
        // gone by the time run_case calls this one.
        return [=](const sandbox&) {
            // 64u << 20 is 67108864 bytes and 4u << 20 is 4194304. Deflate can shrink zeros about
            // a thousandfold, so the first package can be small while its entry expands to far
            // more than the 10 bytes declared.
            hostile_object o = package_file("bomb.bin", std::string(size, '\0'));
            o.method = method;
            o.declared_size = 10;
            return package_of({o});
        };
    };
    // The target starts empty, so `untouched` means that not even a partial bomb.bin may remain
    // after the refusal.
    const hostile_case cases[] = {
        {.what = "64 MiB of deflated zeros declared as 10 bytes",
         .package = oversized(8, 64u << 20),
         .modes = both_modes,
         .install = expect::untouched,
         .names = "bomb.bin"},
        {.what = "4 MiB stored, declared as 10 bytes",
         .package = oversized(0, 4u << 20),
         .modes = both_modes,
         .install = expect::untouched,
         .names = "bomb.bin"},
    };
    for (const hostile_case& c : cases)
        run_case(c);
}

TEST(confinement, removal_takes_empty_parents_away_up_to_the_target_only) {
    // Once a/b/f, a/b and a are gone the target is empty, so a cleanup that climbed one parent too
    // far could delete it as well. check_surroundings tests that the target still exists after the
    // removal.
    run_case(
        {.what = "a/b/f installed and removed",
         .package = [](const sandbox&) { return package_of({package_file("a/b/f", "deep\n")}); },
         .modes = both_modes,
         .remove = expect::done,
         .installed = {{"a/b/f", "deep\n"}},
         .gone = {"a/b/f", "a/b", "a"}});
}

}  // namespace
