// A pack whose files change between the load (their status and CRC-32 read
// for the package entry) and the writing of their data fails, names the
// file and leaves no package behind; the same tree packed on one processor
// and on several gives the same package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// `archive` with the DOS time of its first entry (in its local header and
// its central record) set to 0; empty when it is no archive of that form.
std::string without_first_time(std::string archive) {
    auto at = [&archive](size_t offset) {
        return static_cast<size_t>(static_cast<unsigned char>(archive[offset])) |
               static_cast<size_t>(static_cast<unsigned char>(archive[offset + 1])) << 8 |
               static_cast<size_t>(static_cast<unsigned char>(archive[offset + 2])) << 16 |
               static_cast<size_t>(static_cast<unsigned char>(archive[offset + 3])) << 24;
    };
    if (archive.size() < 22 + 46 || archive.compare(0, 4, "PK\3\4") != 0)
        return std::string();
    const size_t end = archive.size() - 22;
    const size_t central = at(end + 16);
    if (archive.compare(end, 4, "PK\5\6") != 0 || central + 46 > end ||
        archive.compare(central, 4, "PK\1\2") != 0)
        return std::string();
    archive.replace(10, 4, 4, '\0');
    archive.replace(central + 12, 4, 4, '\0');
    return archive;
}

class pack_change : public ::testing::Test {
  protected:
    pack_change() {
        scratch_dir::make_dir(dir / "src");
        scratch_dir::make_dir(dir / "src/sub");
        scratch_dir::write(dir / "src/a.txt", "alpha\n");
        scratch_dir::write(dir / "src/sub/b.txt", std::string(300000, 'b'));
    }
    scratch_dir dir;
};

// A file of the kernel's process tree reads as text but says it is empty:
// what the load reads is not what is written, as with a file that changes
// meanwhile.
TEST_F(pack_change, a_file_that_changes_while_it_is_packed_fails_the_pack) {
    if (::access("/proc/self/stat", R_OK) != 0)
        GTEST_SKIP() << "no /proc/self/stat";
    scratch_dir::make_link("/proc/self/stat", dir / "src/sub/moving");
    const std::string package = dir / "p.fsp";
    const fsdeploy_result r =
        run_fsdeploy("pack -q -0 --follow-links " + package + " " + dir / "src");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(dir / "src/sub/moving changed while it was packed: pack again"),
              std::string::npos)
        << r.output;
    // Neither the package nor its temporary file stays.
    EXPECT_EQ(scratch_dir::names(dir.path()), "src");
}

// A plain file of a tree of files and directories, replaced all the time
// while the tree is packed: what the load read of it is not what is
// written, and the pack fails naming it.  Should the writer get no turn
// between the load and the writing, the pack is tried again.
TEST_F(pack_change, a_plain_file_replaced_while_it_is_packed_fails_the_pack) {
    for (int f = 0; f < 300; ++f)
        scratch_dir::write(dir / ("src/sub/f" + std::to_string(f)), std::string(5000, 'f'));
    const std::string moving = dir / "src/sub/moving";
    scratch_dir::write(moving, "0");
    std::atomic<bool> stop{false};
    // Each new content is put in place whole (a rename), so that the file
    // is never empty, and never the same twice.
    const std::string next = dir / "next";
    std::thread writer([&] {
        for (unsigned long i = 1; !stop; ++i) {
            const std::string text = std::to_string(i) + "\n";
            const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, text.data(), text.size());
                ::close(fd);
                ::rename(next.c_str(), moving.c_str());
            }
        }
    });
    const std::string package = dir / "p.fsp";
    fsdeploy_result r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = run_fsdeploy("pack -q -0 " + package + " " + dir / "src");
        if (r.status != 0)
            break;
        ::unlink(package.c_str());
    }
    stop = true;
    writer.join();
    EXPECT_NE(r.status, 0) << r.output;
    // "changed while it was packed", or the writer's refusal of a file
    // that shrank while it was read: either names it.
    EXPECT_NE(r.output.find("sub/moving"), std::string::npos) << r.output;
    ::unlink(next.c_str());
    EXPECT_EQ(scratch_dir::names(dir.path()), "src");
}

TEST_F(pack_change, one_processor_and_all_of_them_make_the_same_package) {
    if (run_shell("command -v taskset").status != 0)
        GTEST_SKIP() << "no taskset";
    for (const char* mode : {"-0", ""}) {
        const std::string one = dir / "one.fsp", all = dir / "all.fsp";
        ASSERT_EQ(run_shell("taskset -c 0 " + fsdeploy_binary() + " pack -q " + mode +
                            " --name p " + one + " " + dir / "src")
                      .status,
                  0);
        ASSERT_EQ(
            run_fsdeploy(std::string("pack -q ") + mode + " --name p " + all + " " + dir / "src")
                .status,
            0);
        // The first entry's time is the time of the pack: the rest is the
        // same to the byte.
        const std::string a = without_first_time(scratch_dir::read(one));
        const std::string b = without_first_time(scratch_dir::read(all));
        EXPECT_FALSE(a.empty()) << mode;
        EXPECT_EQ(a, b) << mode;
    }
}

}  // namespace
