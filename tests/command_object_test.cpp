// The commands that wrap one object: ownership and copies, what each
// operation does with the object, names, sharing control, effectiveness,
// the binary form and the factories of the six file system commands.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_link_commands.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "file/cm_file.h"
#include "tests/support/command_factories.h"
#include "tests/support/scratch_dir.h"

namespace {

// An object that records which of its operations were called, answering
// each with a result of its own so the command's answer shows where it
// came from.
class recording_object : public cm_object {
  public:
    // The vector belongs to the test. A clone copies this pointer, so an object and its clones
    // write to one log, which must outlive them.
    std::vector<std::string>* calls;
    explicit recording_object(std::vector<std::string>* c) : calls(c) {}
    recording_object* clone() const override { return new recording_object(*this); }
    int check_add(int phase) override { return note("check_add", phase, 11); }
    int add(int phase) override { return note("add", phase, 12); }
    int check_remove(int phase) override { return note("check_remove", phase, 13); }
    int remove(int phase) override { return note("remove", phase, 14); }
    int is_existing(int phase) override { return note("is_existing", phase, 1); }
    int load() override { return note("load", 0, 15); }
    int skip_data() override { return note("skip_data", 0, 16); }
    int save(zipping_channel*) override { return note("save", 0, 17); }
    // Logged as "copy" so that a failed check tells this overload from the one-channel save; both
    // are named save.
    int save(unzipping_channel*, zipping_channel*) override { return note("copy", 0, 18); }
    int delta_save(pathname*, unzipping_channel*, zipping_channel*) override {
        return note("delta_save", 0, 19);
    }
    ustring get_name() override { return ustring("thing"); }
    // Keeps the pointer only so that a test can compare it; the object does not own the command.
    void set_container(cm_command* c) override { container = c; }
    cm_command* container = nullptr;

  private:
    // Appends the operation and its phase, so add(PHASE_PREPARE) is logged as "add(2)". Operations
    // without a phase pass 0 and appear as "load(0)" and the like. The caller's rc goes back
    // unchanged.
    int note(const char* what, int phase, int rc) {
        calls->push_back(std::string(what) + "(" + std::to_string(phase) + ")");
        return rc;
    }
};

// Callers pass release() of this result to a command's constructor, which takes over the ownership
// of the file.
std::unique_ptr<cm_file> file_at(const char* destination) {
    auto f = std::make_unique<cm_file>();
    f->set_destination(destination);
    return f;
}

TEST(object_commands, each_operation_reaches_the_matching_operation_of_the_object) {
    // One operation run on an add and on a remove, with the answer and the logged call expected
    // from either.
    struct row {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        int (*run)(cm_command&);
        int add_rc;
        const char* add_call;
        int remove_rc;
        const char* remove_call;  // null: the object is not called
    };
    // The objects answer with 11 to 19, so a matching result shows that it was passed through. For
    // example, can_execute with PHASE_COMMIT asks an add's object for check_add(3) and returns 11,
    // while a remove asks for check_remove(3) and returns 13. Where remove_call is null, the
    // remove command must answer 0 by itself.
    const row rows[] = {
        {"can_execute", [](cm_command& c) { return c.can_execute(PHASE_COMMIT); }, 11,
         "check_add(3)", 13, "check_remove(3)"},
        {"do_execute", [](cm_command& c) { return c.do_execute(PHASE_PREPARE); }, 12, "add(2)", 14,
         "remove(2)"},
        {"skip_data", [](cm_command& c) { return c.skip_data(); }, 16, "skip_data(0)", 0, nullptr},
        {"save_command", [](cm_command& c) { return c.save_command(nullptr); }, 17, "save(0)", 0,
         nullptr},
        {"save_command copy",
         [](cm_command& c) {
             // The typed null gives overload resolution a zipping_channel pointer as the second
             // argument; a bare nullptr would carry no channel type.
             return c.save_command(nullptr, static_cast<zipping_channel*>(nullptr));
         },
         18, "copy(0)", 0, nullptr},
        {"delta_save_command",
         [](cm_command& c) { return c.delta_save_command(nullptr, nullptr, nullptr); }, 19,
         "delta_save(0)", 0, nullptr},
        // A backup keeps what is there, whatever the command then does.
        {"do_backup", [](cm_command& c) { return c.do_backup(); }, 12, "add(11)", 12, "add(11)"},
    };
    for (const row& r : rows) {
        // New logs for every row, or the emptiness check on remove_calls would see calls of
        // earlier rows. They are declared before the commands and so outlive the objects writing
        // to them.
        std::vector<std::string> add_calls, remove_calls;
        cm_add_object add(new recording_object(&add_calls));
        cm_remove_object remove(new recording_object(&remove_calls));
        EXPECT_EQ(r.run(add), r.add_rc) << r.what;
        // Compares the last call only, so a command may put other questions to its object first,
        // such as is_existing.
        EXPECT_EQ(add_calls.back(), r.add_call) << r.what;
        EXPECT_EQ(r.run(remove), r.remove_rc) << r.what;
        if (r.remove_call != nullptr)
            EXPECT_EQ(remove_calls.back(), r.remove_call) << r.what;
        else
            EXPECT_TRUE(remove_calls.empty()) << r.what << ": " << remove_calls.front();
    }
}

TEST(object_commands, load_command_reads_the_object_of_an_add_only) {
    // Both objects share this log, so the comparison at the end also proves that the remove
    // command left its object alone.
    std::vector<std::string> calls;
    cm_add_object add(new recording_object(&calls));
    add.load_command(0);
    // load_command's outcome is read from the stored result: 15 is what the object's load answers.
    EXPECT_EQ(add.get_result(), 15);
    cm_remove_object remove(new recording_object(&calls));
    // A leftover value, so that the 0 found afterwards must have been set by load_command and
    // cannot be the initial state.
    remove.set_result(4);
    remove.load_command(0);
    EXPECT_EQ(remove.get_result(), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"load(0)"});
}

