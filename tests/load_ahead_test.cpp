// Looking at a tree's files on worker threads ahead of the walk that loads
// them: what the workers report of each kind of path, and that a directory
// expanded with them in effect loads exactly the commands it loads without.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "engine/archive/crc.h"
#include "engine/archive/load_ahead.h"
#include "engine/codec/codec.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "tests/support/command_factories.h"
#include "tests/support/scratch_dir.h"

namespace {

uint32_t crc_of(const std::string& data) {
    return crc32_update(crc32_initial, reinterpret_cast<const unsigned char*>(data.data()),
                        data.size());
}

TEST(load_ahead, reports_the_status_and_the_crc_of_what_each_path_is) {
    scratch_dir dir;
    const std::string big(300000, 'x');  // more than one read
    scratch_dir::write(dir / "file", "content\n");
    scratch_dir::write(dir / "big", big);
    scratch_dir::write(dir / "empty", "");
    scratch_dir::make_dir(dir / "sub");
    scratch_dir::make_link("file", dir / "link");
    const struct {
        const char* name;
        int status_error;
        mode_t type;
        bool crc_taken;
        uint32_t crc;
    } rows[] = {
        {"file", 0, S_IFREG, true, crc_of("content\n")},
        {"big", 0, S_IFREG, true, crc_of(big)},
        {"empty", 0, S_IFREG, true, crc32_initial},
        {"sub", 0, S_IFDIR, false, 0},
        // A link is not followed: the walk decides what to do with it.
        {"link", 0, S_IFLNK, false, 0},
        {"missing", ENOENT, 0, false, 0},
    };
    load_ahead ahead(env::current(), 2);
    std::vector<std::string> paths;
    for (const auto& r : rows)
        paths.push_back(dir / r.name);
    ahead.plan(paths);
    for (const auto& r : rows) {
        load_ahead::facts f;
        ASSERT_TRUE(ahead.take(dir / r.name, f)) << r.name;
        EXPECT_EQ(f.status_error, r.status_error) << r.name;
        if (r.status_error == 0) {
            EXPECT_EQ(f.status.st_mode & S_IFMT, r.type) << r.name;
        }
        EXPECT_EQ(f.crc_taken, r.crc_taken) << r.name;
        if (r.crc_taken) {
            EXPECT_EQ(f.crc, r.crc) << r.name;
        }
    }
    load_ahead::facts f;
    EXPECT_FALSE(ahead.take(dir / "file", f)) << "a path is handed over once";
    EXPECT_FALSE(ahead.take(dir / "never planned", f));
}

// What the walk's caller finds the files with several names by: the
// identity of each regular file taken, and of nothing else.
TEST(load_ahead, keeps_the_identity_of_each_regular_file_taken) {
    scratch_dir dir;
    scratch_dir::write(dir / "one", "1");
    scratch_dir::write(dir / "alone", "2");
    ASSERT_EQ(::link((dir / "one").c_str(), (dir / "other").c_str()), 0);
    scratch_dir::make_dir(dir / "sub");
    load_ahead ahead(env::current(), 1);
    ahead.plan({dir / "one", dir / "other", dir / "alone", dir / "sub", dir / "untaken"});
    load_ahead::identity id;
    EXPECT_FALSE(ahead.taken_identity(dir / "one", id)) << "not taken yet";
    load_ahead::facts f;
    for (const char* name : {"one", "other", "alone", "sub"})
        ASSERT_TRUE(ahead.take(dir / name, f)) << name;
    load_ahead::identity one, other, alone;
    ASSERT_TRUE(ahead.taken_identity(dir / "one", one));
    ASSERT_TRUE(ahead.taken_identity(dir / "other", other));
    ASSERT_TRUE(ahead.taken_identity(dir / "alone", alone));
    EXPECT_EQ(one.links, 2u);
    EXPECT_EQ(alone.links, 1u);
    EXPECT_EQ(one.device, other.device);
    EXPECT_EQ(one.inode, other.inode);
    EXPECT_NE(one.inode, alone.inode);
    EXPECT_FALSE(ahead.taken_identity(dir / "sub", id));
    EXPECT_FALSE(ahead.taken_identity(dir / "untaken", id));
    const load_ahead::taken_count taken = ahead.taken_files();
    EXPECT_EQ(taken.files, 3u);
    EXPECT_EQ(taken.several_names, 2u);
}

// The status handed over with a regular file is the one a look after the
// worker's read gives (the read may have moved the access time), and the
// CRC the walk kept goes with the file's identity.
TEST(load_ahead, a_files_status_is_read_after_its_content_and_its_kept_crc_stays) {
    scratch_dir dir;
    scratch_dir::write(dir / "file", "content\n");
    scratch_dir::make_dir(dir / "sub");
    // An access time older than the write time: a read moves it where the
    // file system keeps access times.
    struct timespec times[2] = {{1000000, 0}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
    load_ahead ahead(env::current(), 1);
    ahead.plan({dir / "file", dir / "sub"});
    load_ahead::facts f;
    ASSERT_TRUE(ahead.take(dir / "file", f));
    struct stat now {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &now), 0);
    ASSERT_TRUE(f.read_status_taken);
    EXPECT_EQ(f.read_status.st_atim.tv_sec, now.st_atim.tv_sec);
    EXPECT_EQ(f.read_status.st_atim.tv_nsec, now.st_atim.tv_nsec);
    EXPECT_EQ(f.read_status.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    EXPECT_EQ(f.read_status.st_size, 8);
    load_ahead::facts d;
    ASSERT_TRUE(ahead.take(dir / "sub", d));
    EXPECT_FALSE(d.read_status_taken) << "nothing is read of a directory";

    load_ahead::identity id;
    ASSERT_TRUE(ahead.taken_identity(dir / "file", id));
    EXPECT_FALSE(id.crc_kept);
    ahead.keep_crc(dir / "file", f.crc);
    ahead.keep_crc(dir / "sub", 7);  // no regular file: nothing to keep
    ASSERT_TRUE(ahead.taken_identity(dir / "file", id));
    EXPECT_TRUE(id.crc_kept);
    EXPECT_EQ(id.crc, crc_of("content\n"));
    EXPECT_FALSE(ahead.taken_identity(dir / "sub", id));
}

// A file whose status says it is empty but that has content (as those of
// /proc have) is read for its CRC all the same.
TEST(load_ahead, a_file_that_says_it_is_empty_is_read_to_its_end) {
    const std::string path = "/proc/version";
    std::string content;
    if (read_file_content(pathname(path), content) != 0 || content.empty())
        GTEST_SKIP() << "no " << path;
    load_ahead ahead(env::current(), 1);
    ahead.plan({path});
    load_ahead::facts f;
    ASSERT_TRUE(ahead.take(path, f));
    ASSERT_EQ(f.status.st_size, 0);
    ASSERT_TRUE(f.crc_taken);
    EXPECT_EQ(f.crc, crc_of(content));
}

// Many batches, taken in an order other than the one they were planned in
// (depth first, as the walk takes them), each with its own content.
TEST(load_ahead, every_planned_path_is_handed_over_with_its_own_facts) {
    scratch_dir dir;
    std::vector<std::vector<std::string>> batches(20);
    for (size_t b = 0; b < batches.size(); ++b) {
        for (int i = 0; i < 25; ++i) {
            const std::string path = dir / ("f" + std::to_string(b) + "_" + std::to_string(i));
            scratch_dir::write(path, path);
            batches[b].push_back(path);
        }
    }
    load_ahead ahead(env::current(), 3);
    for (const auto& b : batches)
        ahead.plan(b);
    for (size_t b = batches.size(); b-- > 0;) {
        for (const std::string& path : batches[b]) {
            load_ahead::facts f;
            ASSERT_TRUE(ahead.take(path, f)) << path;
            EXPECT_TRUE(f.crc_taken);
            EXPECT_EQ(f.crc, crc_of(path)) << path;
            EXPECT_EQ(f.status.st_size, static_cast<off_t>(path.size()));
        }
    }
}

// Planned with `descend`, a directory's entries are planned by the workers
// themselves, to any depth, so that they are looked at before the walk
// gets there; without it, they are not.
TEST(load_ahead, plans_what_a_directory_holds_when_asked_to_descend) {
    scratch_dir dir;
    scratch_dir::make_dir(dir / "top");
    scratch_dir::make_dir(dir / "top/sub");
    scratch_dir::make_dir(dir / "top/sub/deeper");
    scratch_dir::write(dir / "top/sub/deeper/c", "ccc");
    scratch_dir::make_dir(dir / "flat");
    scratch_dir::write(dir / "flat/x", "x");
    load_ahead ahead(env::current(), 2);
    ahead.plan({dir / "top"}, true);
    load_ahead::facts f;
    bool found = false;
    for (int tries = 0; tries < 5000 && !found; ++tries) {
        found = ahead.take(dir / "top/sub/deeper/c", f);
        if (!found)
            usleep(1000);
    }
    ASSERT_TRUE(found) << "the workers planned the file three levels down";
    EXPECT_EQ(f.crc, crc_of("ccc"));
    // What they planned on the way is there for the walk too, and so is
    // the listing of each directory they planned from, once.
    ASSERT_TRUE(ahead.take(dir / "top/sub", f));
    EXPECT_TRUE(S_ISDIR(f.status.st_mode));
    std::vector<load_ahead::listed_entry> listed;
    ASSERT_TRUE(ahead.take_listing(dir / "top/sub", listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "deeper");
    EXPECT_TRUE(listed[0].type == DT_DIR || listed[0].type == DT_UNKNOWN);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "top/sub/deeper").c_str(), &st), 0);
    EXPECT_EQ(listed[0].inode, st.st_ino);
    EXPECT_FALSE(ahead.take_listing(dir / "top/sub", listed)) << "handed over twice";

