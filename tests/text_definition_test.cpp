// Text definitions of each section kind read into commands and objects:
// which keys are read where, the paths joined to the enclosing directory's,
// defaults and kept values, the corequisite section, the header, and the
// messages and status words of faulty definitions.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "directory/cm_directory.h"
#include "engine/codec/factory.h"
#include "engine/run/cm_package.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "engine/text/section_keywords.h"
#include "file/cm_file.h"
#include "objects/attributes.h"
#include "tests/support/command_factories.h"

namespace {

using add_container = cm_add_file_system_object_container;
using remove_container = cm_remove_file_system_object_container;

// Keeps the importer beside the package it filled, so that messages, status and header values can
// still be read after the import. Commands are reached by position: child(0, 1) is the second
// child of the first top-level command.
struct loaded {
    std::unique_ptr<importer> in;
    cm_package package;
    int result = 0;

    cm_command* top(size_t i) const { return package.get_commands().at(i); }
    cm_command* child(size_t top_index, size_t i) const {
        return top(top_index)->get_children()->at(i);
    }
    // The messages as "NNN:arg|arg|...", one a line.
    std::string messages() const {
        std::string s;
        for (const auto& e : in->messages().entries()) {
            s += std::to_string(e.number) + ":";
            // The separator goes before every argument but the first: number 99 with the arguments
            // "3", "add_file" and "name" becomes "99:3|add_file|name".
            for (size_t i = 0; i < e.args.size(); ++i)
                s += (i != 0 ? "|" : "") + e.args[i];
            s += "\n";
        }
        return s;
    }
};

// Imports `text` and returns everything, also when the import fails, so that tests of faulty
// definitions can look at the messages. Callers check `result` themselves.
std::unique_ptr<loaded> load(const std::string& text, int has_source = 1,
                             const char* base = nullptr) {
    auto l = std::make_unique<loaded>();
    l->in = std::make_unique<importer>(text, has_source);
    // The base has to be set before the import, because relative sources are joined to it while
    // the sections are read.
    if (base != nullptr)
        l->in->set_source_base(pathname(base));
    l->result = l->in->import_package(l->package);
    return l;
}

// Gives null for a null command and for one that holds another kind of object, so a test can check
// the kind and fetch the object in one step.
template <class Object>
Object* object_of(cm_command* c) {
    return c != nullptr ? dynamic_cast<Object*>(c->get_object()) : nullptr;
}
cm_file* file_of(cm_command* c) {
    return object_of<cm_file>(c);
}
cm_directory* dir_of(cm_command* c) {
    return object_of<cm_directory>(c);
}
// The cast to a container is not checked at run time, so the command passed in must be one. The
// root returned here is a different object from the clone that an add container has as its first
// child.
cm_directory* root_of(cm_command* container) {
    return dir_of(static_cast<cm_object_container*>(container)->get_root());
}

// A failed export is recorded as a test failure but does not stop the test, so the text is still
// returned for the checks that follow. With `has_source` 0 the destination side is written.
std::string export_text(cm_package& p, int has_source = 1) {
    exporter out(has_source);
    EXPECT_EQ(out.export_package(p), 1);
    return out.text();
}

class text_definition : public ::testing::Test {
  protected:
    void SetUp() override { register_command_factories(); }
};

TEST_F(text_definition, header_package_name_version_and_variables) {
    auto l = load(
        "format_version = \"5.0\"\n"
        "package = \"my app\"\n"
        "version = 2.1\n"
        "variables\n"
        "  PREFIX = /opt\n"
        "  \"odd name\" = \"a b\"\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    EXPECT_TRUE(l->package.get_name() == ustring("my app"));
    EXPECT_TRUE(l->package.get_version() == ustring("2.1"));
    // find() returns a pointer, so the test stops here when the variable is absent instead of
    // dereferencing null below.
    ASSERT_NE(l->package.get_variables().find(ustring("PREFIX")), nullptr);
    EXPECT_TRUE(*l->package.get_variables().find(ustring("PREFIX")) == ustring("/opt"));
    EXPECT_TRUE(*l->package.get_variables().find(ustring("odd name")) == ustring("a b"));
    EXPECT_TRUE(l->in->format_version() == ustring("5.0"));
    // The header keys and the "variables" section fill the package itself and leave no command
    // behind.
    EXPECT_EQ(l->package.get_commands().count(), 0u);
}

// Follows paths and values down two levels. Location "/src" and name "app" give the source
// "/src/app"; the file "tool one" is joined to that, while its target comes from its own
// destination, giving "/opt/app/tool".
TEST_F(text_definition, a_directory_with_a_file_and_a_nested_directory) {
    auto l = load(
        "add_directory\n"
        "  location = /src\n"
        "  name = app\n"
        "  destination = /opt/app\n"
        "  descend_dirs = n\n"
        "  translate = y\n"
        "  unix_owner = root\n"
        "  compression_method = 8\n"
        "  add_file\n"
        "    name = \"tool one\"\n"
        "    destination = tool\n"
        "  end\n"
        "  add_directory\n"
        "    name = etc\n"
        "    add_file\n"
        "      name = app.conf\n"
        "      destination = app.conf\n"
        "      translate = n\n"
        "    end\n"
        "  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    cm_command* top = l->top(0);
    ASSERT_NE(dynamic_cast<add_container*>(top), nullptr);
    // The root's clone first, then the children in their order.
    ASSERT_EQ(top->get_children()->count(), 3u);
    cm_directory* root = root_of(top);
    cm_directory* first = dir_of(l->child(0, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, root);
    // The root and its clone each hold their own values, so a key read into just one of them would
    // go unnoticed if the other alone were checked.
    for (const cm_directory* d : {root, first}) {
        EXPECT_TRUE(d->get_source() == pathname("/src/app"));
        EXPECT_TRUE(d->get_destination() == pathname("/opt/app"));
        EXPECT_EQ(d->get_translate(), 1);
        EXPECT_TRUE(d->get_owner_name() == ustring("root"));
    }

    cm_file* tool = file_of(l->child(0, 1));
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(tool->get_source() == pathname("/src/app/tool one"));
    EXPECT_TRUE(tool->get_destination() == pathname("/opt/app/tool"));
    // Not in "add_file": the file starts from its defaults, translation
    // from the enclosing directory.
    EXPECT_EQ(tool->get_translate(), 1);
    EXPECT_TRUE(tool->get_owner_name().is_empty());
    EXPECT_EQ(tool->get_compression_method(), 0);

    // Index 2 because the clone is 0 and the file is 1. The nested directory is a container with a
    // root and children of its own.
    cm_command* nested = l->child(0, 2);
    ASSERT_NE(dynamic_cast<add_container*>(nested), nullptr);
    cm_directory* etc = root_of(nested);
    EXPECT_TRUE(etc->get_source() == pathname("/src/app/etc"));
    // No destination: the enclosing one's followed by the name.
    EXPECT_TRUE(etc->get_destination() == pathname("/opt/app/etc"));
    // A nested directory starts from the enclosing directory's values.
    EXPECT_TRUE(etc->get_owner_name() == ustring("root"));
    EXPECT_EQ(etc->get_compression_method(), 8);
    EXPECT_EQ(etc->get_translate(), 1);
    // Position 0 of the nested container is again the clone of its root, so its first file is at
    // 1.
    cm_file* conf = file_of(nested->get_children()->at(1));
    ASSERT_NE(conf, nullptr);
    EXPECT_TRUE(conf->get_source() == pathname("/src/app/etc/app.conf"));
    EXPECT_TRUE(conf->get_destination() == pathname("/opt/app/etc/app.conf"));
    // The file's own "translate = n" wins over the 1 it would otherwise take from the enclosing
    // directory.
    EXPECT_EQ(conf->get_translate(), 0);
}

TEST_F(text_definition, top_level_directory_paths) {
    // Location and name, no destination: both paths are the joined one.
    auto l = load("add_directory\n  location = /srv\n  name = data\nend\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    EXPECT_TRUE(root_of(l->top(0))->get_source() == pathname("/srv/data"));
    EXPECT_TRUE(root_of(l->top(0))->get_destination() == pathname("/srv/data"));

    // A root source is written as "location" alone.
    root_of(l->top(0))->set_source(pathname("/"));
    // The clone has a source of its own, so it is changed together with the root; otherwise the
    // two would disagree when the package is written.
    static_cast<cm_add_directory*>(l->child(0, 0))->wrapped()->set_source(pathname("/"));
    const std::string text = export_text(l->package);
    EXPECT_NE(text.find("  location = \"/\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("  name ="), std::string::npos) << text;

    // A relative source is taken from the definition's directory.
    auto r = load("add_directory\n  location = tree\n  destination = app\nend\n", 1, "/defs");
    ASSERT_EQ(r->result, 1) << r->messages();
    EXPECT_TRUE(root_of(r->top(0))->get_source() == pathname("/defs/tree"));
    // The base applies to the source only: "tree" becomes "/defs/tree", while the destination
    // "app" stays relative.
    EXPECT_TRUE(root_of(r->top(0))->get_destination() == pathname("app"));
}

TEST_F(text_definition, attributes_default_or_set_and_written_back_only_when_set) {
    auto l = load(
        "add_directory\n  location = /s\n  destination = /d\n"
        "  add_file\n    name = plain\n    destination = plain\n  end\n"
        "  add_file\n    name = mode\n    destination = mode\n"
        "    unix_attributes = \"rw,r,r\"\n    fat_attributes = RH\n  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    cm_file* plain = file_of(l->child(0, 1));
    // No attribute key was given for this file, so it has default masks. The override flag stays
    // 0, which tells these defaults apart from values set in the definition.
    EXPECT_EQ(plain->get_unix_attributes(), 0x0029C000u);
    EXPECT_EQ(plain->get_netware_attributes(), 0x2000u);
    EXPECT_EQ(plain->get_override_unix(), 0);
    cm_file* mode = file_of(l->child(0, 2));
    // The expected mask comes from converting the same text, so the check holds the key to the
    // converter's result and not to a copied number.
    EXPECT_EQ(mode->get_unix_attributes(), get_unix_attributes(ustring("rw,r,r")));
    EXPECT_EQ(mode->get_override_unix(), 1);
    EXPECT_EQ(mode->get_fat_attributes(), ATTR_READ_ONLY | ATTR_HIDDEN);
    EXPECT_EQ(mode->get_override_fat(), 1);
    // UNIX given: the other masks are not set to the defaults.
    EXPECT_EQ(mode->get_netware_attributes(), 0u);

    const std::string text = export_text(l->package);
    const size_t mode_at = text.find("name = \"mode\"");
    ASSERT_NE(mode_at, std::string::npos);
    // rfind searches backwards from the second file's name, so this covers the directory and the
    // file "plain": no default mask may be written for them. The forward searches below start at
    // the same place and cover the file that did set its attributes.
    EXPECT_EQ(text.rfind("unix_attributes", mode_at), std::string::npos) << text;
    EXPECT_NE(text.find("unix_attributes = \"rw,r,r\"", mode_at), std::string::npos) << text;
    EXPECT_NE(text.find("fat_attributes = \"RH\"", mode_at), std::string::npos) << text;
    EXPECT_EQ(text.find("ntfs_attributes"), std::string::npos) << text;
}

// Both spellings are given with opposite values, so the result shows which one was read: version
// 4.1 takes "delta_compressable = 1" and yields YND_YES, version 4.2 takes "delta_compressible =
// -1" and yields YND_NO. The spelling that is not used must not make the import fail.
TEST_F(text_definition, the_delta_key_is_spelt_by_the_format_version) {
    const std::string body =
        "add_directory\n  location = /s\n  destination = /d\n"
        "  add_file\n    name = f\n    destination = f\n"
        "    delta_compressable = 1\n    delta_compressible = -1\n  end\nend\n";
    auto old_form = load("format_version = \"4.1\"\n" + body);
    ASSERT_EQ(old_form->result, 1) << old_form->messages();
    EXPECT_EQ(file_of(old_form->child(0, 1))->get_delta_compressible(), YND_YES);
    auto current = load("format_version = \"4.2\"\n" + body);
    ASSERT_EQ(current->result, 1) << current->messages();
    EXPECT_EQ(file_of(current->child(0, 1))->get_delta_compressible(), YND_NO);
    // Written with the current spelling whatever it was read from.
    const std::string text = export_text(old_form->package);
    EXPECT_NE(text.find("delta_compressible = 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("delta_compressable"), std::string::npos);
}

// Compares three starting points for a missing key. A nested directory begins with the enclosing
// directory's values, a file with its own defaults, and a second top-level directory with defaults
// too, untouched by the section before it.
TEST_F(text_definition, absent_integers_keep_what_the_object_has) {
    auto l = load(
        "add_directory\n  location = /s\n  destination = /d\n"
        "  compression_method = 8\n  delta_compressible = 1\n"
        "  add_directory\n    name = sub\n  end\n"
        "  add_file\n    name = f\n    destination = f\n  end\n"
        "end\n"
        "add_directory\n  location = /t\n  destination = /e\nend\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    cm_directory* sub = root_of(l->child(0, 1));
    EXPECT_EQ(sub->get_compression_method(), 8);
    EXPECT_EQ(sub->get_delta_compressible(), YND_YES);
    // Although the enclosing directory has method 8 and delta compression set to yes, neither
    // reaches the file.
    cm_file* f = file_of(l->child(0, 2));
    EXPECT_EQ(f->get_compression_method(), 0);
    EXPECT_EQ(f->get_delta_compressible(), YND_DEFAULT);
    EXPECT_EQ(f->get_is_signature(), YND_NO);
    EXPECT_EQ(root_of(l->top(1))->get_compression_method(), 0);
    EXPECT_EQ(root_of(l->top(1))->get_is_signature(), YND_NO);
}

TEST_F(text_definition, add_and_remove_flags_of_the_directory_commands) {
    auto l = load(
        "add_directory\n  location = /s\n  destination = /d\n  add = n\nend\n"
        "add_directory\n  location = /s\n  destination = /e\nend\n"
        "remove_directory\n  destination = /old\n  remove = n\n"
        "  remove_file\n    destination = x\n  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    // The root is effective; the clone that runs keeps "add".
    EXPECT_EQ(static_cast<cm_object_container*>(l->top(0))->get_root()->get_is_effective(), 1);
    EXPECT_EQ(l->child(0, 0)->get_is_effective(), 0);
    // Without an "add" key the clone is effective, so the 0 above comes from "add = n" and is not
    // the default.
    EXPECT_EQ(l->child(1, 0)->get_is_effective(), 1);
    // A removal: the directory goes last, after what it holds.
    cm_command* removal = l->top(2);
    ASSERT_NE(dynamic_cast<remove_container*>(removal), nullptr);
    // A removal container has no leading clone: the file is child 0 and the directory's own
    // command is child 1. A directory can be removed only once it is empty, so this order matters.
    ASSERT_EQ(removal->get_children()->count(), 2u);
    EXPECT_TRUE(file_of(l->child(2, 0))->get_destination() == pathname("/old/x"));
    EXPECT_NE(dynamic_cast<cm_remove_directory*>(l->child(2, 1)), nullptr);
    EXPECT_EQ(l->child(2, 1)->get_is_effective(), 0);
    const std::string text = export_text(l->package);
    // The root of the first container is effective, so "add = n" in the text has to reflect the
    // flag kept by the child command.
    EXPECT_NE(text.find("  add = n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  remove = n\n"), std::string::npos) << text;
}

TEST_F(text_definition, removal_sections_read_only_the_destination_side) {
    auto l = load(
        "remove_directory\n  destination = /opt/app\n  descend_dirs = y\n"
        "  remove_empty_dirs = n\n  rename_if_locked = y\n"
        "  remove_directory\n    destination = logs\n  end\n"
        "  remove_file\n    destination = \"a b\"\n    shared = y\n    shared_counter = 4\n  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    cm_directory* root = root_of(l->top(0));
    EXPECT_TRUE(root->get_destination() == pathname("/opt/app"));
    EXPECT_EQ(root->get_descend_dirs(), 1);
    EXPECT_EQ(root->get_remove_empty_dirs(), 0);
    EXPECT_EQ(root->get_rename_if_locked(), 1);
    // In a removal the nested directory is child 0, as no clone comes first. Its destination
    // "logs" is joined to "/opt/app".
    EXPECT_TRUE(root_of(l->child(0, 0))->get_destination() == pathname("/opt/app/logs"));
    cm_file* f = file_of(l->child(0, 1));
    EXPECT_TRUE(f->get_destination() == pathname("/opt/app/a b"));
    // The count comes from "shared_counter = 4", given together with "shared = y".
    EXPECT_EQ(f->get_ref_count(), 4);

    // Source keys in a removal section are named.
    auto bad = load("remove_file\n  name = x\n  destination = /x\nend\n");
    // A key that the section does not read fails the import. The message gives the key's own line,
    // 2, and the section it stands in.
    EXPECT_EQ(bad->result, 0);
    EXPECT_EQ(bad->messages(), "602:2|name|remove_file\n");
}

// Each flag in the definition is given the opposite of what the section forces, so a value that
// was merely read, and not forced, fails the test.
TEST_F(text_definition, a_corequisite_section_forces_its_files) {
    auto l = load(
        "corequisite_files\n"
        "  add_file\n"
        "    name = /build/helper.sh\n"
        "    destination = /tmp/helper.sh\n"
        "    create_dirs = n\n    remote = y\n    temporary = n\n    substitute_variables = y\n"
        "    remove_extraneous = y\n    verify_crc = y\n    compute_crc = y\n"
        "    compression_method = 8\n"
        "  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    // The flag is static and so shared by all add containers. Left at 1, it would make later
    // sections, even in other packages, be handled as corequisites.
    EXPECT_EQ(add_container::is_corequisite_context, 0);
    cm_command* top = l->top(0);
    EXPECT_EQ(static_cast<cm_composite_command*>(top)->get_kind(), corequisite_container_kind);
    // No clone of the root in a corequisite section.
    ASSERT_EQ(top->get_children()->count(), 1u);
    cm_file* f = file_of(l->child(0, 0));
    EXPECT_TRUE(f->get_source() == pathname("/build/helper.sh"));
    EXPECT_TRUE(f->get_destination() == pathname("/tmp/helper.sh"));
    EXPECT_EQ(f->get_create_dirs(), 1);
    EXPECT_EQ(f->get_temporary(), 1);
    // The five flags were all given as y. Summing them checks in one step that each was turned
    // off.
    EXPECT_EQ(f->get_remote() + f->get_substitute_variables() + f->get_remove_extraneous() +
                  f->get_verify_crc() + f->get_compute_crc(),
              0);
    // The compression method is not among the forced values and stays as given.
    EXPECT_EQ(f->get_compression_method(), 8);

    const std::string text = export_text(l->package);
    // No directory encloses the file here, so its name is written with the full path.
    EXPECT_NE(text.find("corequisite_files\n  add_file\n    name = \"/build/helper.sh\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    destination = \"/tmp/helper.sh\"\n"), std::string::npos);
    EXPECT_EQ(text.find("remove_empty_dirs"), std::string::npos) << text;
    // Checked again because writing the section must leave the shared flag at 0 just as reading
    // does.
    EXPECT_EQ(add_container::is_corequisite_context, 0);
}

TEST_F(text_definition, required_names_give_message_99) {
    const struct {
        std::string text;
        const char* messages;
    } cases[] = {
        {"add_directory\n  destination = /d\nend\n", "99:1|add_directory|location, name\n"},
        {"add_directory\n  location = /s\n  add_directory\n    destination = x\n  end\nend\n",
         "99:3|add_directory|name\n"},
        {"add_directory\n  location = /s\n  add_file\n    destination = f\n  end\nend\n",
         "99:3|add_file|name\n"},
    };
    for (const auto& c : cases) {
        auto l = load(c.text);
        EXPECT_EQ(l->result, 0);
        EXPECT_EQ(l->in->get_status(), 0x50000u);
        EXPECT_EQ(l->messages(), c.messages) << c.text;
    }
}

TEST_F(text_definition, signature_and_inventory_checks) {
    auto dir = load("add_directory\n  location = /s\n  is_signature = 1\nend\n");
    EXPECT_EQ(dir->in->get_status(), 0x30000u);
    // This message carries the value as "y", although the definition says 1, and has no line
    // number.
    EXPECT_EQ(dir->messages(), "476:y|is_signature|add_directory\n");

    auto file = load(
        "add_directory\n  location = /s\n"
        "  add_file\n    name = f\n    is_signature = 0\n"
        "    inventory_description = \"Tool\"\n  end\nend\n");
    EXPECT_EQ(file->in->get_status(), 3u);
    EXPECT_EQ(file->messages(), "479:6|inventory_description|add_file|is_signature\n");
    // The value stays as read.
    EXPECT_TRUE(file_of(file->child(0, 1))->get_inventory_description() == ustring("Tool"));

    auto signature = load(
        "add_directory\n  location = /s\n"
        "  add_file\n    name = f\n    is_signature = 1\n"
        "    inventory_description = \"Tool\"\n    inventory_version = \"1.0\"\n  end\nend\n");
    // With "is_signature = 1" the same description is accepted, here together with a version.
    EXPECT_EQ(signature->result, 1) << signature->messages();
}

// Puts several faults in one definition to show that reading goes on after an error and reports
// them all.
TEST_F(text_definition, faulty_values_keys_and_sections_name_line_and_key) {
    auto l = load(
        "package = p\n"
        "add_directory\n"
        "  location = /s\n"
        "  descend_dirs = maybe\n"
        "  unix_user_id = 99999999999\n"
        "  destinaton = /d\n"
        "  add_fil\n"
        "  end\n"
        "end\n"
        "pakage = q\n");
    EXPECT_EQ(l->result, 0);
    EXPECT_EQ(l->in->get_status(), import_status_syntax);
    EXPECT_EQ(l->messages(),
              "601:5|unix_user_id|a 32-bit number\n"
              "601:4|descend_dirs|y or n\n"
              "603:7|add_fil\n"
              "602:6|destinaton|add_directory\n"
              "602:10|pakage|(top level)\n");

    // A definition without the source side does not look for unread keys.
    auto dest = load("source_side = n\nadd_directory\n  location = /s\n  destination = /d\nend\n");
    EXPECT_EQ(dest->result, 1) << dest->messages();
    // load() asks for the source side, but "source_side = n" in the text overrides that. The
    // location is then neither stored nor reported as an unread key.
    EXPECT_EQ(dest->in->has_source(), 0);
    EXPECT_TRUE(root_of(dest->top(0))->get_source().is_empty());
}

// A command whose import throws, to show that the corequisite flag is put
// back however an import inside the section ends.
class throwing_command : public cm_command {
  public:
    int import(importer&) override { throw std::runtime_error("import failed"); }
};
// The result is a new object that the caller has to take over. The function's name matters: it is
// "make_" followed by the last part of the class name given to register_section().
codable* make_ThrowingCommand() {
    return new throwing_command();
}

TEST_F(text_definition, the_corequisite_flag_is_cleared_when_an_import_fails_inside) {
    // Both registrations are needed: the keyword "throwing" leads to the class name, and the class
    // name to this factory. The registry is a single instance, so the entry stays for tests that
    // run later in the same process.
    factory_registry::instance().register_factory("make_ThrowingCommand", &make_ThrowingCommand);
    register_section("throwing", "test.ThrowingCommand");
    // The exception leaves through load(), so there is no result to inspect. The static flag
    // outlives the failed importer and is the one thing left to check.
    EXPECT_THROW(load("corequisite_files\n  throwing\n  end\nend\n"), std::runtime_error);
    EXPECT_EQ(add_container::is_corequisite_context, 0);

    // An unknown section inside: reported, and the flag is back to 0.
    auto l = load("corequisite_files\n  add_fiel\n  end\nend\n");
    // This is the ordinary failure path: the import returns with a message instead of throwing,
    // and the flag has to be reset there as well.
    EXPECT_EQ(l->messages(), "603:2|add_fiel\n");
    EXPECT_EQ(add_container::is_corequisite_context, 0);
}

TEST_F(text_definition, destination_side_of_a_package_built_from_a_tree) {
    auto l = load(
        "package = app\nversion = 1\n"
        "add_directory\n  location = /src\n  destination = /opt/app\n  descend_dirs = y\n"
        "  unix_owner = root\n"
        "  add_file\n    name = a\n    destination = a\n    compute_crc = y\n  end\n"
        "end\n");
    ASSERT_EQ(l->result, 1) << l->messages();
    // The second argument drops the source side. The location, the file's name, the owner and
    // "compute_crc" were all given above, and none of them may appear in the text.
    const std::string text = export_text(l->package, 0);
    // The whole text is compared, so an extra key or a changed order fails as well. Some keys,
    // such as "remove_empty_dirs = y" and "rename_if_locked = n", were not in the input: here
    // defaults are written out. The file's destination is written relative to its directory, as
    // "a".
    EXPECT_EQ(text,
              "# fsdeploy package definition\n"
              "format_version = \"5.0\"\n"
              "package = \"app\"\n"
              "version = \"1\"\n"
              "source_side = n\n"
              "\n"
              "add_directory\n"
              "  add = y\n"
              "  destination = \"/opt/app\"\n"
              "  descend_dirs = y\n"
              "  remove_empty_dirs = y\n"
              "  rename_if_locked = n\n"
              "  add_file\n"
              "    destination = \"a\"\n"
              "    remove_empty_dirs = y\n"
              "    rename_if_locked = n\n"
              "  end\n"
              "end\n");
    // The text is read back with the default arguments. Its own "source_side = n" line turns the
    // source side off, which is why the missing location and names give no message 99.
    auto back = load(text);
    EXPECT_EQ(back->result, 1) << back->messages();
    // The relative "a" is joined to the directory again, so the full path survives the round trip.
    EXPECT_TRUE(file_of(back->child(0, 1))->get_destination() == pathname("/opt/app/a"));
}

}  // namespace
