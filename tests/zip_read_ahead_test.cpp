// The archive writer's read-ahead: files read and compressed in blocks on
// worker threads must give the archive one thread writes, byte for byte,
// and a file the workers cannot use must be added as it would be without
// them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/crc.h"
#include "engine/archive/read_ahead.h"
#include "engine/archive/zipping_channel.h"
#include "engine/files/env.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/scratch_dir.h"

namespace {

struct sample {
    const char* name;
    std::string data;
};

// Contents that deflate differently: text, noise, long runs, and runs that
// meet text across block boundaries (matches reaching back over them).
std::vector<sample> samples() {
    const std::string text = sample_data(300000, true, 3);
    const std::string noise = sample_data(90000, false, 4);
    std::string mixed = std::string(70000, '\0') + text.substr(0, 50000) + noise.substr(0, 9000) +
                        std::string(40000, 'a') + text.substr(0, 50000);
    return {
        {"empty", ""},
        {"one", "x"},
        {"piece-1", text.substr(0, 4095)},
        {"piece", text.substr(0, 4096)},
        {"piece+1", text.substr(0, 4097)},
        {"text", text},
        {"noise", noise},
        {"mixed", mixed},
        {"repeated", text.substr(0, 20000) + text.substr(0, 20000) + text.substr(0, 20000)},
    };
}

// The archive of the samples, every other one stored, written by add()
// alone (threads 0) or with a read-ahead of `threads` workers in blocks of
// `block_size`.
std::string archive_of(const scratch_dir& dir, int threads, size_t block_size) {
    string_sink sink;
    zipping_channel writer(&sink);
    const std::vector<sample> all = samples();
    if (threads > 0) {
        std::vector<planned_file> plan;
        for (size_t i = 0; i < all.size(); ++i)
            plan.push_back(
                {dir / all[i].name, i % 2 == 0, static_cast<long long>(all[i].data.size())});
        writer.read_ahead_files(std::move(plan), threads, block_size);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(
            writer.add(pathname(dir / all[i].name), i % 2 == 0 ? 1 : 0, ustring(all[i].name)))
            << all[i].name;
        if (i == 2) {  // a directory among the files
            EXPECT_TRUE(writer.add(pathname(dir / "sub"), 0, ustring("sub")));
        }
    }
    writer.close();
    EXPECT_EQ(writer.get_error(), 0);
    return sink.data;
}

// Takes `room` bytes, then fails every write (an output file on a full
// disk).  Written from the writer's own thread when it writes behind.
class filling_sink : public string_sink {
  public:
    explicit filling_sink(size_t room) : _room(room) {}
    void write(unsigned char* buffer, int count) override {
        if (error != 0 || count <= 0)
            return;
        if (data.size() + static_cast<size_t>(count) > _room) {
            error = CHANNEL_WRITE_ERROR;
            return;
        }
        string_sink::write(buffer, count);
    }

  private:
    size_t _room;
};

class zip_read_ahead : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const sample& s : samples())
            scratch_dir::write(dir / s.name, s.data);
        scratch_dir::make_dir(dir / "sub");
    }
    scratch_dir dir;
};

TEST_F(zip_read_ahead, blocks_on_several_threads_write_the_one_thread_archive) {
    const std::string one = archive_of(dir, 0, 0);
    // Block sizes from one piece (every block a boundary) up to the default
    // (each sample one block); an odd size is taken down to whole pieces.
    for (const size_t block : {size_t{4096}, size_t{8192}, size_t{12288 + 100}, size_t{65536},
                               read_ahead::default_block_size}) {
        for (const int threads : {1, 4}) {
            const std::string many = archive_of(dir, threads, block);
            EXPECT_TRUE(many == one) << "block " << block << ", " << threads << " threads";
        }
    }
    const read_back back = read_archive(one);
    ASSERT_EQ(back.entries.size(), samples().size() + 1);
    for (size_t i = 0, e = 0; i < samples().size(); ++i, ++e) {
        EXPECT_EQ(back.entries[e].data, samples()[i].data) << samples()[i].name;
        e += i == 2 ? 1 : 0;
    }
}

