// The package driver over a command tree: sequence order through nested
// composites, commands inserted while a phase runs (after the current one
// by its check or its operation, before it by its check), commands that are
// not effective, failures and progress, staging dropped after a failed
// prepare, removal in reverse order, and the caller's objects left alone.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/run/cm_add_object.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_driver.h"
#include "engine/run/phases.h"

namespace {

// An object that writes what is done to it into a shared journal, and may
// run a step (such as inserting commands) the first time it is checked or
// added in PHASE_EXECUTE.
class scripted : public cm_object {
  public:
    scripted(std::vector<std::string>* journal, std::string name)
        : _journal(journal), _name(std::move(name)) {}
    scripted* clone() const override { return new scripted(*this); }

    std::function<void()> on_check, on_add;
    int check_rc = RC_OK, add_rc = RC_OK, existing = 1;

    int check_add(int phase) override { return step("check", phase, on_check, check_rc); }
    int add(int phase) override { return step("add", phase, on_add, add_rc); }
    int check_remove(int phase) override { return step("check_remove", phase, on_check, check_rc); }
    int remove(int phase) override { return step("remove", phase, on_add, add_rc); }
    int skip_data() override {
        note("skip", 0);
        return RC_OK;
    }
    int is_existing(int) override { return existing; }
    ustring get_name() override { return ustring(_name); }

  private:
    void note(const char* what, int phase) {
        _journal->push_back(std::string(what) + " " + _name +
                            (phase != 0 ? " " + std::to_string(phase) : std::string()));
    }
    int step(const char* what, int phase, std::function<void()>& hook, int rc) {
        note(what, phase);
        if (phase == PHASE_EXECUTE && hook) {
            auto run = std::move(hook);
            hook = nullptr;
            run();
        }
        return rc;
    }
    std::vector<std::string>* _journal;
    std::string _name;
};

class tree_driver : public ::testing::Test {
  protected:
    template <class Command = cm_add_object>
    std::unique_ptr<Command> command(const char* name, scripted** object = nullptr) {
        auto* o = new scripted(&journal, name);
        if (object != nullptr)
            *object = o;
        return std::make_unique<Command>(o);
    }
    std::vector<std::string> take() { return std::exchange(journal, {}); }

    cm_package package;
    std::vector<std::string> journal;
    std::ostringstream lines;
};

TEST_F(tree_driver, commands_inserted_while_a_phase_runs_are_run_in_sequence_order) {
    // [ {A, B}, R, E, F ]: B's check puts C after B, R's check (a removal)
    // puts X and Y before R, E is not effective, F's add puts G after F.
    auto* group = static_cast<cm_composite_command*>(
        package.add_command(std::make_unique<cm_composite_command>(1)));
    group->add(command("A"), -1);
    scripted *b, *r, *f;
    cm_command* b_command = group->add(command("B", &b), -1);
    cm_command* r_command = package.add_command(command<cm_remove_object>("R", &r));
    package.add_command(command("E"))->set_is_effective(0);
    cm_command* f_command = package.add_command(command("F", &f));
    b->on_check = [&] { b_command->insert_after(command("C")); };
    r->on_check = [&] {
        r_command->insert_before(command<cm_remove_object>("X"));
        r_command->insert_before(command<cm_remove_object>("Y"));
    };
    f->on_add = [&] { f_command->insert_after(command("G")); };

    std::vector<std::pair<size_t, size_t>> progress;
    package_driver driver(package, nullptr, lines);
    driver.set_progress(
        [&](int, size_t done, size_t total, long) { progress.emplace_back(done, total); });
    const package_driver::outcome o = driver.run_phases({PHASE_EXECUTE, PHASE_EXECUTE_END}, true);
    EXPECT_TRUE(o.ok()) << lines.str();
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "check A 1",  "add A 1",          "check B 1",        "add B 1",
                          "check C 1",  "add C 1",          "check_remove R 1", "check_remove X 1",
                          "remove X 1", "check_remove Y 1", "remove Y 1",       "remove R 1",
                          "skip E",     "check F 1",        "add F 1",          "check G 1",
                          "add G 1",    "check A 7",        "add A 7",          "check B 7",
                          "add B 7",    "check C 7",        "add C 7",          "check_remove X 7",
                          "remove X 7", "check_remove Y 7", "remove Y 7",       "check_remove R 7",
                          "remove R 7", "check F 7",        "add F 7",          "check G 7",
                          "add G 7"}));
    // Every command of the data phase was counted, and the total grew with
    // the inserted ones.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size_t{9}, size_t{9}));
    for (const auto& [done, total] : progress)
        EXPECT_LE(done, total);
}

