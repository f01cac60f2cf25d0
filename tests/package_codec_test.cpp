// The binary form of a whole package: a round trip of name, version,
// variables and a nested command tree through the factories, and the
// refusals (format version, damaged or foreign data) that leave the package
// as it was.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

using add_container = cm_add_file_system_object_container;
using remove_container = cm_remove_file_system_object_container;

// Builds a command and sets the destination on the object it wraps, not on the command itself. The
// caller gets sole ownership, so the result can go straight into a container's add(), whose
// returned pointer is then cast back to the concrete class.
template <class Command>
std::unique_ptr<Command> command_for(const char* destination) {
    auto c = std::make_unique<Command>();
    c->wrapped()->set_destination(destination);
    return c;
}

class package_codec : public ::testing::Test {
  protected:
    void SetUp() override {
        // Decoding creates commands from the class names in the stream, so the factories have to
        // be registered before any test decodes.
        register_command_factories();
        source.set_name("app");
        source.set_version("1.2");
        // The destination of the first file command below refers to ROOT, which lets the tests
        // tell a stored reference from a substituted one.
        source.get_variables().set(ustring("ROOT"), ustring("/opt/app"));
        source.get_variables().set(ustring("USER"), ustring("nobody"));

        auto top = std::make_unique<add_container>();
        // With -1 the command goes after those already in the container: the round trip test finds
        // this one first and the nested container last.
        auto* a = static_cast<cm_add_file*>(top->add(command_for<cm_add_file>("$(ROOT)/a"), -1));
        // The CRC and translate flag belong to the wrapped file object and is_effective to the
        // command around it, so the round trip covers the fields of both.
        a->wrapped()->set_crc(0x12345678);
        a->wrapped()->set_translate(1);
        a->set_is_effective(0);
        auto* nested = static_cast<add_container*>(top->add(std::make_unique<add_container>(), -1));
        auto* d = static_cast<cm_add_directory*>(
            nested->add(command_for<cm_add_directory>("/opt/app/d"), -1));
        d->wrapped()->set_remove_extraneous(1);
        // The container makes its root directory command itself. The root is not counted among the
        // children: get_count() is 2 here, for the file command and the nested container.
        static_cast<cm_add_directory*>(top->get_root())->wrapped()->set_destination("/opt/app");
        // Ownership passes to the package and leaves top null, so everything done through top has
        // to come before this.
        source.add_command(std::move(top));

        auto removals = std::make_unique<remove_container>();
        removals->add(command_for<cm_remove_file>("/opt/old"), -1);
        source.add_command(std::move(removals));
        // An engine command and a plain one at the top level.
        source.add_command(
            std::make_unique<cm_add_object>(new cm_file(pathname("/opt/engine"), pathname())));
        auto plain = std::make_unique<cm_command>();
        plain->set_name("marker");
        source.add_command(std::move(plain));
    }

    // Encodes source afresh on each call. A failure is reported with EXPECT because gtest's ASSERT
    // macros return without a value and cannot be used in a function that returns one; the calling
    // test therefore carries on with whatever data holds.
    std::string encoded() {
        std::string data, error;
        EXPECT_TRUE(encode_package(source, data, &error)) << error;
        return data;
    }

    cm_package source;
};

TEST_F(package_codec, a_package_comes_back_with_its_tree_through_the_factories) {
    cm_package back;
    std::string error;
    ASSERT_TRUE(decode_package(encoded(), back, &error)) << error;
    EXPECT_EQ(back.get_name(), ustring("app"));
    EXPECT_EQ(back.get_version(), ustring("1.2"));
    EXPECT_EQ(back.get_variables().all(), source.get_variables().all());
    ASSERT_EQ(back.get_commands().count(), 4u);

    // The dynamic casts here and below prove that the concrete class was created again, not just
    // some command; each ASSERT_NE stops the test before a null pointer is used.
    auto* top = dynamic_cast<add_container*>(back.get_commands().at(0));
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->get_count(), 2u);
    auto* root = dynamic_cast<cm_add_directory*>(top->get_root());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->wrapped()->get_destination(), pathname("/opt/app"));
    auto* a = dynamic_cast<cm_add_file*>(top->get_children()->first());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->wrapped()->get_destination(), pathname("$(ROOT)/a"));  // as stored
    EXPECT_EQ(a->wrapped()->get_crc(), 0x12345678u);
    EXPECT_EQ(a->wrapped()->get_translate(), 1);
    EXPECT_EQ(a->get_is_effective(), 0);
    // Both the command and its wrapped object must point to the package decoded into, although the
    // command sits inside a container.
    EXPECT_EQ(a->get_package(), &back);
    EXPECT_EQ(a->wrapped()->get_package(), &back);
    auto* nested = dynamic_cast<add_container*>(top->get_children()->last());
    ASSERT_NE(nested, nullptr);
    auto* d = dynamic_cast<cm_add_directory*>(nested->get_children()->first());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->wrapped()->get_remove_extraneous(), 1);
    // The list is that of the immediate container, not the one of top two levels up.
    EXPECT_EQ(d->get_list(), nested->get_children());

    auto* removals = dynamic_cast<remove_container*>(back.get_commands().at(1));
    ASSERT_NE(removals, nullptr);
    ASSERT_EQ(removals->get_count(), 1u);
    EXPECT_NE(dynamic_cast<cm_remove_file*>(removals->get_children()->first()), nullptr);
    EXPECT_NE(dynamic_cast<cm_remove_directory*>(removals->get_root()), nullptr);
    auto* engine = dynamic_cast<cm_add_object*>(back.get_commands().at(2));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(std::string(engine->codable_name()), cm_add_object::cod_name);
    EXPECT_NE(dynamic_cast<cm_file*>(engine->get_object()), nullptr);
    EXPECT_EQ(back.get_commands().at(3)->get_name(), ustring("marker"));

    // Written again, the same bytes.
    std::string again;
    // Comparing the bytes also catches a loss in fields that no check above looks at.
    ASSERT_TRUE(encode_package(back, again));
    EXPECT_EQ(again, encoded());
}

