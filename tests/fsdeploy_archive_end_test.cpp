// The end of a package as the fsdeploy front end sees it: after the last
// object a run reads on through the archive's central directory to its end
// record, and before the first write it compares the sizes the objects
// declare with the room left on the target's file systems.
//
// A package whose central directory is cut off or disagrees with its entries
// is a truncated or corrupt stream.  A transactional run must find that out
// before its commit, so the target keeps what it held and the staged copies
// go away; a direct run has already written its files, but it must not end
// as a success.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fsdeploy_process.h"
#include "tests/support/hostile_package.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_listing.h"

namespace {

// ---------------------------------------------------------------- trees

// Every entry below `root` by relative path: a file's content, "<dir>" for a
// directory, "<other>" for anything else.  Links are not followed.
using tree = std::map<std::string, std::string>;

tree snapshot(const std::string& root) {
    tree out;
    for (const auto& [path, entry] : list_tree(root))
        out[path] = entry.type == 'd' ? "<dir>" : entry.type == 'f' ? entry.content : "<other>";
    return out;
}

std::string describe(const tree& t) {
    std::string out;
    for (const auto& [path, content] : t)
        out += "  " + path +
               (content == "<dir>" ? "/" : " (" + std::to_string(content.size()) + " bytes)") +
               "\n";
    return out.empty() ? "  <nothing>\n" : out;
}

// The files of a tree, directories left out.
std::vector<std::string> files_of(const tree& t) {
    std::vector<std::string> out;
    for (const auto& [path, content] : t)
        if (content != "<dir>")
            out.push_back(path);
    return out;
}

// ---------------------------------------------------------------- archive layout

uint32_t get16(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

uint32_t get32(const std::string& b, size_t at) {
    return get16(b, at) | get16(b, at + 2) << 16;
}

// Where the central directory of a packed package lies, read from its end
// record and walked record by record.
struct archive_layout {
    size_t central = 0;           // first central header
    std::vector<size_t> records;  // every central header, in order
    size_t end_record = 0;        // the end-of-central-directory record
};

const std::string central_signature("PK\x01\x02", 4);
const std::string end_signature("PK\x05\x06", 4);
constexpr size_t central_header_size = 46;
constexpr size_t central_crc_field = 16;

// Empty when the layout was found, otherwise why not.
std::string find_layout(const std::string& b, archive_layout& out) {
    const size_t end = b.rfind(end_signature);
    if (end == std::string::npos || end + 22 > b.size())
        return "no end record";
    out.end_record = end;
    out.central = get32(b, end + 16);
    const size_t count = get16(b, end + 10);
    if (out.central >= end || b.compare(out.central, 4, central_signature) != 0)
        return "the end record does not point at a central header";
    if (b.find(central_signature) != out.central)
        return "the first central signature is not where the end record says";
    size_t at = out.central;
    while (at < end) {
        if (b.compare(at, 4, central_signature) != 0)
            return "a central record does not start with its signature";
        out.records.push_back(at);
        at += central_header_size + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
    }
    if (at != end || out.records.size() != count)
        return "the central records do not fill the directory";
    return "";
}

// ---------------------------------------------------------------- fixture

// A source tree of three files, a target that holds an older version of one
// of them, a working directory and a staging area, all in one scratch
// directory.
class archive_end : public ::testing::Test {
  protected:
    void SetUp() override {
        src = dir / "src";
        scratch_dir::make_dir(src);
        scratch_dir::make_dir(src + "/a");
        scratch_dir::write(src + "/top.txt", "top, new version\n");
        scratch_dir::write(src + "/a/deep.txt", "deep\n", 0600);
        std::string big;
        for (int i = 0; i < 20000; ++i)
            big += static_cast<char>('a' + (i * 7 + i / 13) % 26);
        scratch_dir::write(src + "/a/big.txt", big);
        staging = dir / "service";
    }

    // A fresh target and working directory for one run.
    void fresh_run_dirs(int n) {
        target = dir / ("t" + std::to_string(n));
        work = dir / ("w" + std::to_string(n));
        scratch_dir::make_dir(target);
        scratch_dir::make_dir(work);
        scratch_dir::write(target + "/top.txt", "top, old version\n");
    }

    fsdeploy_result install(const std::string& mode, const std::string& package) const {
        // The old top.txt belongs to no package: the install replaces it.
        return run_fsdeploy("install " + mode + " --replace-files --working-dir " + work +
                            " --staging-dir " + staging + " " + package + " " + target);
    }

    // The working directory holds nothing but the package database, the
    // undo packages of the installs, or an empty service control file; the
    // staging area holds no file.
    void expect_no_leftovers(const fsdeploy_result& r) const {
        for (const auto& [path, content] : snapshot(work)) {
            EXPECT_TRUE((path == "service.ctl" && content.empty()) || path == "packages.db" ||
                        path == "undo" || path.rfind("undo/", 0) == 0)
                << "left in the working directory: " << path << " (" << content.size()
                << " bytes)\n"
                << r.output;
        }
        const std::vector<std::string> staged = files_of(snapshot(staging));
        EXPECT_TRUE(staged.empty()) << "left in the staging area:\n"
                                    << describe(snapshot(staging)) << r.output;
    }

    void expect_installed(const fsdeploy_result& r) const {
        for (const char* f : {"top.txt", "a/deep.txt", "a/big.txt"}) {
            EXPECT_EQ(scratch_dir::read(target + "/" + f), scratch_dir::read(src + "/" + f))
                << f << " differs\n"
                << r.output;
        }
    }

    scratch_dir dir;
    std::string src;
    std::string staging;
    std::string target;
    std::string work;
};

const char* const modes[] = {"", "--transactional"};

std::string mode_name(const std::string& mode) {
    return mode.empty() ? "direct" : mode;
}

TEST_F(archive_end, a_whole_package_installs_in_both_modes) {
    int n = 0;
    for (const char* pack_flags : {"", "-0"}) {
        const std::string package = dir / ("whole" + std::to_string(n) + ".fsp");
        const fsdeploy_result packed =
            run_fsdeploy(std::string("pack ") + pack_flags + " " + package + " " + src);
        ASSERT_EQ(packed.status, 0) << packed.output;
        for (const std::string mode : modes) {
            SCOPED_TRACE(std::string("pack ") + pack_flags + ", " + mode_name(mode));
            fresh_run_dirs(n++);
            const fsdeploy_result r = install(mode, package);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output.find("central directory"), std::string::npos) << r.output;
            expect_installed(r);
            expect_no_leftovers(r);
        }
    }
}

TEST_F(archive_end, a_cut_or_damaged_central_directory_fails_the_run) {
    using damage_fn = std::function<std::string(std::string, const archive_layout&)>;
    auto cut_at = [](std::function<size_t(const archive_layout&)> where) -> damage_fn {
        return [where](std::string b, const archive_layout& l) {
            b.resize(where(l));
            return b;
        };
    };
    // Flips a bit of the CRC-32 a central record holds for its entry.
    auto flip_crc_of = [](std::function<size_t(const archive_layout&)> record) -> damage_fn {
        return [record](std::string b, const archive_layout& l) {
            b[record(l) + central_crc_field + 1] ^= 0x10;
            return b;
        };
    };
    struct damage_case {
        const char* what;
        damage_fn damage;
    };
    const damage_case cases[] = {
        {"cut where the central directory starts",
         cut_at([](const archive_layout& l) { return l.central; })},
        {"cut inside the second central record",
         cut_at([](const archive_layout& l) { return l.records[1] + central_header_size / 2; })},
        {"cut between two central records",
         cut_at([](const archive_layout& l) { return l.records[2]; })},
        {"cut inside the name of the last central record", cut_at([](const archive_layout& l) {
             return l.records.back() + central_header_size + 2;
         })},
        {"cut just before the end record",
         cut_at([](const archive_layout& l) { return l.end_record; })},
        {"cut inside the end record",
         cut_at([](const archive_layout& l) { return l.end_record + 12; })},
        {"the package entry's CRC-32 in the central directory is wrong",
         flip_crc_of([](const archive_layout& l) { return l.records[0]; })},
        {"the last file's CRC-32 in the central directory is wrong",
         flip_crc_of([](const archive_layout& l) { return l.records.back(); })},
    };

    int n = 0;
    for (const char* pack_flags : {"", "-0"}) {
        const std::string whole = dir / (std::string("whole") + pack_flags + ".fsp");
        const fsdeploy_result packed =
            run_fsdeploy(std::string("pack ") + pack_flags + " " + whole + " " + src);
        ASSERT_EQ(packed.status, 0) << packed.output;
        const std::string bytes = scratch_dir::read(whole);
        archive_layout layout;
        ASSERT_EQ(find_layout(bytes, layout), "");
        // The package entry, the two directories and the three files.
        ASSERT_EQ(layout.records.size(), 6u);

        for (const damage_case& c : cases) {
            const std::string package = dir / ("damaged" + std::to_string(n) + ".fsp");
            const std::string damaged = c.damage(bytes, layout);
            ASSERT_NE(damaged, bytes) << c.what;
            scratch_dir::write(package, damaged);
            for (const std::string mode : modes) {
                SCOPED_TRACE(std::string(c.what) + " [pack " + pack_flags + ", " + mode_name(mode) +
                             "]");
                fresh_run_dirs(n++);
                const tree before = snapshot(target);
                const fsdeploy_result r = install(mode, package);
                EXPECT_NE(r.status, 0) << r.output;
                EXPECT_NE(r.output.find("central directory"), std::string::npos) << r.output;
                if (mode.empty())
                    continue;
                // Nothing of the package reached the target: the older
                // version is still there and no other file came.
                const tree after = snapshot(target);
                EXPECT_TRUE(after == before) << "the target now holds:\n"
                                             << describe(after) << r.output;
                EXPECT_EQ(scratch_dir::read(target + "/top.txt"), "top, old version\n");
                expect_no_leftovers(r);
            }
        }
    }
}

// ---------------------------------------------------------------- room

// Declared sizes far beyond the free space, with a byte of data each: the
// run must compare their sum with the room of the file system before it
// writes anything.  The same objects declaring their real sizes install.
TEST(archive_end_room, declared_sizes_beyond_the_free_space_are_refused_before_any_write) {
    constexpr int many = 200;
    constexpr long huge = 2147483647L;
    scratch_dir dir;
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    const unsigned long long declared = static_cast<unsigned long long>(many) * huge;
    if (declared <= room)
        GTEST_SKIP() << "the scratch file system has " << room << " bytes free, more than the "
                     << declared << " the package declares";

    // What object `i` of `count` declares; nullopt: its real size.
    using sizes_fn = std::function<std::optional<long>(int i)>;
    const sizes_fn real = [](int) { return std::nullopt; };
    struct room_case {
        const char* what;
        int count;
        bool nested;  // destinations in directories that do not exist yet
        sizes_fn declared;
        bool refused;
    };
    const room_case cases[] = {
        {"200 files of 2 GiB each in the target", many, false, [](int) { return huge; }, true},
        {"200 files of 2 GiB each in directories still to be created", many, true,
         [](int) { return huge; }, true},
        {"200 files in the target, real sizes declared", many, false, real, false},
        {"200 files in directories still to be created, real sizes declared", many, true, real,
         false},
    };
    int n = 0;
    for (const room_case& c : cases) {
        hostile_package p;
        for (int i = 0; i < c.count; ++i) {
            const std::string number = std::to_string(i);
            const std::string group = std::to_string(i % 10);
            const std::string name = "f" + number;
            hostile_object o = package_file(c.nested ? "d" + group + "/sub/" + name : name, "x");
            o.declared_size = c.declared(i);
            p.objects.push_back(o);
        }
        const std::string package = dir / ("room" + std::to_string(n) + ".fsp");
        ASSERT_EQ(p.write(package), "") << c.what;
        for (const std::string mode : modes) {
            SCOPED_TRACE(std::string(c.what) + " [" + mode_name(mode) + "]");
            const std::string target = dir / ("t" + std::to_string(n));
            const std::string work = dir / ("w" + std::to_string(n));
            const std::string staging = dir / ("s" + std::to_string(n++));
            scratch_dir::make_dir(target);
            scratch_dir::make_dir(work);
            const fsdeploy_result r =
                run_fsdeploy("install " + mode + " --working-dir " + work + " --staging-dir " +
                             staging + " " + package + " " + target);
            if (!c.refused) {
                EXPECT_EQ(r.status, 0) << r.output;
                EXPECT_EQ(r.output.find("not enough room"), std::string::npos) << r.output;
                EXPECT_EQ(files_of(snapshot(target)).size(), static_cast<size_t>(c.count))
                    << r.output;
                continue;
            }
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("not enough room"), std::string::npos) << r.output;
            EXPECT_TRUE(snapshot(target).empty()) << "the target now holds:\n"
                                                  << describe(snapshot(target)) << r.output;
            EXPECT_TRUE(snapshot(work).empty()) << "the working directory now holds:\n"
                                                << describe(snapshot(work)) << r.output;
            EXPECT_FALSE(scratch_dir::present(staging)) << r.output;
        }
    }
}

}  // namespace
