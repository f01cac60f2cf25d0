// cm_link as an object: defaults, constructors and copies, the binary and
// text forms, the definition keys, names, and the answer of every
// operation in every mode and phase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/cm_link_commands.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/cm_package.h"
#include "engine/run/variable_list.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "link/cm_link.h"
#include "objects/phases.h"
#include "tests/support/command_factories.h"
#include "tests/support/link_test_support.h"
#include "tests/support/reference_record.h"
#include "tests/support/scratch_dir.h"

namespace {

using link_probe = record_probe_of<cm_link>;

// A link's mode is worked out from two independent flags, so this test pins both flags at 0 as the
// symbolic case before going through all four combinations.
TEST(cm_link, defaults_and_the_constructors_argument_order) {
    cm_link l;
    EXPECT_EQ(l.get_follow_links(), 0);
    EXPECT_EQ(l.get_hard_link(), 0);
    EXPECT_TRUE(l.get_follow_links_source().is_empty());
    EXPECT_EQ(l.get_mode(), cm_link::mode::symbolic);
    // The file and record defaults come first.
    EXPECT_EQ(l.get_create_dirs(), 1);
    EXPECT_EQ(l.get_user_id(), -1);
    EXPECT_EQ(l.get_translate(), 0);
    EXPECT_EQ(l.get_descend_dirs(), 0);
    EXPECT_STREQ(l.codable_name(), "com.varnok.dq.cmObjects.CmLink");
    EXPECT_EQ(l.codable_version(), 1);

    // The target first, the link's path second.
    cm_link a(pathname("target.txt"), pathname("/opt/app/link"));
    // Both parameters have the same type, so swapping them would still compile. These checks are
    // what hold the order, for the pathname and the ustring constructor alike.
    EXPECT_EQ(a.get_source(), pathname("target.txt"));
    EXPECT_EQ(a.get_destination(), pathname("/opt/app/link"));
    cm_link b(ustring("t"), ustring("/d"));
    EXPECT_EQ(b.get_source(), pathname("t"));
    EXPECT_EQ(b.get_destination(), pathname("/d"));

    // All four flag pairs are listed. Either flag alone picks its own mode, and the two together
    // exclude each other: follow 1 with hard 0 is followed, follow 1 with hard 1 is invalid.
    const struct {
        int follow, hard;
        cm_link::mode mode;
    } modes[] = {{0, 0, cm_link::mode::symbolic},
                 {0, 1, cm_link::mode::hard},
                 {1, 0, cm_link::mode::followed},
                 {1, 1, cm_link::mode::invalid}};
    for (const auto& m : modes) {
        // Both flags are set on every pass, because the same object is reused and a flag left from
        // the row before would change the mode.
        l.set_follow_links(m.follow);
        l.set_hard_link(m.hard);
        EXPECT_EQ(l.get_mode(), m.mode) << m.follow << m.hard;
    }
}

// The copy constructor, clone, assignment and self-assignment all go through the same check, so a
// field added to the link has to be carried by each of them. The service path and the restart file
// belong to one instance and must come out empty.
TEST(cm_link, copies_carry_the_link_fields_but_not_the_instance_paths) {
    link_probe o;
    set_every_record_field(o);
    // Given a value here so that the empty restart file found in the copies shows that it was
    // dropped, not that it was never set.
    o.set_restart_file("/work/re1");
    o.set_translate(1);
    o.set_follow_links(1);
    o.set_hard_link(1);
    o.set_follow_links_source("/src/real");

    auto check = [](const cm_link& c) {
        EXPECT_EQ(c.get_follow_links(), 1);
        EXPECT_EQ(c.get_hard_link(), 1);
        EXPECT_EQ(c.get_follow_links_source(), pathname("/src/real"));
        EXPECT_EQ(c.get_translate(), 1);
        EXPECT_EQ(c.get_destination(), pathname("/opt/app/bin/tool"));
        EXPECT_TRUE(c.get_service_path().is_empty());
        // The cast only lets the getter be called through the const reference that the lambda
        // takes.
        EXPECT_TRUE(const_cast<cm_link&>(c).get_restart_file().is_empty());
    };
    check(cm_link(o));
    // clone hands back a raw pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<cm_link> cloned(o.clone());
    check(*cloned);
    cm_link assigned;
    // The receiving object gets a service path of its own first. The empty path expected after the
    // assignment then proves that assigning clears it and does not merely skip it.
    assigned.set_service_path("/mine");
    assigned = o;
    check(assigned);
    // Self-assignment must not reset the fields it is about to read: the flags, the followed
    // source and the destination have to survive.
    assigned = assigned;
    check(assigned);

    // From the record alone: the file and link fields keep their defaults.
    cm_link from_record(static_cast<const file_system_object&>(o));
    EXPECT_EQ(from_record.get_follow_links(), 0);
    EXPECT_EQ(from_record.get_translate(), 0);
    EXPECT_EQ(from_record.get_destination(), pathname("/opt/app/bin/tool"));
}

// Equality compares what defines the link: its source, its destination and the two flags.
// Differences in the followed source, the attributes or the owner name do not count.
TEST(cm_link, equal_definitions_ignore_the_followed_source_and_attributes) {
    cm_link a(pathname("t"), pathname("/d"));
    cm_link b(a);
    b.set_follow_links_source("/elsewhere");
    b.set_unix_attributes(0x0029C000);
    b.set_owner_name("someone");
    EXPECT_TRUE(a == b);
    // The same comparison through the base class must give the same answer, since callers holding
    // only a codable reference depend on it.
    EXPECT_TRUE(static_cast<const codable&>(a) == static_cast<const codable&>(b));
    // The unary plus turns each lambda into a plain function pointer. Without it the four lambdas
    // would have four different types and could not share one initializer list.
    for (auto change :
         {+[](cm_link& l) { l.set_source("u"); }, +[](cm_link& l) { l.set_destination("/e"); },
          +[](cm_link& l) { l.set_follow_links(1); }, +[](cm_link& l) { l.set_hard_link(1); }}) {
        // A fresh copy on each pass keeps the changes apart, so each one has to break equality by
        // itself.
        cm_link c(a);
        change(c);
        EXPECT_FALSE(a == c);
    }
    cm_file f;
    // Objects of different classes are unequal through the base class, even though both are file
    // objects.
    EXPECT_FALSE(static_cast<const codable&>(a) == static_cast<const codable&>(f));
}

TEST(cm_link, binary_form_round_trip_and_field_order) {
    link_probe o;
    set_every_record_field(o);
    o.set_remote(0);
    o.set_follow_links(1);
    o.set_follow_links_source("/src/real");
    o.set_hard_link(0);
    const std::string data = encoder::encode(o);

    // The factories have to be registered before decoding, because the decoder creates the object
    // from the type recorded in the data.
    register_command_factories();
    std::string error;
    std::unique_ptr<codable> back = decoder::decode(data, &error);
    ASSERT_NE(back, nullptr) << error;
    // This pointer only looks into the object; the unique_ptr above keeps ownership.
    auto* l = dynamic_cast<cm_link*>(back.get());
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(*l == o);
    // Checked on its own because the equality above ignores the followed source and would pass
    // without it.
    EXPECT_EQ(l->get_follow_links_source(), pathname("/src/real"));
    EXPECT_EQ(l->get_service_path(), pathname("/srv/.stage/ab12"));
    // Encoding the decoded object again must give the same bytes, which also covers encoded fields
    // that equality leaves out.
    EXPECT_EQ(encoder::encode(*l), data);

    // The link's fields follow the file's: 101, 102, 103 after 303 to 307.
    encoder e;
    o.encode_object(e);
    const std::string& fields = e.data();
    // Finds a field by its number, written as four bytes with the lowest first: 307 is 0x133, so
    // the key is 33 01 00 00 in hex. The result is the offset of the first match, and comparing
    // offsets gives the order of the fields.
    auto at = [&](int number) {
        std::string key(4, '\0');
        for (int i = 0; i < 4; ++i)
            key[static_cast<size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
        return fields.find(key);
    };
    EXPECT_LT(at(307), at(101));
    EXPECT_LT(at(101), at(102));
    EXPECT_LT(at(102), at(103));
}

// Variables are replaced while decoding, and the hard flag decides whether the source takes part.
// A hard link's source names a real file on the target side, so it must follow the target
// directory just as the destination does.
TEST(cm_link, a_hard_links_source_takes_the_variables_a_destination_takes) {
    register_command_factories();
    variable_list vars;
    vars.set("target", ustring("/opt/root"));
    for (int hard : {0, 1}) {
        cm_link o(pathname("$(target)/lib/libx.so.1"), pathname("$(target)/lib/libx.so"));
        o.set_hard_link(hard);
        const std::string data = encoder::encode(o);
        decoder d(data);
        // The variables must be set before the object is decoded, as the encoded data still holds
        // the text $(target). With target set to /opt/root, $(target)/lib/libx.so becomes
        // /opt/root/lib/libx.so.
        d.set_variables(&vars);
        codable* decoded = nullptr;
        ASSERT_TRUE(d.decode_object_field(0, decoded));
        // The decoder returns the object through a raw pointer; it is taken into ownership at
        // once, so that a failing assertion further down does not leak it.
        std::unique_ptr<codable> owned(decoded);
        auto* l = dynamic_cast<cm_link*>(decoded);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->get_destination(), pathname("/opt/root/lib/libx.so"));
        // A symbolic link's text is kept as it stands.
        EXPECT_EQ(l->get_source(),
                  pathname(hard ? "/opt/root/lib/libx.so.1" : "$(target)/lib/libx.so.1"))
            << hard;
    }
}

// set_definition answers 1 when it accepts a key with its value, and 0 both for an unknown key and
// for a value that the key does not take.
TEST(cm_link, definition_keys) {
    cm_link l;
    EXPECT_EQ(l.set_definition(ustring("source_file"), ustring("../lib/x")), 1);
    EXPECT_EQ(l.set_definition(ustring("destination"), ustring("/opt/x")), 1);
    EXPECT_EQ(l.set_definition(ustring("hard_link"), ustring("y")), 1);
    EXPECT_EQ(l.set_definition(ustring("follow_links"), ustring("n")), 1);
    EXPECT_EQ(l.set_definition(ustring("translate"), ustring("y")), 1);
    EXPECT_EQ(l.set_definition(ustring("follow_links"), ustring("maybe")), 0);
    EXPECT_EQ(l.set_definition(ustring("no_such_key"), ustring("1")), 0);
    EXPECT_EQ(l.get_source(), pathname("../lib/x"));
    EXPECT_EQ(l.get_destination(), pathname("/opt/x"));
    // This also shows that the refused value "maybe" left follow_links at 0: had it been set, both
    // flags would be on and the mode would be invalid.
    EXPECT_EQ(l.get_mode(), cm_link::mode::hard);
    EXPECT_EQ(l.get_translate(), 1);
}

// The word in front of the path depends on the mode: symbolic and hard links share one word, while
// a followed link is named as a file because its data is installed as one.
TEST(cm_link, names_in_logs) {
    cm_package package;
    cm_link l(pathname("t"), pathname("/opt/l"));
    l.set_package(&package);
    EXPECT_EQ(l.get_name(), ustring("symblink /opt/l"));
    l.set_hard_link(1);
    EXPECT_EQ(l.get_log(3), ustring("symblink /opt/l"));
    l.set_hard_link(0);
    l.set_follow_links(1);
    EXPECT_EQ(l.get_name(), ustring("file /opt/l"));
    package.set_operation_name(ustring("prepare"));
    // A followed link is staged, so during the prepare operation its name shows the service path,
    // where the work is being done, and not the final destination.
    l.set_service_path("/area/pkg/opt/l");
    EXPECT_EQ(l.get_name(), ustring("file /area/pkg/opt/l"));
    // A link that is never staged is named by its destination then too.
    cm_link plain(pathname("t"), pathname("/opt/p"));
    // The package is still in the prepare operation here, so the mode alone makes the difference
    // from the followed link above.
    plain.set_package(&package);
    EXPECT_EQ(plain.get_name(), ustring("symblink /opt/p"));
}

// The list gives the paths a run touches, with the link's own path first. A source is added only
// when the run acts on the file it names, as it does for a hard link.
TEST(cm_link, carried_paths_name_what_a_run_acts_on) {
    cm_link l(pathname("/etc/passwd"), pathname("/t/l"));
    l.set_remote(1);
    std::vector<carried_path> paths;
    l.get_carried_paths(paths);
    // A symbolic link's text is only text.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, pathname("/t/l"));

    l.set_remote(0);
    l.set_hard_link(1);
    // Emptied before each call so that the size counts the paths of that call alone.
    paths.clear();
    l.get_carried_paths(paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1].path, pathname("/etc/passwd"));
    // The source of a hard link carries the destination role although it is a source by name,
    // because the file it names lies on the target side.
    EXPECT_EQ(paths[1].role, path_role::destination);