TEST(object_commands, commands_without_an_object_do_nothing_and_keep_their_name) {
    cm_add_object add;
    cm_remove_object remove;
    add.set_name("first");
    remove.set_name("second");
    // The casts give the braced list a single element type; without them the loop could not deduce
    // one from two unrelated pointer types.
    for (cm_command* c : {static_cast<cm_command*>(&add), static_cast<cm_command*>(&remove)}) {
        EXPECT_EQ(c->get_object(), nullptr);
        EXPECT_EQ(c->can_execute(PHASE_EXECUTE), 0);
        EXPECT_EQ(c->do_execute(PHASE_EXECUTE), 0);
        // With no object there is nothing to reverse, so callers must expect a null undo command.
        EXPECT_EQ(c->get_undo_command(), nullptr);
        c->load_command(0);
        EXPECT_EQ(c->get_result(), 0);
    }
    // The stored name shows through only because there is no object; a command with an object
    // builds its name from that object instead.
    EXPECT_EQ(add.get_name(), ustring("first"));
    EXPECT_EQ(remove.get_name(), ustring("second"));
    // Copies of commands without an object hold none either.
    std::unique_ptr<cm_add_object> copy(add.clone());
    EXPECT_EQ(copy->get_object(), nullptr);
    // A default cm_add_file comes with a file object of its own. Built from a command without an
    // object, it must not create one.
    cm_add_file from_base(static_cast<const cm_add_object&>(add));
    EXPECT_EQ(from_base.get_object(), nullptr);
}

TEST(object_commands, names_are_the_verb_and_the_objects_name) {
    cm_add_file add(file_at("/opt/app/a.txt").release());
    cm_remove_file remove(file_at("/opt/app/a.txt").release());
    add.set_name("section");  // stored, but the object names the command
    EXPECT_EQ(add.get_name(), ustring("add ") + add.wrapped()->get_name());
    EXPECT_EQ(remove.get_name(), ustring("remove ") + remove.wrapped()->get_name());
    cm_package package;
    // Adds a copy to the package, so `add` stays outside it. Both have the same name, and the
    // search has to return the copy.
    cm_command* in = package.add_command(std::make_unique<cm_add_file>(add));
    EXPECT_EQ(package.find(ustring("add ") + add.wrapped()->get_name(), 1), in);
}

