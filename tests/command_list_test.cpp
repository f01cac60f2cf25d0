// Command lists and the command tree: links and counts on every insertion
// and removal, composites adding at a position, the sequence order a run
// follows, and finding a command anywhere in a package's tree.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/run/cm_command.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"

namespace {

std::unique_ptr<cm_command> named(const char* name) {
    auto c = std::make_unique<cm_command>();
    c->set_name(name);
    return c;
}

std::unique_ptr<cm_composite_command> composite(const char* name) {
    auto c = std::make_unique<cm_composite_command>(1);
    c->set_name(name);
    return c;
}

// The names in list order, checked against the links both ways and the
// count.
std::string names(const command_list& list) {
    std::string out;
    size_t n = 0;
    const cm_command* previous = nullptr;
    for (const cm_command* c = list.first(); c != nullptr; c = c->get_next(), ++n) {
        EXPECT_EQ(c->get_previous(), previous);
        EXPECT_EQ(c->get_list(), &list);
        previous = c;
        if (!out.empty())
            out += ' ';
        out += c->get_name().to_mbcs();
    }
    EXPECT_EQ(list.last(), previous);
    EXPECT_EQ(list.count(), n);
    return out;
}

std::string sequence(const command_list& top) {
    std::string out;
    for (cm_command* c = cm_command::first_in_sequence(top); c != nullptr;
         c = c->next_in_sequence(&top)) {
        if (!out.empty())
            out += ' ';
        out += c->get_name().to_mbcs();
    }
    return out;
}

TEST(command_list, inserting_after_and_before_keeps_links_and_count) {
    command_list list;
    cm_command* b = list.push_back(named("b"));
    cm_command* d = list.push_back(named("d"));
    EXPECT_EQ(names(list), "b d");
    b->insert_after(named("c"));
    EXPECT_EQ(names(list), "b c d");
    b->insert_before(named("a"));
    EXPECT_EQ(names(list), "a b c d");
    d->insert_after(named("e"));
    EXPECT_EQ(names(list), "a b c d e");
    list.push_front(named("0"));
    EXPECT_EQ(names(list), "0 a b c d e");
    // Several inserted directly after one command stand in reverse order.
    for (const char* n : {"x", "y", "z"})
        d->insert_after(named(n));
    EXPECT_EQ(names(list), "0 a b c d z y x e");
    EXPECT_EQ(list.at(4), d);
    EXPECT_EQ(list.at(99), nullptr);
}

TEST(command_list, unlinking_truncating_and_destroying_keep_the_list_right) {
    command_list list;
    for (const char* n : {"a", "b", "c", "d", "e"})
        list.push_back(named(n));
    std::unique_ptr<cm_command> c = list.unlink(list.at(2));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_list(), nullptr);
    EXPECT_EQ(c->get_next(), nullptr);
    EXPECT_EQ(names(list), "a b d e");
    // A command destroyed while in a list leaves it.
    delete list.at(0);
    EXPECT_EQ(names(list), "b d e");
    list.truncate_after(list.first());
    EXPECT_EQ(names(list), "b");
    // Moving a command from one list to another takes it out of the first.
    command_list other;
    other.push_back(list.unlink(list.first()));
    list.push_back(std::move(c));
    EXPECT_EQ(names(list), "c");
    EXPECT_EQ(names(other), "b");
    other.push_back(std::unique_ptr<cm_command>(list.first()));
    EXPECT_EQ(names(list), "");
    EXPECT_EQ(names(other), "b c");
}

TEST(command_list, a_command_in_no_list_cannot_take_neighbours) {
    cm_command alone;
    EXPECT_EQ(alone.insert_after(named("x")), nullptr);
    EXPECT_EQ(alone.insert_before(named("x")), nullptr);
    command_list list;
    cm_command* a = list.push_back(named("a"));
    command_list elsewhere;
    // An anchor of another list is refused.
    EXPECT_EQ(elsewhere.insert_after(a, named("x")), nullptr);
    EXPECT_EQ(names(elsewhere), "");
}