TEST_F(zip_read_ahead, files_it_cannot_use_are_added_as_without_it) {
    // The plan is off for "text" (another size), "noise" (gone before its
    // add), "one" (planned stored, added deflated) and leaves out "mixed";
    // "piece" is planned but never added.
    const std::vector<sample> all = samples();
    std::vector<planned_file> plan;
    for (const sample& s : all) {
        const std::string name = s.name;
        if (name == "mixed")
            continue;
        plan.push_back({dir / name, name != "one",
                        static_cast<long long>(s.data.size()) + (name == "text" ? 1 : 0)});
    }
    ASSERT_EQ(::unlink((dir / "noise").c_str()), 0);
    auto write = [&](bool ahead) {
        string_sink sink;
        zipping_channel writer(&sink);
        if (ahead)
            writer.read_ahead_files(plan, 3, 8192);
        for (const sample& s : all) {
            const std::string name = s.name;
            if (name == "piece")
                continue;
            const int added = writer.add(pathname(dir / name), 1, ustring(name));
            EXPECT_EQ(added, name == "noise" ? 0 : 1) << name;
            if (name == "noise") {
                EXPECT_EQ(writer.get_error(), CHANNEL_OPEN_ERROR);
            }
        }
        writer.close();
        EXPECT_EQ(writer.get_error(), 0);
        return sink.data;
    };
    EXPECT_TRUE(write(true) == write(false));
}

// Reads the samples through read_ahead alone, with a window that holds one
// block at a time: the blocks of each file joined are its compressing
// channel stream (deflated) or its bytes (stored), their CRCs its CRC.
TEST_F(zip_read_ahead, a_window_of_one_block_still_delivers_every_block_in_order) {
    const std::vector<sample> all = samples();
    std::vector<planned_file> plan;
    for (size_t i = 0; i < all.size(); ++i)
        plan.push_back({dir / all[i].name, i % 2 == 0, static_cast<long long>(all[i].data.size())});
    read_ahead ahead(env::current(), plan, 4, 4096, 1, 1);
    for (size_t i = 0; i < all.size(); ++i) {
        const long at = ahead.next(plan[i].path, plan[i].compress);
        ASSERT_EQ(at, static_cast<long>(i));
        ASSERT_TRUE(ahead.wait_facts(at).usable);
        std::string joined;
        uint32_t crc = crc32_initial;
        for (size_t k = 0; k < ahead.block_count(at); ++k) {
            const read_ahead::block& b = ahead.wait_block(at, k);
            ASSERT_EQ(b.error, 0);
            joined.append(b.bytes.begin(), b.bytes.end());
            crc = crc32_join(crc, b.crc, b.length);
            ahead.release_block(at, k);
        }
        ahead.release_file(at);
        std::string expected = all[i].data;
        if (plan[i].compress) {
            string_sink sink;
            compressor engine(-1, 0);
            compressing_channel deflater(&sink, &engine, 1 << 16);
            deflater.write(reinterpret_cast<unsigned char*>(expected.data()),
                           static_cast<int>(expected.size()));
            deflater.finish();
            expected = sink.data;
        }
        EXPECT_TRUE(joined == expected) << all[i].name;
        EXPECT_EQ(crc, crc32_update(crc32_initial, all[i].data.data(), all[i].data.size()))
            << all[i].name;
    }
}

