// The file system object record: defaults, construction, copies and the
// default bodies of the engine object slots.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "objects/file_system_object.h"
#include "objects/phases.h"
#include "tests/support/field_expectations.h"

namespace {

// Reaches the record's field table.
class probe : public file_system_object {
  public:
    using file_system_object::file_system_object;
    using file_system_object::record_fields;
    // Has to be spelled out: the copy constructor declared below suppresses the implicit default
    // constructor, and inheriting the base constructors does not bring one in.
    probe() = default;
    // Declaring the copy operations also keeps the compiler from generating moves, so these tests
    // run the record's copy code.
    probe(const probe&) = default;
    probe& operator=(const probe&) = default;
};

// A container command for the pointer checks.
class test_command : public cm_command {};

// Spells the expected values out through the public getters instead of the field table, so a wrong
// default in the table cannot hide itself.
void expect_defaults(const file_system_object& o) {
    EXPECT_TRUE(o.get_destination().is_empty());
    EXPECT_TRUE(o.get_source().is_empty());
    EXPECT_TRUE(o.get_base_path().is_empty());
    EXPECT_TRUE(o.get_service_path().is_empty());
    EXPECT_TRUE(o.get_locked_backup().is_empty());
    EXPECT_TRUE(o.get_owner_name().is_empty());
    EXPECT_TRUE(o.get_group_name().is_empty());
    EXPECT_TRUE(o.get_inventory_description().is_empty());
    EXPECT_TRUE(o.get_inventory_version().is_empty());
    // The ids start at -1 because 0 would be a real id, that of root.
    EXPECT_EQ(o.get_user_id(), -1);
    EXPECT_EQ(o.get_group_id(), -1);
    // These two flags start switched on, unlike the other flags checked below.
    EXPECT_EQ(o.get_create_dirs(), 1);
    EXPECT_EQ(o.get_remove_empty_dirs(), 1);
    // YND_NO is -1 and YND_DEFAULT is 0, so a record merely filled with zeros would fail here.
    EXPECT_EQ(o.get_is_signature(), YND_NO);
    EXPECT_EQ(o.get_delta_compressible(), YND_DEFAULT);
    time_values t;
    // Preset to a value that is no default, so a member that get_time leaves untouched is noticed.
    t.creation_time = t.last_access_time = t.last_archive_time = t.last_write_time = 77;
    o.get_time(t);
    EXPECT_EQ(t.creation_time, 0);
    EXPECT_EQ(t.last_access_time, 0);
    EXPECT_EQ(t.last_archive_time, 0);
    EXPECT_EQ(t.last_write_time, 0);
    EXPECT_EQ(o.get_fat_attributes(), 0u);
    EXPECT_EQ(o.get_ntfs_attributes(), 0u);
    EXPECT_EQ(o.get_netware_attributes(), 0u);
    EXPECT_EQ(o.get_unix_attributes(), 0u);
    EXPECT_EQ(o.get_remote(), 0);
    EXPECT_EQ(o.get_file_size(), 0);
    EXPECT_EQ(o.get_compression_method(), 0);
    EXPECT_EQ(o.get_compute_crc(), 0);
    EXPECT_EQ(o.get_verify_crc(), 0);
    EXPECT_EQ(o.get_crc(), 0u);
    EXPECT_EQ(o.get_base_crc(), 0u);
    EXPECT_EQ(o.get_substitute_variables(), 0);
    EXPECT_EQ(o.get_remove_extraneous(), 0);
    EXPECT_EQ(o.get_descend_dirs(), 0);
    EXPECT_EQ(o.get_temporary(), 0);
    EXPECT_EQ(o.get_override_fat(), 0);
    EXPECT_EQ(o.get_override_ntfs(), 0);
    EXPECT_EQ(o.get_override_netware(), 0);
    EXPECT_EQ(o.get_override_unix(), 0);
    EXPECT_EQ(o.get_rename_if_locked(), 0);
    EXPECT_EQ(o.get_container(), nullptr);
}

TEST(FileSystemObjectRecord, EveryWayOfCreatingStartsFromTheDefaults) {
    {
        SCOPED_TRACE("default constructor");
        file_system_object o;
        expect_defaults(o);
    }
    {
        SCOPED_TRACE("build()");
        // The caller owns what build() returns, hence the unique_ptr; the same holds for the
        // factory below.
        std::unique_ptr<file_system_object> o(file_system_object::build());
        expect_defaults(*o);
    }
    {
        SCOPED_TRACE("factory");
        std::unique_ptr<codable> c(make_FileSystemObject());
        // The factory's result is held as the codable base, so the cast proves which type was
        // built. The assertion stops the test before a null pointer is dereferenced.
        auto* o = dynamic_cast<file_system_object*>(c.get());
        ASSERT_NE(o, nullptr);
        expect_defaults(*o);
    }
}

// Paths and strings must lead to equal records, and a constructor given only a destination must
// leave the source empty. The ids and flags are spot checks that the defaults were set too, not
// just the paths.
TEST(FileSystemObjectRecord, ConstructorsAssignPathsOverDefaults) {
    const pathname dest("/opt/app/bin/tool");
    const pathname src("/build/tool");
    file_system_object by_paths(dest, src);
    file_system_object by_strings(ustring("/opt/app/bin/tool"), ustring("/build/tool"));
    file_system_object dest_only_path(dest);
    file_system_object dest_only_string(ustring("/opt/app/bin/tool"));
    for (const file_system_object* o : {&by_paths, &by_strings}) {
        EXPECT_EQ(o->get_destination(), dest);
        EXPECT_EQ(o->get_source(), src);
        EXPECT_EQ(o->get_user_id(), -1);
        EXPECT_EQ(o->get_create_dirs(), 1);
    }
    for (const file_system_object* o : {&dest_only_path, &dest_only_string}) {
        EXPECT_EQ(o->get_destination(), dest);
        EXPECT_TRUE(o->get_source().is_empty());
        EXPECT_EQ(o->get_is_signature(), YND_NO);
    }
}

// init() is no full clear: it resets numbers, flags and the container pointer but leaves paths and
// strings alone. Each value is moved off its default first, since otherwise a reset that does
// nothing would pass.
TEST(FileSystemObjectRecord, InitResetsNumbersAndKeepsPathsAndStrings) {
    test_command container;
    file_system_object o(pathname("/d"), pathname("/s"));
    o.set_owner_name("alice");
    o.set_inventory_version("2.1");
    o.set_service_path("/stage/d");
    o.set_user_id(12);
    o.set_create_dirs(0);
    o.set_crc(0xdeadbeef);
    o.set_is_signature(YND_YES);
    o.set_container(&container);
    // The mask stands for rwx for the owner and rx for the group. The setter answers 1 when it
    // takes the value, and the assertion makes sure there is something to reset.
    ASSERT_EQ(o.set_unix_attributes(0x0029C000), 1);
    o.init();
    EXPECT_EQ(o.get_destination(), pathname("/d"));
    EXPECT_EQ(o.get_source(), pathname("/s"));
    EXPECT_EQ(o.get_service_path(), pathname("/stage/d"));
    EXPECT_EQ(o.get_owner_name(), ustring("alice"));
    EXPECT_EQ(o.get_inventory_version(), ustring("2.1"));
    EXPECT_EQ(o.get_user_id(), -1);
    EXPECT_EQ(o.get_create_dirs(), 1);
    EXPECT_EQ(o.get_crc(), 0u);
    EXPECT_EQ(o.get_is_signature(), YND_NO);
    EXPECT_EQ(o.get_unix_attributes(), 0u);
    EXPECT_EQ(o.get_override_unix(), 0);
    EXPECT_EQ(o.get_container(), nullptr);
}

// An object with every field away from its default (and from every other
// field), a staging path and an engine part.
class FileSystemObjectCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        // Passed through fill, which draws on it to give the fields differing values, so that two
        // fields swapped in a copy do not compare equal. The lambda supplies the container, a
        // pointer that a number cannot stand in for.
        int counter = 0;
        field_expect::fill(
            src, probe::record_fields(), counter,
            [this](std::type_identity<cm_command*>) -> cm_command* { return &container; });
        // Guards the fixture itself: a field still at its default would let a copy that forgot it
        // pass unnoticed.
        field_expect::away_from_defaults(src, probe::record_fields(), field_expect::copied);
        // Several tests expect a copy's service path to be empty, which proves something only if
        // the source's is not.
        ASSERT_FALSE(src.get_service_path().is_empty());
        // The engine part lies outside the record's field table, so fill does not reach it and it
        // is set by hand.
        src.set_package(&package);
        src.set_ref_count(3);
        src.set_shared(1);
        src.set_result(4);
    }

    // Every field that copies carry is the same.
    void expect_same_record(const file_system_object& c) {
        // The last argument limits the comparison to fields marked as copied. The service path is
        // not one of them, so the tests check it separately.
        field_expect::equal<file_system_object>(c, src, probe::record_fields(),
                                                field_expect::copied);
    }

    // The package is compared by address: a copy refers to the same package and does not get one
    // of its own.
    void expect_same_engine_part(const cm_object& c) {
        EXPECT_EQ(c.get_package(), &package);
        EXPECT_EQ(c.get_shared(), 1);
        EXPECT_EQ(c.get_result(), 4);
        // The getter is not const, so the constness is cast away for a plain read.
        EXPECT_EQ(const_cast<cm_object&>(c).get_ref_count(), 3);
    }

    // Package and container are declared before src, so they are destroyed after it and its
    // pointers to them stay valid for its whole life.
    cm_package package;
    test_command container;
    // The path is a placeholder that SetUp overwrites through the field table.
    probe src{pathname("/unused")};
};