TEST_F(package_codec, variables_are_substituted_while_decoding_only_when_asked) {
    cm_package back;
    package_decode_options options;
    options.substitute_variables = true;
    // The variables come from the stream itself, as back has none set beforehand: with ROOT as
    // /opt/app, $(ROOT)/a becomes /opt/app/a. A null error pointer is accepted.
    ASSERT_TRUE(decode_package(encoded(), back, nullptr, options));
    auto* top = static_cast<add_container*>(back.get_commands().first());
    auto* a = static_cast<cm_add_file*>(top->get_children()->first());
    EXPECT_EQ(a->wrapped()->get_destination(), pathname("/opt/app/a"));
}

TEST_F(package_codec, an_empty_package_round_trips) {
    cm_package empty, back;
    std::string data;
    ASSERT_TRUE(encode_package(empty, data));
    ASSERT_TRUE(decode_package(data, back));
    EXPECT_EQ(back.get_commands().count(), 0u);
    EXPECT_TRUE(back.get_name().is_empty());
}

// A package stream written field by field, for the refusals.
std::string stream(int format, int commands, const codable* command) {
    encoder e;
    e.encode_integer_field(1, format);
    e.encode_string_field(2, ustring("x"));
    e.encode_string_field(3, ustring("1"));
    e.encode_integer_field(4, 0);
    // The count is written as given, whatever follows. At most one command is written, so a count
    // of 2 with one command makes the decoder miss command 1, counting from 0.
    e.encode_integer_field(5, commands);
    if (command != nullptr)
        e.encode_object_field(package_first_command_field, command);
    return e.data();
}

TEST_F(package_codec, refusals_name_what_is_wrong_and_change_nothing) {
    cm_command plain;
    // A cm_file can be encoded as an object field but is not a command, which gives the row whose
    // class is known yet refused.
    const cm_file file;
    const struct {
        std::string data;
        const char* reason;
    } rows[] = {
        {stream(package_format_version + 1, 0, nullptr), "unsupported package format version"},
        {stream(0, 0, nullptr), "unsupported package format version 0"},
        {std::string("not a package at all"), "not a package"},
        {stream(package_format_version, 2, &plain), "command 1 is missing"},
        {stream(package_format_version, 1, &file), "command 0 is not a command"},
        {stream(package_format_version, -1, nullptr), "out of range"},
        {encoded().substr(0, encoded().size() - 3), "not a package: "},
    };
    for (const auto& r : rows) {
        // The target starts with a name and one command of its own, so anything stored before a
        // refusal would show. The truncated row is the strictest: its name, variables and first
        // commands come before the damage at the end, yet the target must keep "kept", its single
        // command and no variables.
        cm_package target;
        target.set_name("kept");
        target.add_command(std::make_unique<cm_command>());
        std::string error;
        EXPECT_FALSE(decode_package(r.data, target, &error)) << r.reason;
        EXPECT_NE(error.find(r.reason), std::string::npos) << "got: " << error;
        EXPECT_EQ(target.get_name(), ustring("kept"));
        EXPECT_EQ(target.get_commands().count(), 1u);
        EXPECT_EQ(target.get_variables().count(), 0u);
    }
}

TEST_F(package_codec, a_command_of_an_unknown_class_is_refused) {
    // Only the class name differs from a plain command, and no factory is registered under it.
    // With a valid format and a matching count of 1, the class lookup is all that is left to
    // refuse.
    class stranger : public cm_command {
      public:
        const char* codable_name() const override { return "com.example.Nothing"; }
    } odd;
    cm_package target;
    std::string error;
    EXPECT_FALSE(decode_package(stream(package_format_version, 1, &odd), target, &error));
    EXPECT_NE(error.find("unknown class \"com.example.Nothing\""), std::string::npos) << error;
}

}  // namespace