// The writer gives up files and blocks while the workers are still at
// them: passed over by next(), let go after their first block, or let go
// whole once read.  Each block is then freed once, by whichever of worker
// and writer has it last (the sanitizer build shows a block freed twice or
// never), and the files the writer does read come whole.
TEST_F(zip_read_ahead, blocks_given_up_while_they_are_read_are_freed_once) {
    const std::vector<sample> all = samples();
    const size_t kinds[] = {5, 6, 7, 8};  // text, noise, mixed, repeated
    std::vector<planned_file> plan;
    for (size_t i = 0; i < 48; ++i) {
        const sample& s = all[kinds[i % 4]];
        plan.push_back({dir / s.name, i % 4 < 2, static_cast<long long>(s.data.size())});
    }
    read_ahead ahead(env::current(), plan, 3, 4096, size_t{64} << 10, 12);
    for (size_t i = 0; i < plan.size(); i += 3) {
        const long at = ahead.next(plan[i].path, plan[i].compress);
        ASSERT_EQ(at, static_cast<long>(i));
        ASSERT_TRUE(ahead.wait_facts(at).usable);
        if (i % 2 == 0) {
            ahead.release_file(at);
            continue;
        }
        uint32_t crc = crc32_initial;
        for (size_t k = 0; k < ahead.block_count(at); ++k) {
            const read_ahead::block& b = ahead.wait_block(at, k);
            ASSERT_EQ(b.error, 0) << i << " block " << k;
            crc = crc32_join(crc, b.crc, b.length);
            ahead.release_block(at, k);
        }
        ahead.release_file(at);
        const std::string& data = all[kinds[i % 4]].data;
        EXPECT_EQ(crc, crc32_update(crc32_initial, data.data(), data.size())) << i;
    }
}

}  // namespace

// With read-ahead the archive goes to its destination from a thread of its
// own (where there are processors to spare): a destination that fails is
// still reported, at the latest by close(), which then writes no central
// directory; what reached it is the start of the whole archive.
TEST_F(zip_read_ahead, a_destination_that_fails_while_files_are_written_fails_the_archive) {
    const std::string whole = archive_of(dir, 4, read_ahead::default_block_size);
    for (const size_t room : {size_t{0}, size_t{5000}, whole.size() / 2, whole.size() - 30}) {
        filling_sink sink(room);
        zipping_channel writer(&sink);
        const std::vector<sample> all = samples();
        std::vector<planned_file> plan;
        for (size_t i = 0; i < all.size(); ++i)
            plan.push_back(
                {dir / all[i].name, i % 2 == 0, static_cast<long long>(all[i].data.size())});
        writer.read_ahead_files(std::move(plan), 4);
        bool failed = false;
        for (size_t i = 0; i < all.size() && !failed; ++i) {
            failed = writer.add(pathname(dir / all[i].name), i % 2 == 0 ? 1 : 0,
                                ustring(all[i].name)) == 0;
            if (i == 2 && !failed)
                failed = writer.add(pathname(dir / "sub"), 0, ustring("sub")) == 0;
        }
        writer.close();
        EXPECT_EQ(writer.get_error(), CHANNEL_WRITE_ERROR) << "room " << room;
        EXPECT_LE(sink.data.size(), room);
        EXPECT_EQ(whole.compare(0, sink.data.size(), sink.data), 0) << "room " << room;
    }
}

// A path the plan holds several times is found once for each time, in plan
// order; files of the plan passed over on the way are given up.
TEST_F(zip_read_ahead, a_path_planned_several_times_is_found_in_plan_order) {
    const std::string a = dir / "one", b = dir / "text", c = dir / "piece";
    std::vector<planned_file> plan = {
        {a, false, 1}, {b, false, 300000}, {a, false, 1}, {c, false, 4096}, {a, false, 1}};
    read_ahead ahead(env::current(), std::move(plan), 2);
    EXPECT_EQ(ahead.next(a, false), 0);
    EXPECT_EQ(ahead.next(b, false), 1);
    EXPECT_EQ(ahead.next(a, false), 2);
    EXPECT_EQ(ahead.next(a, false), 4);  // "piece" passed over
    EXPECT_EQ(ahead.next(a, false), -1);
    EXPECT_EQ(ahead.next(c, false), -1);
    EXPECT_EQ(ahead.next(dir / "missing", false), -1);
    const read_ahead::facts f = ahead.wait_facts(4);
    EXPECT_TRUE(f.usable);
    EXPECT_EQ(ahead.wait_block(4, 0).length, 1u);
}