TEST_F(FileSystemObjectCopy, InitResetsEveryNumberAndKeepsEveryPathAndString) {
    // A snapshot made by copying, so it has the fields that copies carry but an empty service
    // path.
    const probe before(src);
    const probe defaults;
    src.init();
    // The lambda is instantiated for each field's type, and if constexpr picks the check for that
    // type at compile time. A field added to the table is covered here without a change to the
    // test.
    field_table::for_each(probe::record_fields(), [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::member_type;
        if constexpr (field_table::is_text<M>) {
            // The service path is text but not copied, so the snapshot's value is empty and
            // comparing it would fail although init() kept the path. It is checked after the loop
            // instead.
            if (f.copy == field_table::copy_rule::copied) {
                EXPECT_EQ(src.*(f.member), before.*(f.member)) << f.name;
            }
        } else {
            EXPECT_TRUE(src.*(f.member) == defaults.*(f.member)) << f.name;
        }
    });
    EXPECT_FALSE(src.get_service_path().is_empty());
    // init() resets the record only; package, shared flag, result and count stay as SetUp left
    // them.
    expect_same_engine_part(src);
}

// The staging path belongs to one object: the copy starts without it and the source keeps its own.
TEST_F(FileSystemObjectCopy, CopyConstructorLeavesTheServicePathBehind) {
    probe copy(src);
    expect_same_record(copy);
    expect_same_engine_part(copy);
    EXPECT_TRUE(copy.get_service_path().is_empty());
    EXPECT_FALSE(src.get_service_path().is_empty());
}

