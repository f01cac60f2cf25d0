// A run whose first commands all fail for one cause stops there: the rest
// would only fail alike, and a person gets one cause instead of thousands of
// lines.  As many successes as failures, or a second cause, keep the run
// going to the end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/run/package_driver.h"
#include "file/cm_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/transaction_driver.h"

namespace {

constexpr int file_count = 30;

// What stands in the way of file i: nothing, a non-empty directory at its
// name, or a regular file where its parent directory goes.
enum class blocker { none, directory, file_parent };

struct same_cause_case {
    const char* what;
    blocker (*block)(int i);
    int limit;
    int expected_stopped_after;
    int expected_failures;
};

blocker all_dirs(int) {
    return blocker::directory;
}
blocker first_free(int i) {
    return i == 0 ? blocker::none : blocker::directory;
}
blocker first_half_free(int i) {
    return i < file_count / 2 ? blocker::none : blocker::directory;
}
blocker alternating(int i) {
    return i % 2 == 0 ? blocker::directory : blocker::file_parent;
}

int count_lines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(package_driver, a_run_stops_when_its_first_commands_all_fail_alike) {
    const same_cause_case cases[] = {
        {"every file blocked alike", all_dirs, 10, 10, 10},
        {"every file blocked, a lower limit", all_dirs, 4, 4, 4},
        {"every file blocked, never stop", all_dirs, 0, 0, file_count},
        // A few successes first (directories made before their files, say)
        // do not keep a failing run going; as many successes as failures do.
        {"the first file installs", first_free, 10, 11, 10},
        {"the first half installs", first_half_free, 10, 0, file_count / 2},
        {"two causes", alternating, 10, 0, file_count},
    };
    for (const same_cause_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        archive_package pkg("p", "1");
        scratch_dir::make_dir(dir / "t");
        for (int i = 0; i < file_count; ++i) {
            const std::string sub = dir / ("t/d" + std::to_string(i));
            const std::string dest = sub + "/f";
            switch (c.block(i)) {
                case blocker::none:
                    break;
                case blocker::directory:
                    scratch_dir::make_dir(sub);
                    scratch_dir::make_dir(dest);
                    scratch_dir::write(dest + "/keep", "keep\n");
                    break;
                case blocker::file_parent:
                    scratch_dir::write(sub, "in the way\n");
                    break;
            }
            pkg.add(pathname(dest.c_str()), "content " + std::to_string(i) + "\n");
        }
        for (const auto& f : pkg.files())
            f->set_create_dirs(1);
        pkg.open(pathname((dir / "p.zip").c_str()));

        std::vector<cm_object*> objects;
        for (const auto& f : pkg.files())
            objects.push_back(f.get());
        std::ostringstream lines;
        package_driver driver(pkg.package(), objects, nullptr, lines);
        driver.set_same_cause_limit(c.limit);
        const package_driver::outcome o = driver.install_direct();

        EXPECT_EQ(o.stopped_after, c.expected_stopped_after);
        EXPECT_EQ(o.failures, c.expected_failures) << lines.str();
        EXPECT_EQ(count_lines(lines.str(), "failed ("), c.expected_failures) << lines.str();
        // What was in the way is left as it was, tried or not.
        for (int i = 0; i < file_count; ++i) {
            const std::string dest = dir / ("t/d" + std::to_string(i) + "/f");
            if (c.block(i) == blocker::directory) {
                EXPECT_EQ(scratch_dir::read(dest + "/keep"), "keep\n") << dest;
            } else if (c.block(i) == blocker::none) {
                EXPECT_EQ(scratch_dir::read(dest), "content " + std::to_string(i) + "\n");
            }
        }
    }
}

}  // namespace