    ahead.plan({dir / "flat"});
    ASSERT_TRUE(ahead.take(dir / "flat", f));
    EXPECT_FALSE(ahead.take(dir / "flat/x", f)) << "not descended into";
    EXPECT_FALSE(ahead.take_listing(dir / "flat", listed)) << "listed without descending";
}

// The workers' system calls go through the environment they were given, so
// that its faults reach them too: a file the walk cannot open is one whose
// CRC is that of no data, as a read of it on the walk would give.
TEST(load_ahead, reads_through_the_environment_it_was_given) {
    scratch_dir dir;
    scratch_dir::write(dir / "file", "data");
    fault_env faults(env::current());
    faults.fail_calls_of("open", EACCES);
    load_ahead ahead(&faults, 1);
    ahead.plan({dir / "file"});
    load_ahead::facts f;
    ASSERT_TRUE(ahead.take(dir / "file", f));
    EXPECT_EQ(f.status_error, 0);
    EXPECT_TRUE(f.crc_taken);
    EXPECT_EQ(f.crc, crc32_initial);
    EXPECT_GE(faults.calls_of("open"), 1);
}

class expansion_ahead : public ::testing::Test {
  protected:
    void SetUp() override {
        register_command_factories();
        scratch_dir::make_dir(dir / "src");
        scratch_dir::make_dir(dir / "src/sub");
        scratch_dir::make_dir(dir / "src/sub/deeper");
        scratch_dir::make_dir(dir / "src/empty");
        scratch_dir::write(dir / "src/a.txt", "a");
        scratch_dir::write(dir / "src/b.log", "bb");
        scratch_dir::write(dir / "src/sub/c.txt", std::string(70000, 'c'));
        scratch_dir::write(dir / "src/sub/deeper/d.txt", "d", 0600);
        scratch_dir::write(dir / "src/sub/deeper/e.log", "e");
        scratch_dir::make_link("a.txt", dir / "src/to_a");
        scratch_dir::make_link("sub", dir / "src/to_sub");
        // Wide enough that the walk catches up with a worker and is left
        // paths, directories among them, to look at and list itself.
        scratch_dir::make_dir(dir / "wide");
        for (int d = 0; d < 12; ++d) {
            const std::string sub = dir / ("wide/d" + std::to_string(d));
            scratch_dir::make_dir(sub);
            for (int f = 0; f < 40; ++f) {
                const std::string name = (f % 7 == 0 ? "/s" : "/f") + std::to_string(f);
                if (f % 7 == 0)
                    scratch_dir::make_dir(sub + name);
                else
                    scratch_dir::write(sub + name, std::string(static_cast<size_t>(f) * 50, 'w'));
            }
        }
    }

