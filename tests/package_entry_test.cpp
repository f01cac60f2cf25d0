// The writer's entry made of one deflate stream (put_next_whole_entry),
// which a package's first entry uses: smaller than the same data in
// flushed pieces, and read back by our reader and by Python's zipfile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive/block_deflate.h"
#include "engine/archive/compressor.h"
#include "engine/archive/inflater.h"
#include "engine/archive/zipping_channel.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string archive_of(const std::string& data, bool whole) {
    string_sink sink;
    zipping_channel writer(&sink);
    zip_entry e{ustring("package.fsd")};
    e.set_method(8);
    EXPECT_TRUE(whole ? writer.put_next_whole_entry(e) : writer.put_next_entry(e));
    writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                 static_cast<int>(data.size()));
    EXPECT_TRUE(writer.close_entry());
    // A pieced entry after the whole one is written as before.
    zip_entry next{ustring("next")};
    next.set_method(8);
    EXPECT_TRUE(writer.put_next_entry(next));
    writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                 static_cast<int>(data.size()));
    writer.close();
    EXPECT_EQ(writer.get_error(), 0);
    return sink.data;
}

TEST(package_entry, a_whole_entry_is_one_smaller_stream_that_reads_back) {
    const std::string data = sample_data(200000, true);
    const std::string whole = archive_of(data, true);
    const std::string pieced = archive_of(data, false);
    EXPECT_LT(whole.size(), pieced.size());
    for (const std::string* archive : {&whole, &pieced}) {
        read_back back = read_archive(*archive);
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[0].data, data);
        EXPECT_EQ(back.entries[1].data, data);
        EXPECT_EQ(back.error, 0);
    }
    scratch_dir dir;
    scratch_dir::write(dir / "w.zip", whole);
    std::string out;
    EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None' " +
                              dir / "w.zip",
                          &out),
              0)
        << out;
}

// The raw deflate stream `deflated` decoded by the package reader's
// decoder, or "<bad stream>" when it is not one whole stream.
std::string inflated(const std::vector<unsigned char>& deflated) {
    inflater decoder;
    if (!decoder.reset())
        return "<bad stream>";
    std::string out;
    std::vector<unsigned char> room(1 << 16);
    size_t at = 0;
    for (;;) {
        long used = 0;
        size_t produced = 0;
        const inflater::result r = decoder.run(deflated.data() + at, deflated.size() - at,
                                               room.data(), room.size(), used, produced);
        at = static_cast<size_t>(static_cast<long>(at) + used);
        out.append(reinterpret_cast<char*>(room.data()), produced);
        if (r == inflater::ended)
            return at == deflated.size() ? out : "<bad stream>";
        if (r == inflater::corrupt || (used == 0 && produced == 0))
            return "<bad stream>";
    }
}

// A whole entry is deflated in blocks on every processor: one stream whose
// bytes do not depend on the number of threads, and of one block exactly
// the stream of one compressor; the fastest deflate (another library where
// the build has one) the same but for that last.
TEST(package_entry, blocks_deflate_to_one_stream_whatever_the_threads) {
    const std::string text = sample_data(600000, true, 5);
    const std::string data = text + sample_data(100000, false, 6) + text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (const int level : {6, 1, fastest_deflate_level}) {
        SCOPED_TRACE("level " + std::to_string(level));
        for (const size_t block :
             {size_t{4096}, size_t{100000}, size_t{1} << 20, size_t{2} << 20}) {
            std::vector<unsigned char> one, many;
            ASSERT_TRUE(deflate_in_blocks(bytes, data.size(), level, block, 1, one));
            ASSERT_TRUE(deflate_in_blocks(bytes, data.size(), level, block, 5, many));
            EXPECT_TRUE(one == many) << "block " << block;
            EXPECT_TRUE(inflated(one) == data) << "block " << block;
            if (block >= data.size() && level != fastest_deflate_level) {
                compressor engine(level, 0);
                std::vector<unsigned char> plain;
                ASSERT_TRUE(engine.compress(bytes, data.size(), compressor::finish, plain));
                EXPECT_TRUE(plain == one);
            }
        }
        std::vector<unsigned char> empty;
        ASSERT_TRUE(deflate_in_blocks(bytes, 0, level, 4096, 3, empty));
        EXPECT_EQ(inflated(empty), "");
    }
}

}  // namespace