// Assignment neither takes over the source's service path nor keeps the target's old one. Anyone
// who needs the target's path afterwards has to save it first or use copy_from.
TEST_F(FileSystemObjectCopy, AssignmentEmptiesTheTargetsOwnServicePath) {
    probe target(pathname("/elsewhere"));
    target.set_service_path("/.staging/SP9999/elsewhere");
    target = src;
    expect_same_record(target);
    expect_same_engine_part(target);
    EXPECT_TRUE(target.get_service_path().is_empty());
}

// The clone is a separate heap object owned by the caller and follows the copy constructor's
// rules: same record, same engine part, no service path.
TEST_F(FileSystemObjectCopy, CloneIsANewObjectWithoutTheServicePath) {
    std::unique_ptr<file_system_object> c(src.clone());
    ASSERT_NE(c.get(), &src);
    EXPECT_STREQ(c->codable_name(), "com.varnok.dq.cmObjects.FileSystemObject");
    expect_same_record(*c);
    expect_same_engine_part(*c);
    EXPECT_TRUE(c->get_service_path().is_empty());
    // Through the engine's slot as well.
    const codable& as_codable = src;
    // Calling through the base reference goes by the virtual slot, whose result is held as a
    // codable, so the cast checks that the full type was cloned.
    std::unique_ptr<codable> c2(as_codable.clone());
    ASSERT_NE(dynamic_cast<file_system_object*>(c2.get()), nullptr);
}