    // The package of one directory command from `source`, expanded with
    // `threads` workers looking ahead (0: none in effect), as its encoding.
    std::string expanded(const std::string& source, int descend, int threads) {
        cm_package package;
        auto c = std::make_unique<cm_add_directory>();
        c->wrapped()->set_source(pathname(dir / source));
        c->wrapped()->set_destination(pathname(dir / "dst"));
        c->wrapped()->set_descend_dirs(descend);
        c->wrapped()->set_compute_crc(1);
        cm_command* added = package.add_command(std::move(c));
        std::unique_ptr<load_ahead> ahead;
        if (threads > 0)
            ahead = std::make_unique<load_ahead>(env::current(), threads);
        {
            load_ahead::scope in_effect(ahead.get());
            added->load_command(0);
        }
        EXPECT_EQ(added->get_result(), 0) << source;
        std::string out;
        for (cm_command* at = cm_command::first_in_sequence(package.get_commands()); at != nullptr;
             at = at->next_in_sequence())
            if (at->get_object() != nullptr)
                out += encoder::encode(*at->get_object());
        return out;
    }

    scratch_dir dir;
};

TEST_F(expansion_ahead, loads_the_same_commands_as_the_walk_alone) {
    const struct {
        const char* source;
        int descend;
    } rows[] = {
        {"src", 1},        // the whole tree, followed links included
        {"src/*.txt", 1},  // a pattern, with subdirectories kept where it matched
        {"src/*.txt", 0},  // a pattern without recursion
        {"src/sub", 1},   {"wide", 1},
    };
    for (const auto& r : rows) {
        const std::string alone = expanded(r.source, r.descend, 0);
        EXPECT_FALSE(alone.empty()) << r.source;
        for (int threads : {1, 3})
            EXPECT_EQ(expanded(r.source, r.descend, threads), alone)
                << r.source << " with " << threads << " workers";
    }
}

}  // namespace