    // A relative hard-link source is taken from the link's directory.
    l.set_source("../x/y");
    paths.clear();
    l.get_carried_paths(paths);
    // The link is /t/l, so the source is resolved from /t: ../x/y becomes /t/../x/y, which is
    // reported in its reduced form /x/y.
    EXPECT_EQ(paths[1].path, pathname("/x/y"));
}

// Every operation of a link with both flags set refuses once with message
// 178, but can_read, which answers 0 without a message.
TEST(cm_link, both_flags_refuse_every_operation_with_message_178) {
    cm_package package;
    cm_link l(pathname("/nowhere/t"), pathname("/nowhere/l"));
    l.set_package(&package);
    l.set_follow_links(1);
    l.set_hard_link(1);
    // Operations that report success or failure answer RC_FAILED, while the two questions answer
    // 0. A new operation that refuses this mode belongs in this table.
    const struct {
        const char* name;
        int (*op)(cm_link&);
        int expected;
    } ops[] = {
        {"check_add", [](cm_link& o) { return o.check_add(PHASE_EXECUTE); }, RC_FAILED},
        {"add", [](cm_link& o) { return o.add(PHASE_EXECUTE); }, RC_FAILED},
        {"check_remove", [](cm_link& o) { return o.check_remove(PHASE_EXECUTE); }, RC_FAILED},
        {"remove", [](cm_link& o) { return o.remove(PHASE_EXECUTE); }, RC_FAILED},
        {"load", [](cm_link& o) { return o.load(); }, RC_FAILED},
        {"is_existing", [](cm_link& o) { return o.is_existing(PHASE_EXECUTE); }, 0},
        {"is_identical", [](cm_link& o) { return o.is_identical(PHASE_EXECUTE); }, 0},
    };
    for (const auto& op : ops) {
        // Messages pile up in the package over the whole loop, so the count is taken before each
        // call. A rise of exactly one catches both a silent refusal and one reported twice, for
        // example by an operation that calls another.
        const int before = package.get_messages().count_of(178);
        EXPECT_EQ(op.op(l), op.expected) << op.name;
        EXPECT_EQ(package.get_messages().count_of(178), before + 1) << op.name;
    }
    // From here on the count covers messages of any number, since none of the calls below may
    // report anything.
    const size_t before = package.get_messages().count();
    EXPECT_EQ(l.can_read(), 0);
    // Nothing to package and nothing to skip.
    EXPECT_EQ(l.save(static_cast<zipping_channel*>(nullptr)), RC_OK);
    EXPECT_EQ(l.skip_data(), RC_OK);
    EXPECT_EQ(l.is_newer(), 1);
    EXPECT_EQ(package.get_messages().count(), before);
}

