// Attribute masks, their text forms, and reading, writing and comparing the
// attributes of real files.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "objects/attributes.h"
#include "objects/disk_attributes.h"
#include "objects/file_system_object.h"

namespace {

// ---------------------------------------------------------------- text forms

struct parse_row {
    const char* family;
    // The input in TextToMask and the expected output in MaskToText; mask has the opposite role in
    // each.
    const char* text;
    unsigned long mask;
};

// A name that is none of the first three falls through to the UNIX parser, so a misspelt family in
// a table would be tested as UNIX.
unsigned long parse(const std::string& family, const ustring& text) {
    if (family == "fat")
        return get_fat_attributes(text);
    if (family == "ntfs")
        return get_ntfs_attributes(text);
    if (family == "netware")
        return get_netware_attributes(text);
    return get_unix_attributes(text);
}

// Has the same fall-through as parse, so one family name selects a matching pair for the round
// trip.
ustring format(const std::string& family, unsigned long mask) {
    if (family == "fat")
        return get_fat_attributes_string(mask);
    if (family == "ntfs")
        return get_ntfs_attributes_string(mask);
    if (family == "netware")
        return get_netware_attributes_string(mask);
    return get_unix_attributes_string(mask);
}

TEST(AttributeText, TextToMask) {
    // A UNIX mask has one bit per letter and class. In "rwx,rx,rx" the owner gives 0x1C000, the
    // group 0x80000 + 0x200000 and the others 0x800000 + 0x2000000, which add up to 0x02A9C000.
    const parse_row rows[] = {
        {"fat", "SHAR", 0xF},
        {"fat", "RA", 0x3},
        {"fat", "", 0},
        {"fat", "AAR-x", 0x3},  // repetitions and strangers do not matter
        {"fat", "rahs", 0},     // letters are exact
        {"fat", "C", 0},        // not a FAT letter
        {"ntfs", "RC", 0x11},
        {"ntfs", "CSHAR", 0x1F},
        {"netware", "RC", 0x2001},
        {"netware", "XBTPNDCEW", 0x3FE0},
        {"netware", "WEH", 0x304},
        {"unix", "rwx,rx,rx", 0x02A9C000},
        {"unix", "rwx,rx,", 0x0029C000},
        {"unix", "x,,w", 0x10000 | 0x1000000},
        {"unix", "rwx", 0x1C000},
        {"unix", "RWX", 0},
        {"unix", ",,", 0},
        {"unix", "r,r,r,w", 0x4000 | 0x80000 | 0x800000},  // after a third comma: ignored
        {"unix", ",,,rwx", 0},
        {"unix", "rwxsl,rwxs,rwx", 0x03FFC000},
        {"unix", "l,l,sl", 0x40000},  // l only for the owner, s not for others
        {"unix", "xwr,  x ,-r-", 0x1C000 | 0x200000 | 0x800000},
    };
    for (const parse_row& r : rows) {
        // EXPECT lets the loop go on after a mismatch, so one run shows all the failing rows.
        EXPECT_EQ(parse(r.family, ustring(r.text)), r.mask) << r.family << " \"" << r.text << "\"";
    }
}

TEST(AttributeText, MaskToText) {
    // The letters come out in a fixed order, whatever order the parser accepts: 0xF is written as
    // RAHS, though SHAR reads to the same mask. UNIX text keeps both commas even for mask 0,
    // because a class is known only by its position.
    const parse_row rows[] = {
        {"fat", "RAHS", 0xF},
        {"fat", "RA", 0x3},
        {"fat", "", 0},
        {"fat", "R", 0xFFFFFFF1},  // bits outside the family are not written
        {"ntfs", "RC", 0x11},
        {"ntfs", "RAHSC", 0x1F},
        {"netware", "RC", 0x2001},
        {"netware", "RAHSXBTPNDCEW", 0x3FEF},
        {"netware", "EW", 0x300},
        {"unix", ",,", 0},
        {"unix", "rwx,rx,rx", 0x02A9C000},
        {"unix", "rwx,rx,", 0x0029C000},
        {"unix", "rwxsl,rwxs,rwx", 0x03FFC000},
        {"unix", ",,x", 0x2000000},
    };
    for (const parse_row& r : rows) {
        EXPECT_EQ(format(r.family, r.mask).to_mbcs(), r.text)
            << r.family << " 0x" << std::hex << r.mask;
    }
}

// Every combination of a family's valid bits survives text and back.
TEST(AttributeText, EveryValidMaskRoundTrips) {
    const struct {
        const char* family;
        uint32_t valid;
    } families[] = {{"fat", FAT_VALID_ATTRIBUTES},
                    {"ntfs", NTFS_VALID_ATTRIBUTES},
                    {"netware", NETWARE_VALID_ATTRIBUTES},
                    {"unix", UNIX_VALID_ATTRIBUTES}};
    for (const auto& f : families) {
        // Enumerate the subsets of the valid bits.
        uint32_t sub = 0;
        // The test comes at the end because 0 is both the first subset, which has to be checked
        // too, and the mark that the enumeration has wrapped round.
        do {
            // ASSERT stops at the first mismatch; 12 valid bits already make 4096 subsets, and a
            // broken conversion could otherwise report thousands of them.
            ASSERT_EQ(parse(f.family, format(f.family, sub)), sub)
                << f.family << " 0x" << std::hex << sub;
            // Unsigned subtraction borrows through the bits outside the mask and so steps to the
            // next larger subset: for a valid mask of 0x5 the values are 0, 1, 4, 5 and then 0
            // again.
            sub = (sub - f.valid) & f.valid;
        } while (sub != 0);
    }
}

// ---------------------------------------------------------------- setters

TEST(AttributeSetters, AcceptOnlyTheFamilysBits) {
    using setter = int (file_system_object::*)(unsigned long);
    using getter = unsigned long (file_system_object::*)() const;
    using flag = int (file_system_object::*)() const;
    // The member pointers let one loop put the four families through the same checks.
    struct family {
        const char* name;
        setter set;
        getter get;
        flag override_flag;
        // Nonzero, so that a mask that was kept can be told from one cleared to 0.
        unsigned long sample;  // a valid mask
    };
    const family fat{"fat", &file_system_object::set_fat_attributes,
                     &file_system_object::get_fat_attributes, &file_system_object::get_override_fat,
                     0x1};
    const family ntfs{"ntfs", &file_system_object::set_ntfs_attributes,
                      &file_system_object::get_ntfs_attributes,
                      &file_system_object::get_override_ntfs, 0x1};
    const family netware{"netware", &file_system_object::set_netware_attributes,
                         &file_system_object::get_netware_attributes,
                         &file_system_object::get_override_netware, 0x1};
    // The UNIX bits start at 0x4000; the sample 0x1 of the other families would be refused here,
    // as one of the rows below shows.
    const family unix_{"unix", &file_system_object::set_unix_attributes,
                       &file_system_object::get_unix_attributes,
                       &file_system_object::get_override_unix, 0x4000};
    // Netware refuses 0x10 although higher bits are valid, since 0x3FEF has a gap there. The last
    // row needs a 64-bit unsigned long: its low 32 bits are 0x1, valid for fat, so a setter that
    // narrowed the value before testing it would accept the mask.
    const struct {
        const family& f;
        unsigned long mask;
        int accepted;
    } rows[] = {
        {fat, 0xF, 1},           {fat, 0x10, 0},         {fat, 0, 1},
        {ntfs, 0x10, 1},         {ntfs, 0x20, 0},        {netware, 0x10, 0},
        {netware, 0x3FEF, 1},    {netware, 0x4000, 0},   {unix_, 0x1, 0},
        {unix_, 0x03FFC000, 1},  {unix_, 0x04000000, 0}, {unix_, 0x3FFF, 0},
        {fat, 0x100000001ul, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.f.name) + " mask " + std::to_string(r.mask));
        file_system_object fresh;
        EXPECT_EQ((fresh.*r.f.set)(r.mask), r.accepted);
        EXPECT_EQ((fresh.*r.f.get)(), r.accepted ? r.mask : 0u);
        // A mask of 0 is an explicit choice as well: the row {fat, 0, 1} expects the flag to be
        // set although the mask reads 0.
        EXPECT_EQ((fresh.*r.f.override_flag)(), r.accepted);
        // A rejected mask leaves an earlier one alone.
        file_system_object set_before;
        ASSERT_EQ((set_before.*r.f.set)(r.f.sample), 1);
        const unsigned long before = (set_before.*r.f.get)();
        (set_before.*r.f.set)(r.mask);
        EXPECT_EQ((set_before.*r.f.get)(), r.accepted ? r.mask : before);
        // The sample has already set the flag, and a refused mask must not clear it, hence 1 for
        // accepted and refused rows alike.
        EXPECT_EQ((set_before.*r.f.override_flag)(), 1);
    }
}

