// spmessage: recording numbered messages with their arguments, and the
// catalog texts they are shown with.

#include "engine/run/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Every number the library adds to a package log has a text of its own.
TEST(spmessage, catalog_covers_every_number) {
    const int numbers[] = {20,  21,  25,  27,  33,  82,  99,  111, 112, 115, 116, 117, 120,
                           122, 125, 126, 127, 168, 178, 180, 181, 205, 225, 233, 254, 282,
                           301, 303, 309, 310, 342, 356, 358, 423, 430, 434, 476, 479, 573};
    const char* unknown = spmessage::catalog_text(1);
    for (int n : numbers) {
        SCOPED_TRACE(n);
        const char* text = spmessage::catalog_text(n);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, unknown);
        EXPECT_GT(std::strlen(text), 5u);
    }
    EXPECT_STREQ(spmessage::catalog_text(0), unknown);
    EXPECT_STREQ(spmessage::catalog_text(574), unknown);
}

TEST(spmessage, format_fills_the_placeholders) {
    struct format_case {
        message_entry entry;
        const char* expected;
    };
    const format_case cases[] = {
        {{25, {"/opt/app", "13"}, ""}, "25: cannot create or write /opt/app (error 13)"},
        // With a reason in words the number is not shown; it stays an argument.
        {{25, {"/opt/app", "13"}, "Permission denied"},
         "25: cannot create or write /opt/app: Permission denied"},
        {{112, {"/opt/app/a", "16"}, "Device or resource busy"},
         "112: cannot move /opt/app/a aside: Device or resource busy"},
        {{122, {"/a/link", "/a/target"}, ""}, "122: cannot create the link /a/link to /a/target"},
        // Missing arguments leave their places empty.
        {{111, {"/x"}, ""}, "111: cannot delete /x"},
        // Arguments the text does not show are kept at the end.
        {{116, {"/f", "extra", "more"}, ""}, "116: /f is locked (extra, more)"},
        {{82, {}, ""}, "82: cannot read the next entry of the package"},
        {{7, {"a"}, ""}, "7: unknown message (a)"},
        // Arguments are inserted as they are, never read as placeholders.
        {{116, {"%2 100%"}, ""}, "116: %2 100% is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(spmessage::format(c.entry), c.expected);
    }
}

TEST(spmessage, add_collects_arguments_up_to_the_terminator) {
    spmessage log;
    log.add(25, "/opt/app", "13", 0);
    log.add(111, std::string("/x"), ustring("2"), nullptr);
    log.add(82, 0);
    log.add(33, "/dir", static_cast<const char*>(nullptr), "ignored", 0);
    log.add(116, ustring("/caf\xc3\xa9"), 0);
    log.add(25, "/again", "5", 0);

    ASSERT_EQ(log.count(), 6u);
    EXPECT_EQ(log.entries()[0].args, (std::vector<std::string>{"/opt/app", "13"}));
    EXPECT_EQ(log.entries()[1].args, (std::vector<std::string>{"/x", "2"}));
    EXPECT_TRUE(log.entries()[2].args.empty());
    EXPECT_EQ(log.entries()[3].args, (std::vector<std::string>{"/dir"}));
    EXPECT_EQ(log.entries()[4].args, (std::vector<std::string>{"/caf\xc3\xa9"}));
    EXPECT_EQ(log.count_of(25), 2);
    EXPECT_TRUE(log.contains(82));
    EXPECT_FALSE(log.contains(99));
    log.clear();
    EXPECT_EQ(log.count(), 0u);
}

}  // namespace