// The counterpart to assignment: copy_from carries over just the copied fields. The target's
// service path, package and result are given values that differ from the source's, so taking over
// any of them would show.
TEST_F(FileSystemObjectCopy, CopyFromKeepsServicePathAndEnginePart) {
    cm_package other_package;
    probe target(pathname("/elsewhere"));
    target.set_service_path("/.staging/SP9999/elsewhere");
    target.set_package(&other_package);
    target.set_result(9);
    target.copy_from(src);
    expect_same_record(target);
    EXPECT_EQ(target.get_service_path(), pathname("/.staging/SP9999/elsewhere"));
    EXPECT_EQ(target.get_package(), &other_package);
    EXPECT_EQ(target.get_result(), 9);
}

// Ordinary assignment empties the target's service path, so assigning an object to itself must be
// recognised or it would lose its own. The path is saved apart from the snapshot because the
// snapshot, being a copy, lacks it.
TEST_F(FileSystemObjectCopy, SelfAssignmentChangesNothing) {
    const probe before(src);
    const pathname service = src.get_service_path();
    // The reference lets the self-assignment be written without a compiler warning about it.
    probe& alias = src;
    src = alias;
    field_expect::equal<file_system_object>(src, before, probe::record_fields(),
                                            field_expect::copied);
    expect_same_engine_part(src);
    EXPECT_EQ(src.get_service_path(), service);
    src.copy_from(alias);
    EXPECT_EQ(src.get_service_path(), service);
    field_expect::equal<file_system_object>(src, before, probe::record_fields(),
                                            field_expect::copied);
}

// What a getter returns may refer to the very member being set, so a setter that cleared the
// member before copying would lose the value.
TEST(FileSystemObjectRecord, PathSettersAcceptTheirOwnValue) {
    file_system_object o(pathname("/a/b"), pathname("/c/d"));
    o.set_base_path("/e/f");
    o.set_destination(o.get_destination());
    o.set_source(o.get_source());
    o.set_base_path(o.get_base_path());
    o.set_service_path(pathname("/s"));
    o.set_service_path(o.get_service_path());
    EXPECT_EQ(o.get_destination(), pathname("/a/b"));
    EXPECT_EQ(o.get_source(), pathname("/c/d"));
    EXPECT_EQ(o.get_base_path(), pathname("/e/f"));
    EXPECT_EQ(o.get_service_path(), pathname("/s"));
}