// ---------------------------------------------------------------- comparing

TEST(AttributeCompare, UnixMaskAndIdsWithUnsetIdsTakenFromTheOther) {
    // An id of -1 is unset, and that makes the comparison one-sided: uid -1 in a against 4711 in b
    // counts as equal, uid 10 in a against -1 in b does not.
    const struct {
        uint32_t mask_a;
        int uid_a, gid_a;
        uint32_t mask_b;
        int uid_b, gid_b;
        int equal;
    } rows[] = {
        {0x0029C000, 10, 20, 0x0029C000, 10, 20, 1},
        {0x0029C000, 10, 20, 0x02A9C000, 10, 20, 0},  // mask differs
        {0x0029C000, 10, 20, 0x0029C000, 11, 20, 0},  // uid differs
        {0x0029C000, 10, 20, 0x0029C000, 10, 21, 0},  // gid differs
        {0x0029C000, -1, 20, 0x0029C000, 4711, 20, 1},
        {0x0029C000, 10, -1, 0x0029C000, 10, 99, 1},
        {0x0029C000, -1, -1, 0x0029C000, 1, 2, 1},
        {0x0029C000, 10, 20, 0x0029C000, -1, 20, 0},  // only this object's unset ids are filled
    };
    for (const auto& r : rows) {
        file_system_object a, b;
        ASSERT_EQ(a.set_unix_attributes(r.mask_a), 1);
        ASSERT_EQ(b.set_unix_attributes(r.mask_b), 1);
        a.set_user_id(r.uid_a);
        a.set_group_id(r.gid_a);
        b.set_user_id(r.uid_b);
        b.set_group_id(r.gid_b);
        // Names and the other masks do not count.
        a.set_owner_name("alice");
        b.set_owner_name("bob");
        ASSERT_EQ(a.set_fat_attributes(0x1), 1);
        EXPECT_EQ(a.equal_attributes(b), r.equal)
            << std::hex << r.mask_a << " " << r.uid_a << " " << r.gid_a << " vs " << r.mask_b << " "
            << r.uid_b << " " << r.gid_b;
    }
}