TEST(object_commands, clones_are_independent_and_in_no_list) {
    cm_package package;
    // The source gets a neighbour in the list, so that a copy that took over the links would show
    // a next command.
    auto* source = static_cast<cm_add_file*>(
        package.add_command(std::make_unique<cm_add_file>(file_at("/d/a").release())));
    package.add_command(std::make_unique<cm_add_file>(file_at("/d/b").release()));
    // Settings are given values that differ from one another where they can, so a field that is
    // dropped or mixed up in copying shows in the checks below.
    source->set_result(5);
    source->set_is_effective(0);
    source->set_to_be_logged(0);
    source->set_executed(3);
    cm_command container;
    source->set_container(&container);

    // Three ways to copy: the virtual clone, the copy constructor, and construction from the base
    // class. The cast on the third selects the constructor taking a cm_add_object, which otherwise
    // would lose to the copy constructor.
    std::unique_ptr<cm_add_file> clone(source->clone());
    cm_add_file copy(*source);
    cm_add_file from_base(static_cast<const cm_add_object&>(*source));
    for (cm_add_file* c : {clone.get(), &copy, &from_base}) {
        EXPECT_EQ(c->get_list(), nullptr);
        EXPECT_EQ(c->get_previous(), nullptr);
        EXPECT_EQ(c->get_next(), nullptr);
        EXPECT_EQ(c->get_result(), 5);
        EXPECT_EQ(c->get_is_effective(), 0);
        EXPECT_EQ(c->is_to_be_logged(), 0);
        EXPECT_EQ(c->get_executed(), 3);
        // The package pointer is copied although the copy is in no list. Belonging to a package
        // and being linked in its list are separate things, and the count of 2 below confirms that
        // no copy was linked in.
        EXPECT_EQ(c->get_package(), &package);
        EXPECT_EQ(c->get_container(), &container);
        ASSERT_NE(c->wrapped(), nullptr);
        // A different object with an equal destination: the copy is deep, so either command can be
        // destroyed without harming the other.
        EXPECT_NE(c->wrapped(), source->wrapped());
        EXPECT_EQ(c->wrapped()->get_destination(), pathname("/d/a"));
    }
    EXPECT_EQ(package.get_commands().count(), 2u);

    // Changing a clone's object leaves the source's alone; destroying the
    // source leaves the clone whole.
    clone->wrapped()->set_destination("/elsewhere");
    EXPECT_EQ(source->wrapped()->get_destination(), pathname("/d/a"));
    // unlink hands back ownership, so this destroys the source and its object. `source` dangles
    // from here on, and only the copies may be used.
    delete package.get_commands().unlink(source).release();
    EXPECT_EQ(package.get_commands().count(), 1u);
    EXPECT_EQ(copy.wrapped()->get_destination(), pathname("/d/a"));
}

TEST(object_commands, settings_constructor_carries_the_settings_and_adopts_the_object) {
    // The settings come from a command of another class. Its directory object is not taken over:
    // the new command holds exactly the file that is passed in.
    cm_add_directory found;
    found.set_result(2);
    found.set_is_effective(0);
    cm_package package;
    found.set_package(&package);
    auto* object = file_at("/x").release();
    cm_add_object made(found, object);
    EXPECT_EQ(made.get_object(), object);
    EXPECT_EQ(made.get_result(), 2);
    EXPECT_EQ(made.get_is_effective(), 0);
    EXPECT_EQ(made.get_package(), &package);

    cm_remove_object remove_settings;
    // Only this one of the two undo settings is changed. The new command must carry the 0, while
    // the other setting keeps its default of 1.
    remove_settings.set_undo_replace_if_newer(0);
    cm_remove_object made_remove(remove_settings, file_at("/y").release());
    EXPECT_EQ(made_remove.get_undo_replace_if_newer(), 0);
    EXPECT_EQ(made_remove.get_undo_replace_if_existing(), 1);
}

TEST(object_commands, package_and_container_reach_the_object) {
    std::vector<std::string> calls;
    auto* object = new recording_object(&calls);
    cm_add_object add(object);
    cm_package package;
    cm_command container;
    // The object is never given the package or the container directly; the command has to pass
    // both on.
    add.set_package(&package);
    add.set_container(&container);
    EXPECT_EQ(object->get_package(), &package);
    EXPECT_EQ(object->container, &container);
    EXPECT_EQ(add.get_container(), &container);

    cm_add_file file_command;
    file_command.set_container(&container);
    // Holds as well for the file object that a default cm_add_file creates for itself.
    EXPECT_EQ(file_command.wrapped()->get_container(), &container);
}

TEST(object_commands, undo_of_an_add_removes_what_was_not_there) {
    scratch_dir dir;
    cm_package package;
    cm_add_file add(file_at((dir / "missing.txt").c_str()).release());
    add.set_package(&package);
    // get_undo_command returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<cm_command> undo(add.get_undo_command());
    ASSERT_NE(undo, nullptr);
    auto* remove = dynamic_cast<cm_remove_object*>(undo.get());
    ASSERT_NE(remove, nullptr);
    // The undo command has an object of its own, so it does not depend on the add command staying
    // alive.
    EXPECT_NE(remove->get_object(), add.get_object());
    EXPECT_EQ(remove->get_name(), ustring("remove ") + add.wrapped()->get_name());

    // Nothing to keep from a file that is not there.
    EXPECT_EQ(add.can_backup(), 0);
    // Having nothing to back up counts as success, so a backup pass does not fail on a new file.
    EXPECT_EQ(add.do_backup(), RC_OK);
}