TEST_F(tree_driver, a_refused_command_skips_its_data_and_the_failure_names_its_place) {
    scripted *b, *c;
    package.add_command(command("A"));
    package.add_command(command("B", &b));
    package.add_command(command("C", &c));
    b->check_rc = RC_LOCKED;
    c->add_rc = RC_FAILED;
    package_driver driver(package, nullptr, lines);
    package_driver::outcome o;
    driver.run_phase(PHASE_EXECUTE, true, o);
    EXPECT_EQ(take(), (std::vector<std::string>{"check A 1", "add A 1", "check B 1", "skip B",
                                                "check C 1", "add C 1"}));
    EXPECT_EQ(o.failures, 2);
    EXPECT_EQ(o.rc, RC_LOCKED);
    EXPECT_TRUE(o.in_check);
    EXPECT_EQ(o.index, 1u);
    EXPECT_EQ(lines.str(), "refused (execute, code 8): B\nfailed (execute, code 9): C\n");
}

TEST_F(tree_driver, a_refusal_by_a_check_that_inserted_commands_before_it_waits_for_them) {
    scripted* r;
    cm_command* r_command = package.add_command(command<cm_remove_object>("R", &r));
    r->check_rc = RC_FAILED;
    r->on_check = [&] { r_command->insert_before(command<cm_remove_object>("X")); };
    package_driver driver(package, nullptr, lines);
    package_driver::outcome o;
    driver.run_phase(PHASE_EXECUTE, true, o);
    // A removal has no data to skip.
    EXPECT_EQ(take(),
              (std::vector<std::string>{"check_remove R 1", "check_remove X 1", "remove X 1"}));
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.index, 1u);
    EXPECT_EQ(lines.str(), "refused (execute, code 9): R\n");
}

TEST_F(tree_driver, a_failed_prepare_drops_the_staging_of_every_command) {
    scripted* b;
    auto* group = static_cast<cm_composite_command*>(
        package.add_command(std::make_unique<cm_composite_command>(1)));
    group->add(command("A"), -1);
    group->add(command("B", &b), -1);
    package.add_command(command<cm_remove_object>("R"));
    b->add_rc = RC_FAILED;
    std::vector<run_state> states;
    package_driver driver(package, nullptr, lines);
    driver.set_state_hook([&](run_state s) { states.push_back(s); });
    const package_driver::outcome o = driver.install_transactional();
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(o.phase, PHASE_PREPARE);
    EXPECT_EQ(take(), (std::vector<std::string>{"check A 2", "add A 2", "check B 2", "add B 2",
                                                "check_remove R 2", "remove R 2", "remove A 2",
                                                "remove B 2", "remove R 2"}));
    EXPECT_EQ(states, (std::vector<run_state>{run_state::started, run_state::failed}));
}

TEST_F(tree_driver, removal_goes_backwards_over_the_add_commands) {
    scripted *a, *c;
    auto* group = static_cast<cm_composite_command*>(
        package.add_command(std::make_unique<cm_composite_command>(1)));
    group->add(command("A", &a), -1);
    group->add(command("B"), -1);
    package.add_command(command<cm_remove_object>("R"));
    package.add_command(command("C", &c));
    package.add_command(command("E"))->set_is_effective(0);
    a->existing = 0;
    c->add_rc = RC_NOT_REMOVED;  // a directory left because it is not empty
    package_driver driver(package, nullptr, lines);
    const package_driver::outcome o = driver.remove_direct();
    EXPECT_TRUE(o.ok()) << lines.str();
    EXPECT_EQ(o.absent, 1);
    EXPECT_EQ(take(), (std::vector<std::string>{"remove C 1", "remove B 1", "remove A 1"}));
}

TEST_F(tree_driver, the_callers_objects_run_in_their_order_and_stay_the_callers) {
    std::vector<std::unique_ptr<scripted>> objects;
    std::vector<cm_object*> pointers;
    for (const char* n : {"one", "two"}) {
        objects.push_back(std::make_unique<scripted>(&journal, n));
        pointers.push_back(objects.back().get());
    }
    {
        package_driver driver(package, pointers, nullptr, lines);
        const package_driver::outcome o = driver.run_phases({PHASE_EXECUTE}, true);
        EXPECT_TRUE(o.ok());
        EXPECT_TRUE(driver.remove_direct().ok());
    }
    // The package's own tree is not touched, and the objects outlive the
    // driver (the sanitizer build turns a destroyed one into a failure).
    EXPECT_EQ(package.get_commands().count(), 0u);
    EXPECT_EQ(take(), (std::vector<std::string>{"check one 1", "add one 1", "check two 1",
                                                "add two 1", "remove two 1", "remove one 1"}));
    EXPECT_EQ(objects[0]->get_name(), ustring("one"));
}

}  // namespace