// ---------------------------------------------------------------- defaults

TEST(AttributeDefaults, PlatformMasksFollowOwnerWrite) {
    // The two UNIX masks differ only in 0x8000, the owner's write bit. With it the derived masks
    // are 0x2 (archive); without it the read-only bit joins in, 0x2 | 0x1 = 0x3.
    const struct {
        uint32_t unix_mask;
        bool override_unix;
        bool override_ntfs;
        uint32_t fat, ntfs, netware;
    } rows[] = {
        // Owner write: archive only.
        {0x0029C000, false, false, 0x2, 0x2, 0x2},
        // No owner write: read-only too.
        {0x00294000, false, false, 0x3, 0x3, 0x3},
        // An explicit NTFS mask (0x10) is left alone.
        {0x00294000, false, true, 0x3, 0x10, 0x3},
        // An explicit UNIX mask stops everything.
        {0x00294000, true, false, 0x0, 0x0, 0x0},
    };
    for (const auto& r : rows) {
        file_system_object o;
        if (r.override_unix) {
            ASSERT_EQ(o.set_unix_attributes(r.unix_mask), 1);
        } else {
            // As loaded from disk: a mask without the explicit flag.
            o.set_override_unix(0);
            ASSERT_EQ(o.set_unix_attributes(r.unix_mask), 1);
            // The setter has just turned the flag on, so it has to be cleared again after the
            // call.
            o.set_override_unix(0);
        }
        if (r.override_ntfs) {
            // 0x10 contains neither the archive nor the read-only bit, so a mask overwritten by
            // the defaults would show up as 0x3.
            ASSERT_EQ(o.set_ntfs_attributes(0x10), 1);
        }
        o.set_default_platform_specific_attributes();
        EXPECT_EQ(o.get_fat_attributes(), r.fat) << std::hex << r.unix_mask;
        EXPECT_EQ(o.get_ntfs_attributes(), r.ntfs) << std::hex << r.unix_mask;
        EXPECT_EQ(o.get_netware_attributes(), r.netware) << std::hex << r.unix_mask;
        EXPECT_EQ(o.get_override_unix(), r.override_unix ? 1 : 0);
        // Derived masks are defaults and not explicit choices, so filling them in leaves the flags
        // at 0.
        EXPECT_EQ(o.get_override_fat(), 0);
        EXPECT_EQ(o.get_override_ntfs(), r.override_ntfs ? 1 : 0);
    }
}

