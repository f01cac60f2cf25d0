// The two containers of file system object commands: construction and
// copies, names and containers passed to the children, what is saved, the
// load walk, and the destinations collected for extraneous removal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_package.h"
#include "file/cm_file.h"
#include "tests/support/command_factories.h"
#include "tests/support/scratch_dir.h"

namespace {

using add_container = cm_add_file_system_object_container;
using remove_container = cm_remove_file_system_object_container;

// A command that notes each load and answers with a given result.
class load_probe : public cm_command {
  public:
    // The log is borrowed and must outlive the probe. Inside a constructor the virtual call
    // resolves to this class's set_name; the name is still empty then, so this first name is
    // taken.
    load_probe(std::vector<std::string>* log, const char* name, int rc) : _log(log), _rc(rc) {
        set_name(name);
    }
    void load_command(int depth) override {
        // An entry joins name and depth, such as "a@2", so one comparison checks which children
        // were loaded, in what order and at what depth.
        _log->push_back(get_name().to_mbcs() + "@" + std::to_string(depth));
        // The result is left in the command instead of being returned; a container's walk goes on
        // after 0 and stops after anything else.
        _result = _rc;
    }
    // The container renames its children; keep the probe's own name.
    void set_name(const ustring& name) override {
        // Only an empty name can be replaced, so the name given at construction survives every
        // later call and log entries stay recognisable.
        if (get_name().is_empty())
            cm_command::set_name(name);
    }

  private:
    std::vector<std::string>* _log;
    int _rc;
};

// An object that notes what is saved.
class save_probe : public cm_object {
  public:
    save_probe(std::vector<std::string>* log, const char* name) : _log(log), _name(name) {}
    // The copy shares the log pointer, so a clone's saves land in the same vector as the
    // original's.
    save_probe* clone() const override { return new save_probe(*this); }
    // Each of the three save paths notes a word of its own, so the log shows which one a container
    // took. The channel arguments are never touched, which lets the tests pass null.
    int save(zipping_channel*) override { return note("save"); }
    int save(unzipping_channel*, zipping_channel*) override { return note("copy"); }
    int delta_save(pathname*, unzipping_channel*, zipping_channel*) override {
        return note("delta");
    }

