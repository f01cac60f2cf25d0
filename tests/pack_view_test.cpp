// The environment a pack reads its tree through: a directory the load's
// workers listed already is listed from their listing, with no look of its
// own, and loses what any listing loses (special files, links kept as
// links, the package being replaced).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/fsdeploy/pack_view.h"
#include "engine/archive/load_ahead.h"
#include "engine/files/env.h"
#include "tests/support/scratch_dir.h"

namespace {

// The names the view lists in `path` ("." and ".." left out), sorted.
std::vector<std::string> listed_names(pack_view& view, const std::string& path) {
    std::vector<std::string> names;
    DIR* d = view.opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = view.readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    EXPECT_EQ(view.closedir(d), 0);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(pack_view, a_directory_the_workers_listed_is_listed_from_their_listing) {
    scratch_dir dir;
    const std::string top = dir / "top", inner = dir / "top/inner";
    scratch_dir::make_dir(top);
    scratch_dir::make_dir(inner);
    scratch_dir::write(inner + "/file", "data");
    scratch_dir::write(inner + "/old.fsp", "the package replaced");
    scratch_dir::make_dir(inner + "/sub");
    scratch_dir::write(inner + "/sub/deep", "deep");
    scratch_dir::make_link("file", inner + "/link");
    ASSERT_EQ(::mkfifo((inner + "/fifo").c_str(), 0600), 0);
    scratch_dir::make_dir(dir / "other");
    scratch_dir::write(dir / "other/alone", "");

    // Listed by hand, without workers.
    pack_view alone;
    alone.hide_file(inner + "/old.fsp");
    const std::vector<std::string> expected = listed_names(alone, inner);
    EXPECT_EQ(expected, (std::vector<std::string>{"file", "sub"}));

    load_ahead ahead(env::current(), 2);
    ahead.plan({top}, true);
    // A worker planned inner's entries, so it listed inner.
    load_ahead::facts f;
    bool found = false;
    for (int tries = 0; tries < 5000 && !found; ++tries) {
        found = ahead.take(inner + "/sub/deep", f);
        if (!found)
            usleep(1000);
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(ahead.take(inner, f));
    load_ahead::scope in_effect(&ahead);
    pack_view view;
    view.hide_file(inner + "/old.fsp");
    EXPECT_EQ(listed_names(view, inner), expected);
    EXPECT_EQ(view.calls_of("opendir"), 0) << "listed again";
    ASSERT_EQ(view.links().size(), 1u);
    EXPECT_EQ(view.links()[0].path, inner + "/link");
    EXPECT_EQ(view.links()[0].text, "file");
    ASSERT_EQ(view.left_out().size(), 1u);
    EXPECT_EQ(view.left_out()[0].kind, 'f');
    // A directory no worker listed is listed as usual.
    EXPECT_EQ(listed_names(view, dir / "other"), std::vector<std::string>{"alone"});
    EXPECT_EQ(view.calls_of("opendir"), 1);
}

}  // namespace