// ---------------------------------------------------------------- on disk

class AttributesOnDisk : public ::testing::Test {
  protected:
    // googletest builds a new fixture object for each test, so each one starts with its own
    // directory and its own package.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/fsd_attr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string make_file(const std::string& name, const std::string& content, mode_t mode) {
        std::string p = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is in the file before a test looks at its size.
        std::ofstream(p) << content;
        // Unlike the mode given at creation, a chmod is not narrowed by the umask, so tests can
        // expect exactly the mode they asked for.
        chmod(p.c_str(), mode);
        return p;
    }
    static void set_times(const std::string& p, time_t atime, time_t mtime) {
        // The nanoseconds stay 0, which gives whole seconds that compare exactly with the object's
        // values.
        struct timespec t[2]{};
        t[0].tv_sec = atime;
        t[1].tv_sec = mtime;
        utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
    static struct stat stat_of(const std::string& p) {
        struct stat st {};
        // ASSERT cannot be used in a function that returns a value; a failed lstat is reported
        // here and the caller gets the zeroed struct.
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    file_system_object object_for(const std::string& p) {
        // This path is the one that write_attributes and load_target_attributes work on.
        file_system_object o{pathname(p)};
        // Messages of the object end up in the fixture's package. Objects made within one test
        // share it, so its counts cover all of them.
        o.set_package(&package);
        return o;
    }

    std::string dir;
    cm_package package;
};

TEST_F(AttributesOnDisk, LoadReadsTimesSizeModeAndIds) {
    std::string p = make_file("f", "hello world", 0750);
    set_times(p, 1000000, 2000000);
    file_system_object o = object_for(p);
    ASSERT_EQ(o.load_attributes(pathname(p)), 1);
    time_values t;
    o.get_time(t);
    EXPECT_EQ(t.last_access_time, 1000000);
    EXPECT_EQ(t.last_write_time, 2000000);
    // The expected value is read back from the file, because st_ctime is set by the system at each
    // status change and set_times cannot choose it. The archive time below has the same source.
    EXPECT_EQ(t.creation_time, static_cast<int32_t>(stat_of(p).st_ctime));
    EXPECT_EQ(t.last_archive_time, static_cast<int32_t>(stat_of(p).st_ctime));
    EXPECT_EQ(o.get_file_size(), 11);
    // Mode 0750 gives the others nothing, hence the empty part after the second comma.
    EXPECT_EQ(o.get_unix_attributes(), get_unix_attributes("rwx,rx,"));
    EXPECT_EQ(o.get_user_id(), static_cast<int>(getuid()));
    // Compared with the file and not with getgid(), since a new file can inherit the group of its
    // directory.
    EXPECT_EQ(o.get_group_id(), static_cast<int>(stat_of(p).st_gid));
    // A mask read from disk does not count as explicit.
    EXPECT_EQ(o.get_override_unix(), 0);
    EXPECT_EQ(package.get_messages().count(), 0u);
}

TEST_F(AttributesOnDisk, LoadKeepsAnExplicitUnixMaskAndIds) {
    std::string p = make_file("f", "abc", 0600);
    set_times(p, 5, 6);
    file_system_object o = object_for(p);
    // This is 0755 where the file has 0600, so a mask taken from disk would be noticed; the two
    // ids below serve in the same way.
    ASSERT_EQ(o.set_unix_attributes(0x02A9C000), 1);
    o.set_user_id(4242);
    o.set_group_id(4343);
    ASSERT_EQ(o.load_attributes(pathname(p)), 1);
    EXPECT_EQ(o.get_unix_attributes(), 0x02A9C000u);
    EXPECT_EQ(o.get_user_id(), 4242);
    EXPECT_EQ(o.get_group_id(), 4343);
    // The explicit values hold back only the mode and the ids; size and times still come from the
    // file.
    EXPECT_EQ(o.get_file_size(), 3);
    time_values t;
    o.get_time(t);
    EXPECT_EQ(t.last_write_time, 6);
}

// A status the caller has just read stands in for the look at exactly its
// path, and only while it is in scope.
TEST_F(AttributesOnDisk, LoadTakesAKnownStatusOfThatPathOnly) {
    const std::string p = make_file("f", "hello world", 0640);
    const std::string q = make_file("g", "other", 0600);
    set_times(p, 1000000, 2000000);
    // The fields changed below differ from what is on disk, for example size 77 against 11, so
    // each result tells which source it came from.
    struct stat known = stat_of(p);
    // The assignment replaces the whole st_mode, so the file type has to be given again along with
    // the permission bits.
    known.st_mode = S_IFREG | 0751;
    known.st_size = 77;
    known.st_atime = 11;
    known.st_mtime = 22;
    known.st_ctime = 33;
    {
        const pathname path(p);
        const known_status in_effect(path, known);
        file_system_object o = object_for(p);
        // The pathname passed here is a new object with the same text: the known status is matched
        // by path, not by identity.
        ASSERT_EQ(o.load_attributes(pathname(p)), 1);
        time_values t;
        o.get_time(t);
        EXPECT_EQ(t.last_access_time, 11);
        EXPECT_EQ(t.last_write_time, 22);
        EXPECT_EQ(t.creation_time, 33);
        EXPECT_EQ(o.get_file_size(), 77);
        EXPECT_EQ(o.get_unix_attributes(), get_unix_attributes("rwx,rx,x"));
        // Another path is looked at as ever.
        file_system_object other = object_for(q);
        ASSERT_EQ(other.load_attributes(pathname(q)), 1);
        // The 5 bytes of "other"; 77 would mean that the known status had been applied to the
        // wrong path.
        EXPECT_EQ(other.get_file_size(), 5);
    }
    // The block has ended and in_effect with it, so the same path now gives the 11 bytes on disk
    // again.
    file_system_object o = object_for(p);
    ASSERT_EQ(o.load_attributes(pathname(p)), 1);
    EXPECT_EQ(o.get_file_size(), 11);
    time_values t;
    o.get_time(t);
    EXPECT_EQ(t.last_write_time, 2000000);
    EXPECT_EQ(package.get_messages().count(), 0u);
}

TEST_F(AttributesOnDisk, LoadOfAMissingPathAddsMessage20) {
    const std::string p = dir + "/missing";
    file_system_object o = object_for(p);
    // Set beforehand to show that a failed load leaves the times as they were.
    o.set_modification_time(123);
    EXPECT_EQ(o.load_attributes(pathname(p)), 0);
    // ASSERT, because the next statement indexes the list and must not run when it is empty.
    ASSERT_EQ(package.get_messages().count(), 1u);
    const message_entry& m = package.get_messages().entries()[0];
    EXPECT_EQ(m.number, 20);
    ASSERT_EQ(m.args.size(), 1u);
    EXPECT_EQ(m.args[0], p);
    time_values t;
    o.get_time(t);
    EXPECT_EQ(t.last_write_time, 123);
}

TEST_F(AttributesOnDisk, UnreadableAttributesAddMessage117WithTheErrorNumber) {
    std::string p = make_file("f", "abc", 0644);
    file_system_object o = object_for(p);
    fault_env faults;
    // The file does exist; a stat error other than a missing path leads to message 117, which
    // carries the error number, instead of message 20.
    faults.fail_calls_of("stat", EACCES);
    // Declared after faults and so destroyed before it, which keeps the pointer valid for as long
    // as the environment is in use.
    scoped_env use(&faults);
    EXPECT_EQ(o.load_attributes(pathname(p)), 0);
    ASSERT_EQ(package.get_messages().count(), 1u);
    const message_entry& m = package.get_messages().entries()[0];
    EXPECT_EQ(m.number, 117);
    ASSERT_EQ(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], p);
    EXPECT_EQ(m.args[1], std::to_string(EACCES));
}