TEST(composite_command, add_places_a_child_at_its_position) {
    cm_composite_command c(1);
    c.add(named("b"), 0);
    c.add(named("d"), -1);
    c.add(named("a"), 0);
    c.add(named("c"), 2);
    c.add(named("e"), 99);
    EXPECT_EQ(names(*c.get_children()), "a b c d e");
    EXPECT_EQ(c.get_count(), 5u);
    EXPECT_EQ(c.get_children()->at(2)->get_parent(), &c);
    std::unique_ptr<cm_command> b = c.remove(c.get_children()->at(1));
    EXPECT_EQ(b->get_name(), ustring("b"));
    EXPECT_EQ(c.get_count(), 4u);
    EXPECT_EQ(c.remove(b.get()), nullptr);
}

TEST(composite_command, copies_clone_every_child_and_belong_to_no_list) {
    command_list list;
    auto* source = static_cast<cm_composite_command*>(list.push_back(composite("outer")));
    source->add(named("a"), -1);
    auto* inner = static_cast<cm_composite_command*>(source->add(composite("inner"), -1));
    inner->add(named("b"), -1);
    std::unique_ptr<cm_composite_command> copy(source->clone());
    EXPECT_EQ(copy->get_list(), nullptr);
    EXPECT_EQ(names(*copy->get_children()), "a inner");
    EXPECT_NE(copy->get_children()->first(), source->get_children()->first());
    auto* inner_copy = static_cast<cm_composite_command*>(copy->get_children()->last());
    EXPECT_EQ(names(*inner_copy->get_children()), "b");
    EXPECT_EQ(inner_copy->get_parent(), copy.get());
    list.clear();
    EXPECT_EQ(sequence(*copy->get_children()), "a b");
}

TEST(command_tree, the_sequence_is_the_leaves_in_pre_order_as_the_tree_stands) {
    command_list top;
    top.push_back(named("a"));
    auto* one = static_cast<cm_composite_command*>(top.push_back(composite("one")));
    one->add(named("b"), -1);
    auto* empty = static_cast<cm_composite_command*>(one->add(composite("empty"), -1));
    auto* two = static_cast<cm_composite_command*>(one->add(composite("two"), -1));
    two->add(named("c"), -1);
    two->add(named("d"), -1);
    top.push_back(composite("nothing"));
    top.push_back(named("e"));
    EXPECT_EQ(sequence(top), "a b c d e");

    // Commands linked in while walking are met in their place.
    cm_command* c = two->get_children()->first();
    c->insert_after(named("c2"));
    c->insert_before(named("c0"));
    empty->add(named("x"), 0);
    EXPECT_EQ(sequence(top), "a b x c0 c c2 d e");
    // Walking from a command inside a nested list goes on past its parents.
    EXPECT_EQ(two->get_children()->last()->next_in_sequence()->get_name(), ustring("e"));
    // Bounded by the list it was asked for.
    EXPECT_EQ(sequence(*two->get_children()), "c0 c c2 d");
    EXPECT_EQ(sequence(command_list()), "");
}

TEST(command_tree, the_package_owns_its_tree_and_finds_commands_anywhere_in_it) {
    cm_package package;
    package.add_command(named("top"));
    auto* outer = static_cast<cm_composite_command*>(package.add_command(composite("outer")));
    auto* inner = static_cast<cm_composite_command*>(outer->add(composite("inner"), -1));
    cm_command* deep = inner->add(named("Deep"), -1);
    cm_command* later = package.add_command(named("deep"));
    EXPECT_EQ(package.find("Deep", 1), deep);
    EXPECT_EQ(package.find("deep", 1), later);
    EXPECT_EQ(package.find("DEEP", 0), deep);
    EXPECT_EQ(package.find("inner", 1), inner);
    EXPECT_EQ(package.find("none", 0), nullptr);
    // Every command added to the package, and what it holds, belongs to it.
    EXPECT_EQ(deep->get_package(), &package);
    EXPECT_EQ(package.get_commands().count(), 3u);

    // A container's root command is a prototype and not searched.
    auto* container = static_cast<cm_add_object_container*>(
        package.add_command(std::make_unique<cm_add_object_container>()));
    container->set_root(named("root"));
    EXPECT_EQ(package.find("root", 1), nullptr);
    EXPECT_EQ(container->get_root()->get_package(), nullptr);
    container->set_package(&package);
    EXPECT_EQ(container->get_root()->get_package(), &package);
}

}  // namespace
