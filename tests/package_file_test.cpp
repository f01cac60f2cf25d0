// The level of a package's first entry: a rebuild finds the level the
// entry was deflated at from its compressed size, so that a package packed
// with either level (stored files: the fast one) is written again byte for
// byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/fsdeploy/package_file.h"
#include "engine/archive/block_deflate.h"
#include "engine/archive/zipping_channel.h"
#include "tests/support/archive_helpers.h"

namespace {

long long deflated_size(const std::string& data, int level) {
    std::vector<unsigned char> out;
    EXPECT_TRUE(deflate_in_blocks(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  level, zipping_channel::whole_entry_block, 4, out));
    return static_cast<long long>(out.size());
}

TEST(package_file, a_rebuild_finds_the_level_the_first_entry_was_deflated_at) {
    // Several blocks of text, as an encoded command tree is.
    const std::string data = sample_data(3 << 20, true);
    const int stored = package_entry_level(true), deflated = package_entry_level(false);
    ASSERT_NE(stored, deflated);
    EXPECT_EQ(deflated, zipping_channel::whole_entry_level);
    for (const int level : {stored, deflated}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(level_deflating_to(data, deflated_size(data, level)), level);
    }
    // Neither level: the default one; an unknown size likewise.
    EXPECT_EQ(level_deflating_to(data, deflated_size(data, 9) + 1), 0);
    EXPECT_EQ(level_deflating_to(data, -1), 0);
}

}  // namespace