TEST(object_commands, undo_of_an_add_over_an_existing_file_brings_it_back) {
    scratch_dir dir;
    scratch_dir::write(dir / "here.txt", "old");
    cm_package package;
    cm_add_file add(file_at((dir / "here.txt").c_str()).release());
    add.set_package(&package);
    std::unique_ptr<cm_command> undo(add.get_undo_command());
    ASSERT_NE(undo, nullptr);
    // The file exists, so undoing the add is not a removal but another add that puts the earlier
    // file back.
    EXPECT_NE(dynamic_cast<cm_add_object*>(undo.get()), nullptr);
    ASSERT_NE(undo->get_object(), nullptr);

    cm_remove_file remove(file_at((dir / "here.txt").c_str()).release());
    remove.set_package(&package);
    std::unique_ptr<cm_command> restore(remove.get_undo_command());
    ASSERT_NE(restore, nullptr);
    EXPECT_NE(dynamic_cast<cm_add_object*>(restore.get()), nullptr);

    // Removing a file that does not exist changes nothing, so there is no undo command at all.
    cm_remove_file gone(file_at((dir / "gone.txt").c_str()).release());
    EXPECT_EQ(std::unique_ptr<cm_command>(gone.get_undo_command()), nullptr);
}

TEST(object_commands, sharing_control_of_files_counts_users_and_others_do_not) {
    cm_add_file file_command;
    cm_add_directory dir_command;
    cm_add_link link_command;
    for (cm_add_object* c :
         {static_cast<cm_add_object*>(&file_command), static_cast<cm_add_object*>(&dir_command),
          static_cast<cm_add_object*>(&link_command)})
        c->get_object()->set_shared(1);

    // The file command gives exactly the default control's answers.
    cm_add_file twin;
    // The twin starts in the same state and takes the same steps through the default control, so
    // the two lists of answers can be compared.
    twin.get_object()->set_shared(1);
    const struct {
        int phase, removing;
    } steps[] = {{PHASE_EXECUTE, 0}, {PHASE_EXECUTE, 0}, {PHASE_PREPARE, 1},
                 {PHASE_EXECUTE, 1}, {PHASE_COMMIT, 1},  {PHASE_COMMIT, 1}};
    std::vector<int> file_answers, default_answers;
    for (const auto& s : steps) {
        file_answers.push_back(file_command.do_sharing_control(s.phase, s.removing));
        default_answers.push_back(twin.do_default_sharing_control(s.phase, s.removing));
    }
    EXPECT_EQ(file_answers, default_answers);
    // Two users added, one removed (the staging phase counts nothing): the
    // first removal leaves the file to the other user, the second acts.
    EXPECT_EQ(file_answers, (std::vector<int>{1, 1, 1, 0, 1, 1}));
    // Together with the answers, this fits a count going 1, 2, 2, 1, 0 and then staying at 0: a
    // removal too many does not take it below zero.
    EXPECT_EQ(file_command.get_object()->get_ref_count(), 0);

    for (cm_add_object* c :
         {static_cast<cm_add_object*>(&dir_command), static_cast<cm_add_object*>(&link_command)}) {
        // Even with the shared flag set, directories and links answer 1 to adding and removing
        // alike, and their count stays at 0.
        EXPECT_EQ(c->do_sharing_control(PHASE_EXECUTE, 0), 1);
        EXPECT_EQ(c->do_sharing_control(PHASE_EXECUTE, 1), 1);
        EXPECT_EQ(c->get_object()->get_ref_count(), 0);
    }
}

TEST(object_commands, a_directory_removal_with_a_pattern_runs_even_when_not_effective) {
    const struct {
        const char* destination;
        int overrides;
    } rows[] = {{"/opt/app/*.log", 1}, {"/opt/app/log?", 1}, {"/opt/app", 0}, {"/opt/*/app", 0}};
    for (const auto& r : rows) {
        cm_remove_directory c;
        c.wrapped()->set_destination(r.destination);
        c.set_is_effective(0);
        EXPECT_EQ(c.override_is_effective(), r.overrides) << r.destination;
        // The command was made ineffective, so the override alone decides whether it runs.
        EXPECT_EQ(c.is_to_be_executed(), r.overrides) << r.destination;
    }
    // The override belongs to directory removals; a file removal with the same kind of pattern
    // stays ineffective.
    cm_remove_file file_command(file_at("/opt/*.log").release());
    EXPECT_EQ(file_command.override_is_effective(), 0);
}

