// pack on several processors writes the package one processor writes: the
// same entries, byte for byte, in the same order.  The only difference
// allowed is the first entry's time stamp, which is the time of the pack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/archive_helpers.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

uint32_t get32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The package with the first entry's DOS time cleared in its local header
// and in its central directory record (an archive without comment).
std::string without_first_time(std::string package) {
    if (package.size() < 22 || get32(package, package.size() - 22) != 0x06054b50)
        return package;
    const size_t central = get32(package, package.size() - 22 + 16);
    if (central + 16 > package.size())
        return package;
    package.replace(10, 4, 4, '\0');
    package.replace(central + 12, 4, 4, '\0');
    return package;
}

TEST(package_parallel, many_processors_pack_the_bytes_of_one) {
    if (run_shell("taskset -c 0 true").status != 0)
        GTEST_SKIP() << "no taskset to pack on one processor";
    scratch_dir dir;
    const std::string tree = dir / "tree";
    scratch_dir::make_dir(tree);
    scratch_dir::make_dir(tree + "/sub");
    scratch_dir::make_dir(tree + "/empty-dir");
    // Files of one piece, of several, of several 1 MiB blocks, and none.
    scratch_dir::write(tree + "/small.txt", sample_data(3000, true, 1));
    scratch_dir::write(tree + "/sub/text.txt", sample_data(200000, true, 2));
    scratch_dir::write(tree + "/sub/big.bin",
                       sample_data(1500000, false, 3) + sample_data(1700000, true, 4), 0600);
    scratch_dir::write(tree + "/empty", "");
    scratch_dir::make_link("small.txt", tree + "/link");
    ASSERT_EQ(::link((tree + "/sub/text.txt").c_str(), (tree + "/hard.txt").c_str()), 0);
    scratch_dir::make_dir(dir / "one");
    scratch_dir::make_dir(dir / "many");
    for (const char* store : {"", "-0 "}) {
        // The same file name: a package is named after its file.
        const std::string one = dir / "one/p.fsp", many = dir / "many/p.fsp";
        const fsdeploy_result a = run_shell("taskset -c 0 " + fsdeploy_binary() + " pack -q " +
                                            store + one + " " + tree + " 2>&1");
        ASSERT_EQ(a.status, 0) << a.output;
        const fsdeploy_result b = run_fsdeploy(std::string("pack -q ") + store + many + " " + tree);
        ASSERT_EQ(b.status, 0) << b.output;
        const std::string first = scratch_dir::read(one), second = scratch_dir::read(many);
        EXPECT_GT(first.size(), 1000000u);
        EXPECT_TRUE(without_first_time(first) == without_first_time(second))
            << "pack " << store << ": " << first.size() << " and " << second.size() << " bytes";
        const read_back back = read_archive(second);
        EXPECT_EQ(back.error, 0);
        EXPECT_EQ(back.entries.size(), read_archive(first).entries.size());
        // Room made for the package's data ahead of the writes stays within
        // the package: a file with two names is packed once.
        struct stat st {};
        ASSERT_EQ(::stat(many.c_str(), &st), 0);
        const long long block = st.st_blksize > 0 ? st.st_blksize : 4096;
        EXPECT_LE(static_cast<long long>(st.st_blocks) * 512,
                  (static_cast<long long>(st.st_size) + block - 1) / block * block + block)
            << "pack " << store;
    }
}

}  // namespace