TEST_F(AttributesOnDisk, LoadTargetReadsTheDestinationAndRestoresOverrideFlags) {
    std::string p = make_file("f", "abcd", 0640);
    file_system_object o = object_for(p);
    ASSERT_EQ(o.set_unix_attributes(0x02A9C000), 1);
    ASSERT_EQ(o.set_fat_attributes(0x1), 1);
    o.set_user_id(4242);
    EXPECT_EQ(o.load_target_attributes(), 1);
    EXPECT_EQ(o.get_unix_attributes(),
              get_unix_attributes("rw,r,"));  // from disk despite the override
    EXPECT_EQ(o.get_user_id(), static_cast<int>(getuid()));
    EXPECT_EQ(o.get_file_size(), 4);
    // Mode and user id came from disk although the UNIX flag was set, yet afterwards the flags are
    // what they were: 1 for unix and fat, 0 for ntfs and netware.
    EXPECT_EQ(o.get_override_unix(), 1);
    EXPECT_EQ(o.get_override_fat(), 1);
    EXPECT_EQ(o.get_override_ntfs(), 0);
    EXPECT_EQ(o.get_override_netware(), 0);
    EXPECT_EQ(o.get_fat_attributes(), 0x1u);

    // A missing destination: flags are restored too.
    file_system_object gone = object_for(dir + "/gone");
    ASSERT_EQ(gone.set_netware_attributes(0x20), 1);
    EXPECT_EQ(gone.load_target_attributes(), 0);
    EXPECT_EQ(gone.get_override_netware(), 1);
}