// A destination is required in both modes. An empty source matters only when need_source is
// nonzero: "/d" alone is valid with 0 and invalid with 1.
TEST(FileSystemObjectRecord, IsValidNeedsADestinationAndOptionallyASource) {
    struct row {
        const char* destination;
        const char* source;
        int need_source;
        bool valid;
    } rows[] = {
        {"/d", "", 0, true},  {"/d", "", 1, false}, {"/d", "/s", 1, true},
        {"", "/s", 0, false}, {"", "/s", 1, false}, {"", "", 0, false},
    };
    for (const row& r : rows) {
        file_system_object o(pathname(r.destination), pathname(r.source));
        EXPECT_EQ(o.is_valid(r.need_source), r.valid)
            << "destination '" << r.destination << "' source '" << r.source << "' need "
            << r.need_source;
    }
}

// The values cover a time before the epoch (-2) and the largest signed 32-bit number, so sign and
// full width must survive the round trip. set_modification_time then changes the last write time
// and leaves the others.
TEST(FileSystemObjectRecord, TimesAndModificationTime) {
    file_system_object o;
    time_values in;
    in.creation_time = 1;
    in.last_access_time = -2;
    in.last_archive_time = 3;
    in.last_write_time = 2147483647;
    o.set_time(in);
    time_values out;
    o.get_time(out);
    EXPECT_EQ(out.creation_time, 1);
    EXPECT_EQ(out.last_access_time, -2);
    EXPECT_EQ(out.last_archive_time, 3);
    EXPECT_EQ(out.last_write_time, 2147483647);
    o.set_modification_time(99);
    o.get_time(out);
    EXPECT_EQ(out.last_write_time, 99);
    EXPECT_EQ(out.creation_time, 1);
}

TEST(FileSystemObjectSlots, DefaultBodiesThroughTheEngineInterface) {
    test_command container;
    // The escapes are the UTF-8 bytes of an accented letter. The object's name is its destination
    // path, and the bytes must come through unchanged.
    file_system_object o(pathname("/opt/\xC3\xA9t\xC3\xA9/x"));
    // Calls through the base reference, so the virtual slots are tested as the engine would reach
    // them.
    cm_object& engine = o;
    EXPECT_EQ(engine.codable_version(), 1);
    EXPECT_STREQ(engine.codable_name(), "com.varnok.dq.cmObjects.FileSystemObject");
    EXPECT_EQ(engine.get_name(), ustring("/opt/\xC3\xA9t\xC3\xA9/x"));
    EXPECT_EQ(engine.get_undo_replace_if_newer(), 1);
    EXPECT_EQ(engine.get_object(), nullptr);
    // 6 lies in the gap between PHASE_AFTER_REBOOT (5) and PHASE_EXECUTE_END (7), and 42 is beyond
    // PHASE_BACKUP (11). The default bodies answer 0 for these as well and do not reject an
    // unknown phase.
    for (int phase : {PHASE_EXECUTE, PHASE_PREPARE, PHASE_COMMIT, PHASE_BACKUP, 6, 42}) {
        EXPECT_EQ(engine.check_add(phase), 0);
        EXPECT_EQ(engine.check_remove(phase), 0);
        EXPECT_EQ(engine.is_identical(phase), 0);
    }
    // add, save and load hand back the engine part's result value.
    for (int result : {0, 7}) {
        o.set_result(result);
        EXPECT_EQ(engine.add(PHASE_EXECUTE), result);
        // The cast gives the null pointer a type for the call; the default body answers without
        // needing a channel.
        EXPECT_EQ(engine.save(static_cast<zipping_channel*>(nullptr)), result);
        EXPECT_EQ(engine.load(), result);
    }
    EXPECT_FALSE(o.is_object_directory());
    o.set_container(&container);
    EXPECT_EQ(o.get_container(), &container);
}