// The phases of a symbolic link that touch nothing, and those that are
// refused; the link is made only where the destination is acted on.
TEST(cm_link, the_phase_table_of_a_symbolic_link) {
    scratch_dir dir;
    cm_package package;
    cm_link l(pathname("t"), pathname(dir / "l"));
    l.set_package(&package);
    // In these phases a symbolic link has nothing to do: add answers RC_OK, and the path must
    // still be absent afterwards.
    for (int phase :
         {PHASE_PREPARE, PHASE_EXECUTE_END, PHASE_PREPARE_END, PHASE_COMMIT_END, PHASE_BACKUP}) {
        EXPECT_EQ(l.add(phase), RC_OK) << phase;
        EXPECT_FALSE(scratch_dir::present(dir / "l")) << phase;
    }
    // These phase numbers are refused by every operation. is_existing has no failure code of its
    // own and answers 0, the same as for an absent link.
    for (int phase : {0, 6, 10, 12}) {
        EXPECT_EQ(l.add(phase), RC_FAILED) << phase;
        EXPECT_EQ(l.remove(phase), RC_FAILED) << phase;
        EXPECT_EQ(l.check_add(phase), RC_FAILED) << phase;
        EXPECT_EQ(l.check_remove(phase), RC_FAILED) << phase;
        EXPECT_EQ(l.is_existing(phase), 0) << phase;
    }
    // Backup is not symmetrical: add accepts the phase and does nothing, while remove and
    // check_remove refuse it.
    EXPECT_EQ(l.remove(PHASE_BACKUP), RC_FAILED);
    EXPECT_EQ(l.check_remove(PHASE_BACKUP), RC_FAILED);
    // Each pass makes the link and removes it again, so the next phase starts from an empty path
    // and its add cannot succeed on what an earlier pass left.
    for (int phase : {PHASE_EXECUTE, PHASE_COMMIT, PHASE_BEFORE_REBOOT, PHASE_AFTER_REBOOT}) {
        EXPECT_EQ(l.check_add(phase), RC_OK) << phase;
        EXPECT_EQ(l.add(phase), RC_OK) << phase;
        EXPECT_EQ(link_text(dir / "l"), "t") << phase;
        EXPECT_EQ(l.is_existing(phase), 1) << phase;
        // Removing in a phase that does not act leaves it.
        EXPECT_EQ(l.remove(PHASE_PREPARE), RC_OK);
        EXPECT_EQ(l.is_existing(phase), 1);
        EXPECT_EQ(l.remove(phase), RC_OK) << phase;
        EXPECT_FALSE(scratch_dir::present(dir / "l")) << phase;
        // A link that is gone is removed already.
        EXPECT_EQ(l.remove(phase), RC_OK) << phase;
    }
    // Holds for the refused phases too: they are reported through the return code alone and leave
    // no message in the package.
    EXPECT_EQ(package.get_messages().count(), 0u);
}

