// The writer's entry made of one deflate stream (put_next_whole_entry),
// which a package's first entry uses: smaller than the same data in
// flushed pieces, and read back by our reader and by Python's zipfile.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
