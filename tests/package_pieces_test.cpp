// A package encoded in pieces on several threads is, byte for byte, the
// package encode_package writes, for any number of commands (ranges cut in
// the middle, several threads, none at all), variables or none, nested
// containers among the commands; a missing or unencodable command fails it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/fsdeploy/package_pieces.h"
#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "engine/codec/codec.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "file/cm_file.h"
#include "tests/support/command_factories.h"

namespace {

// Commands of several classes, each different from the others.
std::unique_ptr<cm_command> command(size_t i) {
    const std::string path = "/opt/app/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    switch (i % 4) {
        case 0: {
            auto c = std::make_unique<cm_add_file>();
            c->wrapped()->set_destination(pathname(path));
            c->wrapped()->set_crc(static_cast<uint32_t>(i * 2654435761u));
            return c;
        }
        case 1: {
            auto c = std::make_unique<cm_remove_file>();
            c->wrapped()->set_destination(pathname(path));
            c->set_is_effective(1);
            return c;
        }
        case 2: {
            auto c = std::make_unique<cm_add_directory>();
            c->wrapped()->set_destination(pathname(path));
            return c;
        }
        default: {
            auto top = std::make_unique<cm_add_file_system_object_container>();
            auto f = std::make_unique<cm_add_file>();
            f->wrapped()->set_destination(pathname(path + "/inner"));
            top->add(std::move(f), -1);
            return top;
        }
    }
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces)
        all += piece;
    return all;
}

// encode_package of a package holding `count` commands, and the pieces of
// the same commands, held apart from the package.
void expect_same_bytes(size_t count, bool with_variables) {
    cm_package whole;
    whole.set_name("app");
    whole.set_version("1.2 (undo)");
    if (with_variables) {
        whole.get_variables().set(ustring("undo_target"), ustring("/opt/app"));
        whole.get_variables().set(ustring("A"), ustring("\xc3\xa9t\xc3\xa9"));
    }
    cm_package head;
    head.set_name(whole.get_name());
    head.set_version(whole.get_version());
    for (const auto& [name, value] : whole.get_variables().all())
        head.get_variables().set(name, value);
    std::vector<std::unique_ptr<cm_command>> apart;
    for (size_t i = 0; i < count; ++i) {
        whole.add_command(command(i));
        apart.push_back(command(i));
        apart.back()->set_package(&head);
    }
    std::string expected, error;
    ASSERT_TRUE(encode_package(whole, expected, &error)) << error;
    std::vector<std::string> pieces;
    ASSERT_TRUE(encode_package_in_pieces(
        head, apart.size(), [&](size_t i, std::unique_ptr<cm_command>&) { return apart[i].get(); },
        pieces, error))
        << error;
    const std::string all = joined(pieces);
    EXPECT_EQ(all.size(), expected.size()) << count << " commands";
    EXPECT_TRUE(all == expected) << count << " commands";
}

TEST(package_pieces, the_bytes_are_those_of_encode_package) {
    register_command_factories();
    // None, one, a range exactly, a range and one, and enough for several
    // threads with a last range cut short.
    for (const size_t count : {0, 1, 16, 17, 3001})
        for (const bool variables : {false, true})
            expect_same_bytes(count, variables);
}

TEST(package_pieces, commands_may_be_made_on_the_threads_that_encode_them) {
    register_command_factories();
    cm_package head;
    head.set_name("app");
    const size_t count = 2000;
    // Even indices are kept by the caller, odd ones handed over to be
    // dropped once encoded.
    std::vector<std::unique_ptr<cm_command>> kept(count);
    std::vector<int> asked(count, 0);
    std::vector<std::string> pieces;
    std::string error;
    ASSERT_TRUE(encode_package_in_pieces(
        head, count,
        [&](size_t i, std::unique_ptr<cm_command>& made) -> const cm_command* {
            ++asked[i];
            if (i % 2 == 1) {
                made = command(i);
                return made.get();
            }
            kept[i] = command(i);
            return kept[i].get();
        },
        pieces, error))
        << error;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), static_cast<long>(count));
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(kept[i] != nullptr, i % 2 == 0) << i;
    cm_package whole;
    whole.set_name("app");
    for (size_t i = 0; i < count; ++i)
        whole.add_command(command(i));
    std::string expected;
    ASSERT_TRUE(encode_package(whole, expected));
    EXPECT_TRUE(joined(pieces) == expected);
}

TEST(package_pieces, a_missing_or_unencodable_command_fails_the_whole_encoding) {
    register_command_factories();
    cm_package head;
    head.set_name("app");
    std::vector<std::unique_ptr<cm_command>> commands;
    for (size_t i = 0; i < 100; ++i)
        commands.push_back(command(i));
    std::vector<std::string> out = {"left as it was"};
    std::string error;

    // A null command in the middle of a range.
    auto at = [&](size_t i, std::unique_ptr<cm_command>&) {
        return i == 57 ? nullptr : commands[i].get();
    };
    EXPECT_FALSE(encode_package_in_pieces(head, commands.size(), at, out, error));
    EXPECT_NE(error.find("cannot be encoded"), std::string::npos) << error;
    EXPECT_EQ(out, std::vector<std::string>{"left as it was"});

    // Containers nested deeper than the codec allows.
    auto deep = std::make_unique<cm_add_file_system_object_container>();
    cm_add_file_system_object_container* inner = deep.get();
    for (int level = 0; level < codec_max_depth + 1; ++level)
        inner = static_cast<cm_add_file_system_object_container*>(
            inner->add(std::make_unique<cm_add_file_system_object_container>(), -1));
    commands[99] = std::move(deep);
    error.clear();
    EXPECT_FALSE(encode_package_in_pieces(
        head, commands.size(),
        [&](size_t i, std::unique_ptr<cm_command>&) { return commands[i].get(); }, out, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
    std::string whole_error;
    cm_package whole;
    for (auto& c : commands)
        whole.add_command(std::move(c));
    std::string ignored;
    EXPECT_FALSE(encode_package(whole, ignored, &whole_error));
}

}  // namespace