// ---------------------------------------------------------------- text

std::unique_ptr<cm_command> import_one(const std::string& text, spmessage* messages = nullptr,
                                       uint32_t* status = nullptr) {
    importer in(text);
    cm_package package;
    in.import_package(package);
    // Messages and status are handed out before the check for a command, so the caller gets them
    // even when the text produced none and the result is null.
    if (messages != nullptr)
        *messages = in.messages();
    if (status != nullptr)
        *status = in.get_status();
    cm_command* first = package.get_commands().first();
    if (first == nullptr)
        return nullptr;
    // The package owns its commands and ends with this function, so the caller gets a clone, not a
    // pointer that would dangle.
    return std::unique_ptr<cm_command>(first->clone());
}

TEST(cm_link_text, a_link_section_reads_back_what_it_wrote) {
    register_command_factories();
    // One row for each valid mode; the pair with both flags set is left out because it is no
    // usable link.
    const struct {
        int follow, hard;
        const char* source;
    } rows[] = {{0, 0, "../lib/libx.so.1"}, {0, 1, "/opt/app/lib/x"}, {1, 0, "/src/link"}};
    for (const auto& r : rows) {
        cm_add_link c;
        // This is a reference to the link inside the command, so the setters below change what the
        // command exports.
        cm_link& l = *c.wrapped();
        l.set_source(r.source);
        l.set_destination("/opt/app/bin/x");
        l.set_follow_links(r.follow);
        l.set_hard_link(r.hard);
        // Translation is switched on only in the followed row, so the rows cover both values of
        // the key.
        l.set_translate(r.follow);
        cm_package package;
        package.add_command(std::unique_ptr<cm_command>(c.clone()));
        exporter out;
        ASSERT_EQ(out.export_package(package), 1);
        spmessage messages;
        // Starts at 1 so that the 0 expected later can only come from the import.
        uint32_t status = 1;
        std::unique_ptr<cm_command> back = import_one(out.text(), &messages, &status);
        ASSERT_NE(back, nullptr) << out.text();
        EXPECT_EQ(status, 0u) << out.text();
        auto* b = dynamic_cast<cm_add_link*>(back.get());
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(*b->wrapped() == l) << out.text();
        EXPECT_EQ(b->wrapped()->get_translate(), r.follow);
    }
}