// The default reference-count slots are stubs: increments and a set to 12 leave the answer at 0,
// and there is no table behind them. A caller must not rely on them to track use.
TEST(FileSystemObjectSlots, ReferenceCountingAnswersZeroAndKeepsNothing) {
    file_system_object o;
    o.set_ref_count(5);
    EXPECT_EQ(o.get_ref_count_table(), nullptr);
    EXPECT_EQ(o.increment_reference_count(), 0);
    EXPECT_EQ(o.increment_reference_count(), 0);
    EXPECT_EQ(o.get_reference_count(), 0);
    EXPECT_EQ(o.set_reference_count(12), 0);
    EXPECT_EQ(o.get_reference_count(), 0);
    EXPECT_EQ(o.decrement_reference_count(), 0);
    EXPECT_EQ(o.get_reference_count(), 0);
    // The engine's own shared counter is a different thing and stays.
    EXPECT_EQ(o.get_ref_count(), 5);
}

TEST(FileSystemObjectQueries, IsFileLooksAtTheDestinationOnDisk) {
    // A writable array, because mkdtemp replaces the X characters in place; the directory path is
    // read from it afterwards.
    char tmpl[] = "/tmp/fso_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir(tmpl);
    std::ofstream(dir / "regular") << "x";
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "regular", dir / "link");
    struct row {
        const char* name;
        bool is_file;
    } rows[] = {{"regular", true}, {"sub", false}, {"missing", false}, {"link", true}};
    // is_file judges a link by its target, so "link" counts as a file, while a directory and a
    // missing path do not.
    for (const row& r : rows) {
        file_system_object o(pathname((dir / r.name).string()));
        EXPECT_EQ(o.is_file(), r.is_file) << r.name;
    }
    // The checks above are non-fatal, so this cleanup is reached even when a row fails.
    std::filesystem::remove_all(dir);
}

// Pins the numbers themselves, so inserting a constant in the middle is caught. Phases and result
// codes overlap: 7 is both PHASE_EXECUTE_END and RC_NOT_REMOVED, so a bare number means nothing
// without knowing which kind it is.
TEST(Phases, NumbersAndResultCodes) {
    struct row {
        int value;
        int expected;
    } rows[] = {
        {PHASE_EXECUTE, 1},      {PHASE_PREPARE, 2},
        {PHASE_COMMIT, 3},       {PHASE_BEFORE_REBOOT, 4},
        {PHASE_AFTER_REBOOT, 5}, {PHASE_EXECUTE_END, 7},
        {PHASE_PREPARE_END, 8},  {PHASE_COMMIT_END, 9},
        {PHASE_BACKUP, 11},      {RC_OK, 0},
        {RC_NETWORK_ERROR, 6},   {RC_NOT_REMOVED, 7},
        {RC_LOCKED, 8},          {RC_FAILED, 9},
        {RC_BAD_PHASE, 10},      {YND_YES, 1},
        {YND_DEFAULT, 0},        {YND_NO, -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.value, r.expected);
    // Checked at compile time: the enum takes 4 bytes, and 16 bytes are exactly four 4-byte times.
    static_assert(sizeof(yes_no_default) == 4);
    static_assert(sizeof(time_values) == 16);
}

// Covers a key that is a prefix of the name, the reverse, a change of case and empty strings. The
// literals with umlauts are split before the final "e" because a hex escape swallows following hex
// digits, and e is one.
TEST(FieldTableKeys, AKeyMatchesItsNameExactly) {
    const struct {
        const char* key;
        const char* name;
        bool same;
    } rows[] = {
        {"source", "source", true},
        {"sourc", "source", false},
        {"sources", "source", false},
        {"Source", "source", false},
        {"", "", true},
        {"", "x", false},
        {"x", "", false},
        // A name that is not plain ASCII is compared by its text.
        {"gr\xc3\xb6\xc3\x9f"
         "e",
         "gr\xc3\xb6\xc3\x9f"
         "e",
         true},
        {"gro\xc3\x9f"
         "e",
         "gr\xc3\xb6\xc3\x9f"
         "e",
         false},
        {"gr\xc3\xb6",
         "gr\xc3\xb6\xc3\x9f"
         "e",
         false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(field_table::key_is(ustring(r.key), r.name), r.same) << r.key << " / " << r.name;
}

}  // namespace