TEST_F(AttributesOnDisk, WriteAppliesTimesAndMode) {
    std::string p = make_file("f", "abc", 0600);
    file_system_object o = object_for(p);
    time_values t;
    t.last_access_time = 1111111;
    t.last_write_time = 2222222;
    o.set_time(t);
    ASSERT_EQ(o.set_unix_attributes(get_unix_attributes("rwx,rx,r")), 1);
    EXPECT_EQ(o.write_attributes(), 1);
    struct stat st = stat_of(p);
    // "rwx,rx,r" is 0700 + 050 + 04 = 0754; the mask 07777 takes the file type out of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0754u);
    EXPECT_EQ(st.st_atime, 1111111);
    EXPECT_EQ(st.st_mtime, 2222222);
    EXPECT_EQ(package.get_messages().count(), 0u);
}

TEST_F(AttributesOnDisk, WriteLeavesDirectoryTimesAlone) {
    const std::string d = dir + "/sub";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    set_times(d, 3333333, 4444444);
    file_system_object o = object_for(d);
    // If the directory's times were written, st_mtime would become 5 instead of staying at
    // 4444444.
    o.set_modification_time(5);
    ASSERT_EQ(o.set_unix_attributes(0x02A9C000), 1);
    EXPECT_EQ(o.write_attributes(), 1);
    struct stat st = stat_of(d);
    EXPECT_EQ(st.st_mtime, 4444444);
    // Only the times are left out for a directory; the mode still goes from 0700 to 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(AttributesOnDisk, WriteWithoutAModeTakesTheOneOnDisk) {
    std::string p = make_file("f", "abc", 0640);
    file_system_object o = object_for(p);
    // With both ids unset, the write has to take owner and group from the file, just as it does
    // the mode.
    o.set_user_id(-1);
    o.set_group_id(-1);
    EXPECT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(o.get_unix_attributes(), get_unix_attributes("rw,r,"));
    // A mode adopted by a write counts as explicit from then on, unlike one read by
    // load_attributes.
    EXPECT_EQ(o.get_override_unix(), 1);
    EXPECT_EQ(o.get_user_id(), static_cast<int>(stat_of(p).st_uid));
    EXPECT_EQ(o.get_group_id(), static_cast<int>(stat_of(p).st_gid));
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0640u);
}

TEST_F(AttributesOnDisk, WriteFailuresReturnZeroAndKeepTheIdsNotApplied) {
    std::string p = make_file("f", "abc", 0600);
    {
        file_system_object o = object_for(p);
        // This is the id the file already has, yet the injected error on lchown makes the whole
        // write fail.
        o.set_user_id(static_cast<int>(getuid()));
        fault_env faults;
        faults.fail_calls_of("lchown", EPERM);
        scoped_env use(&faults);
        o.set_owner_name("x");  // too short to be looked up
        ASSERT_EQ(o.set_unix_attributes(0x02A9C000), 1);
        EXPECT_EQ(o.write_attributes(), 0);
    }
    {
        file_system_object o = object_for(p);
        ASSERT_EQ(o.set_unix_attributes(0x02A9C000), 1);
        fault_env faults;
        faults.fail_calls_of("chmod", EPERM);
        scoped_env use(&faults);
        EXPECT_EQ(o.write_attributes(), 0);
    }
    // Still 0600 and not the 0755 of the mask, so the first block did not apply the mode either,
    // although only its lchown failed.
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
    {
        // No mode given and none readable.
        file_system_object o = object_for(p);
        fault_env faults;
        // With no mode set, the write depends on this stat; when it fails there is nothing to
        // adopt, and the flag stays 0.
        faults.fail_calls_of("stat", EIO);
        scoped_env use(&faults);
        EXPECT_EQ(o.write_attributes(), 0);
        EXPECT_EQ(o.get_override_unix(), 0);
    }
    // A failed write of this kind reports through its result alone, where a failed load also adds
    // a message.
    EXPECT_EQ(package.get_messages().count(), 0u);
}