TEST(cm_link_text, missing_keys_give_message_99) {
    register_command_factories();
    // The message lists all the keys that the section requires, not just the absent ones: the
    // first row has a destination and lacks only source_file, yet both are named. Removing a
    // symbolic link requires the destination alone, but removing a hard link requires the source
    // as well.
    const struct {
        const char* text;
        const char* keys;
    } rows[] = {
        {"add_link\n  hard_link = y\n  destination = \"/t/l\"\nend\n", "destination, source_file"},
        {"add_link\n  source_file = \"x\"\nend\n", "destination, source_file"},
        {"source_side = n\nremove_link\n  source_file = \"x\"\nend\n", "destination"},
        {"source_side = n\nremove_link\n  hard_link = y\n  destination = \"/t/l\"\nend\n",
         "destination, source_file"},
    };
    for (const auto& r : rows) {
        spmessage messages;
        uint32_t status = 0;
        import_one(r.text, &messages, &status);
        // The mask 0x50000 is 0x40000 plus 0x10000. Comparing with the whole mask demands both
        // bits, where a plain test for non-zero would pass with one; other bits may be set freely.
        EXPECT_EQ(status & 0x50000u, 0x50000u) << r.text;
        ASSERT_TRUE(messages.contains(99)) << r.text;
        // The key list is the third argument of the message. The size is checked before that
        // argument is read, and one matching entry is enough even if others were reported.
        bool named = false;
        for (const auto& m : messages.entries())
            if (m.number == 99 && m.args.size() >= 3 && m.args[2] == r.keys)
                named = true;
        EXPECT_TRUE(named) << r.text;
    }
    // A symbolic link of a removal needs no source.
    spmessage messages;
    uint32_t status = 1;
    // The same section with hard_link = y is the last row of the table above and does give the
    // message, so the flag alone decides whether a source is required.
    import_one("source_side = n\nremove_link\n  destination = \"/t/l\"\nend\n", &messages, &status);
    EXPECT_FALSE(messages.contains(99));
}

}  // namespace