class accept_by_name : public filter_command_algorithm {
  public:
    explicit accept_by_name(ustring name) : _name(std::move(name)) {}
    // Matches the whole name exactly and ignores the second argument, so a test decides precisely
    // which command is taken.
    int select(cm_command& c, int) override { return c.get_name() == _name ? 1 : 0; }

  private:
    ustring _name;
};

TEST(object_commands, a_selected_directory_no_longer_removes_extraneous_files) {
    cm_add_directory c;
    c.wrapped()->set_destination("/opt/app");
    c.wrapped()->set_remove_extraneous(1);
    accept_by_name none(ustring("nothing"));
    // A command that is not selected becomes ineffective but keeps its flag for extraneous files.
    EXPECT_EQ(c.select_commands(none, 0), 0);
    EXPECT_EQ(c.get_is_effective(), 0);
    EXPECT_EQ(c.wrapped()->get_remove_extraneous(), 1);
    // The name is taken after the destination is set, because it is built from the object's own
    // name.
    accept_by_name it(c.get_name());
    EXPECT_EQ(c.select_commands(it, 0), 1);
    EXPECT_EQ(c.get_is_effective(), 1);
    EXPECT_EQ(c.wrapped()->get_remove_extraneous(), 0);
}

class command_factories : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, because the decoder and the tests find classes through
    // the one registry of the process.
    void SetUp() override { register_command_factories(); }
};

TEST_F(command_factories, each_command_factory_wraps_an_object_of_its_class) {
    const struct {
        const char* id;
        const char* object_id;
    } rows[] = {
        {"CmAddFile", cm_file::cod_name},
        {"CmRemoveFile", cm_file::cod_name},
        {"CmAddDirectory", cm_directory::cod_name},
        {"CmRemoveDirectory", cm_directory::cod_name},
        {"CmAddLink", cm_link::cod_name},
        {"CmRemoveLink", cm_link::cod_name},
    };
    for (const auto& r : rows) {
        const std::string id = std::string("com.varnok.dq.cmObjects.") + r.id;
        // Two are created from one id to show that the factory makes a new command on every call
        // and does not hand out a shared one.
        std::unique_ptr<codable> a(factory_registry::instance().create(id));
        std::unique_ptr<codable> b(factory_registry::instance().create(id));
        ASSERT_NE(a, nullptr) << id;
        EXPECT_NE(a.get(), b.get());
        // The command must report the same name it is registered under, or its encoded form could
        // not be matched to its factory.
        EXPECT_EQ(std::string(a->codable_name()), id);
        EXPECT_EQ(a->codable_version(), 1);
        auto* c = dynamic_cast<cm_command*>(a.get());
        ASSERT_NE(c, nullptr) << id;
        ASSERT_NE(c->get_object(), nullptr) << id;
        EXPECT_EQ(std::string(c->get_object()->codable_name()), r.object_id) << id;
    }
}

TEST_F(command_factories, a_command_round_trips_with_its_object_and_refuses_another_class) {
    cm_remove_file c(file_at("/opt/a.txt").release());
    c.set_result(3);
    c.set_is_effective(0);
    c.set_undo_replace_if_existing(0);
    std::string error;
    std::unique_ptr<codable> back = decoder::decode(encoder::encode(c), &error);
    ASSERT_NE(back, nullptr) << error;
    auto* r = dynamic_cast<cm_remove_file*>(back.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->get_result(), 3);
    EXPECT_EQ(r->get_is_effective(), 0);
    EXPECT_EQ(r->get_undo_replace_if_existing(), 0);
    ASSERT_NE(r->wrapped(), nullptr);
    EXPECT_EQ(r->wrapped()->get_destination(), pathname("/opt/a.txt"));

    // A file command that carries a directory is refused.
    cm_add_file odd;
    // set_object accepts any cm_object, so the mismatch can be built and encoded. It is the
    // decoder that has to notice it, by returning null.
    odd.set_object(new cm_directory());
    EXPECT_EQ(decoder::decode(encoder::encode(odd)), nullptr);
}

}  // namespace
