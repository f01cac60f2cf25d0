// The package's ownership of its streams and readers, and its command look-up.
#include "engine/run/cm_package.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/archive/unzipping_channel.h"
#include "engine/run/cm_command.h"
#include "tests/support/archive_helpers.h"

namespace {

// The front end reconnects by giving the package a new raw stream and a new
// reader; objects may still point at entries of the old reader, and the old
// reader at the old stream.  Everything stays valid until the package goes
// (the sanitizer build turns a dangling use into a failure).
TEST(cm_package, replaced_streams_and_readers_live_as_long_as_the_package) {
    const std::string archive = make_archive({{"a", "first", 0}, {"b", "second", 8}});
    const zip_entry* first_entry = nullptr;
    {
        cm_package package;
        package.set_raw_stream(std::make_unique<string_source>(archive));
        package.set_reader(std::make_unique<unzipping_channel>(package.get_raw_stream()));
        first_entry = package.get_reader()->get_next_entry();
        ASSERT_NE(first_entry, nullptr);
        EXPECT_TRUE(package.get_raw_stream()->is_to_be_deleted() == false);

        unzipping_channel* old_reader = package.get_reader();
        package.set_raw_stream(std::make_unique<string_source>(archive));
        package.set_reader(std::make_unique<unzipping_channel>(package.get_raw_stream()));
        EXPECT_NE(package.get_reader(), old_reader);
        // The old reader's entry header is still there.
        EXPECT_EQ(first_entry->get_name(), ustring("a"));
        read_back all = read_all(*package.get_reader());
        ASSERT_EQ(all.entries.size(), 2u);
        EXPECT_EQ(all.entries[1].data, "second");
    }
}

TEST(cm_package, find_compares_names_exactly_or_ignoring_case) {
    cm_package package;
    cm_command* install = package.add_command(std::make_unique<cm_command>());
    cm_command* commit = package.add_command(std::make_unique<cm_command>());
    install->set_name("Install");
    commit->set_name("commit");
    EXPECT_EQ(package.find("commit", 1), commit);
    EXPECT_EQ(package.find("install", 1), nullptr);
    EXPECT_EQ(package.find("install", 0), install);
    EXPECT_EQ(package.find("verify", 0), nullptr);
}

}  // namespace