// ---------------------------------------------------------------- owners

// A user and a group made for the test (only possible as root).
class OwnerResolution : public AttributesOnDisk {
  protected:
    // Runs once for the whole suite. Each early return leaves ready at false, which makes SetUp
    // skip the tests instead of failing them.
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        // The process id in the names keeps test runs that overlap on one host from using the same
        // accounts.
        const std::string tag = std::to_string(getpid());
        user = "fsdu" + tag;
        group_name = "fsdg" + tag;
        if (std::system(("groupadd " + group_name + " >/dev/null 2>&1").c_str()) != 0)
            return;
        // Set as soon as the group exists, so that the teardown removes it even when useradd fails
        // afterwards.
        group_made = true;
        // With -M and -N no home directory and no group named after the user are made.
        if (std::system(
                ("useradd -M -N -s /usr/sbin/nologin " + user + " >/dev/null 2>&1").c_str()) != 0)
            return;
        user_made = true;
        struct passwd* pw = getpwnam(user.c_str());
        struct group* gr = getgrnam(group_name.c_str());
        if (pw == nullptr || gr == nullptr)
            return;
        uid = static_cast<int>(pw->pw_uid);
        gid = static_cast<int>(gr->gr_gid);
        ready = true;
    }
    static void TearDownTestSuite() {
        if (user_made)
            (void)std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
        if (group_made)
            (void)std::system(("groupdel " + group_name + " >/dev/null 2>&1").c_str());
    }
    void SetUp() override {
        // GTEST_SKIP returns at once, so a skipped test creates neither a directory nor a file.
        if (geteuid() != 0)
            GTEST_SKIP() << "owner changes need root (cannot create test accounts)";
        if (!ready)
            GTEST_SKIP() << "useradd/groupadd could not create the test accounts";
        // Must come before make_file, which writes into the directory created here.
        AttributesOnDisk::SetUp();
        path = make_file("f", "abc", 0644);
    }

    // An id with no entry in the database.
    static int unknown_id(const std::function<bool(int)>& known) {
        // Ids in use from here upwards are stepped over until a lookup finds nothing.
        int id = 3999000;
        while (known(id))
            ++id;
        return id;
    }
    static int unknown_uid() {
        return unknown_id([](int id) { return getpwuid(static_cast<uid_t>(id)) != nullptr; });
    }
    static int unknown_gid() {
        return unknown_id([](int id) { return getgrgid(static_cast<gid_t>(id)) != nullptr; });
    }
    file_system_object prepared() {
        file_system_object o = object_for(path);
        // With a mode already set, write_attributes need not adopt the one on disk, and the tests
        // below vary only names and ids.
        EXPECT_EQ(o.set_unix_attributes(0x0029C000), 1);
        return o;
    }

    static inline std::string user, group_name;
    static inline bool user_made = false, group_made = false, ready = false;
    static inline int uid = -1, gid = -1;
    std::string path;
};