  private:
    int note(const char* what) {
        _log->push_back(std::string(what) + " " + _name);
        // Zero counts as success, so a container goes on to its next child.
        return 0;
    }
    std::vector<std::string>* _log;
    std::string _name;
};

// Works for command classes whose wrapped() object has a destination. The caller owns the command
// until it is moved into a container.
template <class Command>
std::unique_ptr<Command> command_for(const char* destination) {
    auto c = std::make_unique<Command>();
    c->wrapped()->set_destination(destination);
    return c;
}

TEST(containers, start_with_a_root_directory_command_and_no_name) {
    add_container add;
    // ASSERT rather than EXPECT, because the next line casts the same pointer without a check and
    // dereferences it.
    ASSERT_NE(dynamic_cast<cm_add_directory*>(add.get_root()), nullptr);
    EXPECT_NE(static_cast<cm_add_directory*>(add.get_root())->wrapped(), nullptr);
    EXPECT_TRUE(add.get_name().is_empty());
    EXPECT_EQ(add.get_count(), 0u);
    EXPECT_EQ(add.get_kind(), 1);
    remove_container remove;
    ASSERT_NE(dynamic_cast<cm_remove_directory*>(remove.get_root()), nullptr);
    // The factory returns a bare pointer, so the unique_ptr is there to delete the object after
    // the comparison.
    EXPECT_EQ(std::unique_ptr<codable>(make_CmAddFSObjectsContainer())->codable_name(),
              std::string(add_container::cod_name));
    EXPECT_EQ(std::unique_ptr<codable>(make_CmRemoveFSObjectsContainer())->codable_name(),
              std::string(remove_container::cod_name));
}

TEST(containers, the_first_name_stays_while_every_call_renames_the_children) {
    add_container c;
    // add takes ownership and returns a pointer to the stored child, usable as long as the
    // container keeps it. The tests pass -1 to append at the end.
    cm_command* file_command = c.add(command_for<cm_add_file>("/t/a"), -1);
    cm_command* plain = c.add(std::make_unique<cm_command>(), -1);
    c.set_name("commit");
    c.set_name("other");
    EXPECT_EQ(c.get_name(), ustring("commit"));
    // The second set_name no longer changes the container's own name but still reaches the
    // children, so the two differ from here on.
    EXPECT_EQ(plain->get_name(), ustring("other"));
    // An object command's name stays its object's.
    EXPECT_EQ(file_command->get_name().find(ustring("add ")), 0u);

    // Copies have children and root of their own and start without a name.
    std::unique_ptr<add_container> copy(c.clone());
    EXPECT_TRUE(copy->get_name().is_empty());
    EXPECT_EQ(copy->get_count(), 2u);
    EXPECT_NE(copy->get_root(), c.get_root());
    ASSERT_NE(copy->get_root(), nullptr);
    // The copy has no name yet, so this call counts as its first and sticks, while the original
    // keeps "commit".
    copy->set_name("verify");
    EXPECT_EQ(copy->get_name(), ustring("verify"));
    EXPECT_EQ(c.get_name(), ustring("commit"));
}

TEST(containers, objects_read_their_containers_name_through_it) {
    add_container outer;
    outer.set_name("commit");
    auto* file_command = static_cast<cm_add_file*>(outer.add(command_for<cm_add_file>("/t/a"), -1));
    auto* nested = static_cast<add_container*>(outer.add(std::make_unique<add_container>(), -1));
    auto* inner_file = static_cast<cm_add_file*>(nested->add(command_for<cm_add_file>("/t/b"), -1));

    // set_container passes the pointer on and keeps nothing itself.
    cm_command elsewhere;
    // The pointer travels down through the nested container as well, so both file objects end up
    // with the same one.
    outer.set_container(&elsewhere);
    EXPECT_EQ(outer.get_container(), nullptr);
    EXPECT_EQ(file_command->wrapped()->get_container(), &elsewhere);
    EXPECT_EQ(inner_file->wrapped()->get_container(), &elsewhere);

    // Overwrites what set_container passed down with the container itself; the last call to reach
    // an object decides what it reads.
    outer.notify_all_objects();
    EXPECT_EQ(file_command->wrapped()->get_container(), &outer);
    EXPECT_EQ(file_command->wrapped()->get_container()->get_name(), ustring("commit"));
    // The nested container passes its parent on to its own children.
    EXPECT_EQ(inner_file->wrapped()->get_container(), &outer);
    // Has to follow the outer call to be seen: only now does the inner file point to its direct
    // parent.
    nested->notify_all_objects();
    EXPECT_EQ(inner_file->wrapped()->get_container(), nested);
}

TEST(containers, the_add_container_saves_its_children_only_and_the_engines_the_root_too) {
    std::vector<std::string> log;
    add_container plug_in;
    cm_add_object_container engine;
    // The cast gives both list elements one type; without it the braced list has no common type to
    // deduce and the loop does not compile.
    for (cm_add_object_container* c : {static_cast<cm_add_object_container*>(&plug_in), &engine}) {
        c->set_root(std::make_unique<cm_add_object>(new save_probe(&log, "root")));
        c->add(std::make_unique<cm_add_object>(new save_probe(&log, "a")), -1);
        c->add(std::make_unique<cm_add_object>(new save_probe(&log, "b")), -1);
    }
    EXPECT_EQ(plug_in.save_command(nullptr), 0);
    // The typed null states which two-argument overload is meant; the log shows that it ends in
    // the "copy" save.
    EXPECT_EQ(plug_in.save_command(nullptr, static_cast<zipping_channel*>(nullptr)), 0);
    EXPECT_EQ(plug_in.delta_save_command(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"save a", "save b", "copy a", "copy b", "delta a",
                                             "delta b"}));
    // Without this the next comparison would still see the six entries of the first container.
    log.clear();
    EXPECT_EQ(engine.save_command(nullptr), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"save root", "save a", "save b"}));
}

TEST(containers, load_walks_every_child_once_and_stops_at_the_first_failure) {
    std::vector<std::string> log;
    {
        add_container empty;
        empty.set_result(4);
        empty.load_command(3);
        EXPECT_EQ(empty.get_result(), 4);  // never reset
        EXPECT_EQ(empty.get_count(), 0u);
    }
    add_container c;
    c.add(std::make_unique<load_probe>(&log, "a", 0), -1);
    c.add(std::make_unique<load_probe>(&log, "b", 9), -1);
    c.add(std::make_unique<load_probe>(&log, "c", 0), -1);
    c.load_command(2);
    // "b" answers 9, so "c" is never asked. The container takes over the 9 and still holds all
    // three children.
    EXPECT_EQ(log, (std::vector<std::string>{"a@2", "b@2"}));
    EXPECT_EQ(c.get_result(), 9);
    EXPECT_EQ(c.get_count(), 3u);
}

// A tree to expand: src/a.txt, src/sub/b.txt.
class container_load : public ::testing::Test {
  protected:
    void SetUp() override {
        register_command_factories();
        scratch_dir::make_dir(dir / "src");
        scratch_dir::make_dir(dir / "src/sub");
        scratch_dir::write(dir / "src/a.txt", "a");
        scratch_dir::write(dir / "src/sub/b.txt", "b");
    }
    // The argument becomes the descend flag: 1 expands subdirectories too, 0 stays in the one
    // directory. The fixture never creates dst, as the tests only compare paths.
    std::unique_ptr<cm_add_directory> tree_command(int descend) {
        auto d = std::make_unique<cm_add_directory>();
        d->wrapped()->set_source(pathname(dir / "src"));
        d->wrapped()->set_destination(pathname(dir / "dst"));
        d->wrapped()->set_descend_dirs(descend);
        return d;
    }
    scratch_dir dir;
    cm_package package;
    std::vector<std::string> log;
};

TEST_F(container_load, a_recursive_directory_first_drops_the_rest_and_is_loaded_once) {
    auto* c = static_cast<add_container*>(package.add_command(std::make_unique<add_container>()));
    c->add(tree_command(1), -1);
    c->add(std::make_unique<load_probe>(&log, "stale", 0), -1);
    c->add(std::make_unique<load_probe>(&log, "stale2", 0), -1);
    c->load_command(0);
    EXPECT_EQ(c->get_result(), 0);
    // The streamed message is evaluated only on failure, when the log has an entry, so front() is
    // valid there.
    EXPECT_TRUE(log.empty()) << log.front();
    // The directory command, then what its expansion put after it: the
    // container of sub and the command of a.txt.
    ASSERT_EQ(c->get_count(), 3u);
    // Three children were added, two dropped and two inserted, so the count is 3 again. The stored
    // count has to agree with a fresh walk of the list, and the checks below prove which children
    // these are.
    EXPECT_EQ(c->get_count(), c->get_children()->recount());
    auto* d = dynamic_cast<cm_add_directory*>(c->get_children()->at(0));
    ASSERT_NE(d, nullptr);
    // Loading clears the flag that tree_command(1) had set.
    EXPECT_EQ(d->wrapped()->get_descend_dirs(), 0);
    auto* sub = dynamic_cast<add_container*>(c->get_children()->at(1));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->get_count(), 2u);
    auto* a = dynamic_cast<cm_add_file*>(c->get_children()->at(2));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->wrapped()->get_destination(), pathname(dir / "dst/a.txt"));
}

TEST_F(container_load, children_after_a_directory_that_expands_are_loaded_too) {
    // A directory with a pattern (not recursive) in first place: no cut;
    // the commands it inserts are not loaded again, the next child is.
    auto* c = static_cast<add_container*>(package.add_command(std::make_unique<add_container>()));
    auto d = tree_command(0);
    // Replaces the source set by tree_command and keeps the destination. The pattern matches a.txt
    // only, since b.txt lies one level down.
    d->wrapped()->set_source(pathname(dir / "src/*.txt"));
    c->add(std::move(d), -1);
    c->add(std::make_unique<load_probe>(&log, "next", 0), -1);
    c->load_command(1);
    EXPECT_EQ(c->get_result(), 0);
    // The child gets the container's own depth, 1, unchanged, and is loaded exactly once although
    // the list grew in front of it.
    EXPECT_EQ(log, std::vector<std::string>{"next@1"});
    EXPECT_EQ(c->get_count(), 3u);  // directory, a.txt, next
}

TEST(containers, destinations_are_collected_depth_first_in_list_order) {
    add_container top;
    top.add(command_for<cm_add_directory>("/t"), -1);
    auto* level2 = static_cast<add_container*>(top.add(std::make_unique<add_container>(), -1));
    top.add(command_for<cm_add_link>("/t/link"), -1);
    level2->add(command_for<cm_add_file>("/t/d/one"), -1);
    auto* level3 = static_cast<add_container*>(level2->add(std::make_unique<add_container>(), -1));
    level3->add(command_for<cm_add_file>("/t/d/e/deep"), -1);
    level2->add(command_for<cm_add_file>("/t/d/two"), -1);
    // Commands of other classes contribute nothing, and neither do
    // removals or a remove container inside an add container.
    top.add(std::make_unique<cm_command>(), -1);
    top.add(command_for<cm_remove_file>("/t/removed"), -1);
    top.add(std::make_unique<cm_add_object>(new cm_file(pathname("/t/engine"), pathname())), -1);
    auto* foreign =
        static_cast<remove_container*>(top.add(std::make_unique<remove_container>(), -1));
    foreign->add(command_for<cm_remove_file>("/t/foreign"), -1);

    std::vector<pathname> found;
    top.prepare_remove_extraneous_vector(&found);
    // The walk takes "/t", enters level2 for "one", goes down to level3 for "deep", returns for
    // "two" and only then reaches the link. A nested container's paths thus stand where that
    // container sits in its parent's list.
    const std::vector<pathname> expected = {"/t", "/t/d/one", "/t/d/e/deep", "/t/d/two", "/t/link"};
    EXPECT_EQ(found, expected);
    // Appended to what is there already.
    add_container().prepare_remove_extraneous_vector(&found);
    EXPECT_EQ(found, expected);

    remove_container removals;
    removals.add(command_for<cm_remove_directory>("/r"), -1);
    auto* nested =
        static_cast<remove_container*>(removals.add(std::make_unique<remove_container>(), -1));
    nested->add(command_for<cm_remove_link>("/r/l"), -1);
    removals.add(command_for<cm_remove_file>("/r/f"), -1);
    // The mirror case: a remove container skips add commands, so this path is missing from the
    // expected list.
    removals.add(command_for<cm_add_file>("/r/added"), -1);
    std::vector<pathname> removed;
    removals.prepare_remove_extraneous_vector(&removed);
    EXPECT_EQ(removed, (std::vector<pathname>{"/r", "/r/l", "/r/f"}));
}

}  // namespace