TEST_F(OwnerResolution, NamesAreLookedUp) {
    file_system_object o = prepared();
    o.set_owner_name(ustring(user));
    o.set_group_name(ustring(group_name));
    // A name that can be looked up wins over an id: the file must end up with the test user's uid
    // and not with 0.
    o.set_user_id(0);
    o.set_group_id(-1);
    ASSERT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(stat_of(path).st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(stat_of(path).st_gid, static_cast<gid_t>(gid));
    // The ids found through the names are stored back in the object, not just applied to the file.
    EXPECT_EQ(o.get_user_id(), uid);
    EXPECT_EQ(o.get_group_id(), gid);
    EXPECT_EQ(package.get_messages().count_of(303), 0);
}

TEST_F(OwnerResolution, AOneCharacterNameIsNotLookedUp) {
    file_system_object o = prepared();
    o.set_owner_name("r");
    o.set_group_name("g");
    o.set_user_id(uid);
    o.set_group_id(gid);
    ASSERT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(stat_of(path).st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(stat_of(path).st_gid, static_cast<gid_t>(gid));
    // A failed lookup adds message 303 even when the ids are usable, so a count of 0 shows that
    // these names were passed over.
    EXPECT_EQ(package.get_messages().count_of(303), 0);
}

TEST_F(OwnerResolution, UnknownNamesFallBackToTheIds) {
    file_system_object o = prepared();
    o.set_owner_name("fsd-no-such-user");
    o.set_group_name("fsd-no-such-group");
    o.set_user_id(uid);
    o.set_group_id(gid);
    ASSERT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(stat_of(path).st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(stat_of(path).st_gid, static_cast<gid_t>(gid));
    // Owner and group both failed to resolve by name, but they share one message.
    ASSERT_EQ(package.get_messages().count_of(303), 1);
    EXPECT_EQ(package.get_messages().entries().back().args.at(0), path);
}

TEST_F(OwnerResolution, UnknownNamesAndIdsFallBackToRootWithOneMessage) {
    // The file was created by root, so it is first handed to the test accounts; otherwise a
    // fallback to 0 would look the same as no change at all.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
    file_system_object o = prepared();
    o.set_owner_name("fsd-no-such-user");
    o.set_group_name("fsd-no-such-group");
    o.set_user_id(unknown_uid());
    o.set_group_id(unknown_gid());
    ASSERT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(stat_of(path).st_uid, 0u);
    EXPECT_EQ(stat_of(path).st_gid, 0u);
    EXPECT_EQ(o.get_user_id(), 0);
    EXPECT_EQ(o.get_group_id(), 0);
    EXPECT_EQ(package.get_messages().count_of(303), 1);
    EXPECT_EQ(package.get_messages().count(), 1u);
}

TEST_F(OwnerResolution, OnlyTheGroupFallingBackStillReports303) {
    file_system_object o = prepared();
    o.set_owner_name(ustring(user));
    o.set_group_name("fsd-no-such-group");
    // The user name resolves, so only the group runs through the whole chain of name, id and root.
    o.set_group_id(unknown_gid());
    ASSERT_EQ(o.write_attributes(), 1);
    EXPECT_EQ(stat_of(path).st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(stat_of(path).st_gid, 0u);
    EXPECT_EQ(package.get_messages().count_of(303), 1);
}

TEST_F(OwnerResolution, TheFallbackChainIsTraced) {
    trace::set_level(5);
    trace::set_capture(true);
    (void)trace::take_captured();
    file_system_object o = prepared();
    o.set_owner_name("fsd-no-such-user");
    // With the uid unknown as well, the owner passes through each step of the chain and leaves a
    // line for each. No group name is set, which accounts for the "Did not find UNIX_GROUP_NAME"
    // line.
    o.set_user_id(unknown_uid());
    const int rc = o.write_attributes();
    const std::string lines = trace::take_captured();
    // Capture and level are put back before the first ASSERT, since a failure there returns from
    // the test and would leave tracing on for the tests that follow. For the same reason the
    // result is kept in rc and checked later.
    trace::set_capture(false);
    trace::set_level(0);
    ASSERT_EQ(rc, 1);
    // Each text is searched for on its own, so their order is not tested. 2736128 in the last one
    // is the decimal form of 0x0029C000, the mask set by prepared().
    for (const char* text : {
             "write attributes for file '",
             "Checking for UNIX_OWNER_NAME",
             "Found UNIX_OWNER_NAME to be: fsd-no-such-user",
             "Determining uid from UNIX_OWNER_NAME",
             " [E] file_system_object::write_attributes: Can not Determine Unix ID from Unix User "
             "Name",
             "Trying to Determine Unix User Name form Unix ID ",
             "Can not Determine Unix User Name form Unix ID; defaulting to root ",
             "Determined used_id to be: 0",
             "Checking for UNIX_GROUP_NAME",
             "Did not find UNIX_GROUP_NAME",
             "Set File attributes to 2736128",
         }) {
        EXPECT_NE(lines.find(text), std::string::npos) << "missing: " << text << "\n" << lines;
    }
}

}  // namespace
