// The directory object itself: identity, copies with their file lists, the
// binary form, tree loading over real trees and the undo snapshot.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "directory/cm_directory.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/codec/vector.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"
#include "tests/support/field_expectations.h"
#include "tests/support/reference_record.h"
#include "tests/support/scratch_dir.h"

namespace {

using strings = std::vector<std::string>;

// The using-declarations in a struct make these inherited names public, so tests can name them.
// Both field_expect::equal calls below take record_fields() from here as the list of fields to
// compare.
struct directory_tables : cm_directory {
    using cm_directory::directory_fields;
    using file_system_object::record_fields;
};

using directory_probe = record_probe_of<cm_directory>;

// The destination and class of every listed object, in list order
// ("d:" for a directory, "f:" for a file), relative to `base`.
strings listing(const vector& tree, const std::string& base) {
    strings out;
    for (size_t i = 0; i < tree.count(); ++i) {
        // A pointer dynamic_cast gives null for an entry of another type. Such an entry gets a
        // marker in the result, so it shows up as a difference in the comparison instead of a null
        // dereference.
        const auto* o = dynamic_cast<const file_system_object*>(tree[i]);
        if (o == nullptr) {
            out.push_back("<not an object>");
            continue;
        }
        // The comparison includes the slash after the base. With base "/t/dst", the path
        // "/t/dst/d/e" becomes "d/e", while "/t/dst2/x" and "/t/dst" itself stay whole. An entry
        // with a wrong destination therefore stands out as a full path.
        std::string path = o->get_destination().to_mbcs();
        if (path.compare(0, base.size() + 1, base + "/") == 0)
            path = path.substr(base.size() + 1);
        const bool is_dir = dynamic_cast<const cm_directory*>(o) != nullptr;
        const bool is_file = dynamic_cast<const cm_file*>(o) != nullptr;
        out.push_back(std::string(is_dir ? "d:" : is_file ? "f:" : "?:") + path);
    }
    return out;
}

// Gives each test a scratch directory and a package of its own. Google Test builds a new fixture
// object per test, so the operation name or files that one test sets do not reach the next.
class cm_directory_test : public ::testing::Test {
  protected:
    cm_directory_test() {
        package.set_name("pkg");
        package.set_version("1.0");
    }
    // A directory object whose source is `src` and destination `dst` below
    // the scratch directory.
    std::unique_ptr<cm_directory> object(const std::string& src, const std::string& dst) {
        // The constructor takes the destination first and the source second, the reverse of this
        // helper's own parameters. Swapping them would still compile, since both are pathnames.
        auto d = std::make_unique<cm_directory>(pathname(dir / dst), pathname(dir / src));
        // The object refers to the fixture's package by address, so it must not be used after the
        // fixture is gone. The tests keep the returned pointer in a local variable, which ends
        // first.
        d->set_package(&package);
        return d;
    }
    scratch_dir dir;
    cm_package package;
};

TEST_F(cm_directory_test, identity_factory_and_defaults) {
    // Registration has to come before create. The registry is a singleton shared by the tests of
    // the program, so each test that needs the factory registers it and does not rely on another
    // test having run. Creation asks for the dotted class name, not the name given here.
    factory_registry::instance().register_factory("make_CmDirectory", make_CmDirectory);
    std::unique_ptr<codable> made(
        factory_registry::instance().create("com.varnok.dq.cmObjects.CmDirectory"));
    auto* d = dynamic_cast<cm_directory*>(made.get());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->codable_name(), "com.varnok.dq.cmObjects.CmDirectory");
    EXPECT_EQ(d->codable_version(), 1);
    EXPECT_TRUE(d->is_object_directory());
    EXPECT_FALSE(file_system_object().is_object_directory());
    EXPECT_EQ(d->get_translate(), 0);
    EXPECT_EQ(d->get_file_list().count(), 0u);
    // The record's defaults, as a plain record has them.
    field_expect::equal<file_system_object>(*d, file_system_object(),
                                            directory_tables::record_fields(),
                                            [](const auto&) { return true; });
    d->set_default_attributes();
    EXPECT_EQ(d->get_unix_attributes(), 0x02A9C000u);
    EXPECT_EQ(d->get_netware_attributes(), 0x2000u);
    EXPECT_EQ(d->get_fat_attributes(), 0u);
    EXPECT_EQ(d->get_ntfs_attributes(), 0u);
    // Filling in the defaults does not count as an explicit setting. In the snapshot test below,
    // calling set_unix_attributes on the definition leads to an override flag of 1.
    EXPECT_EQ(d->get_override_unix(), 0);

    d->set_source("/src/app");
    d->set_destination("/opt/app");
    d->set_service_path("/stage/SPx/opt/app");
    EXPECT_EQ(d->get_name(), ustring("directory /src/app /opt/app"));
    EXPECT_EQ(d->get_log(0), d->get_name());
    // The name depends on the operation under way. The service path was already set for the checks
    // above, yet the name showed the destination; once the package's operation is "prepare",
    // "/stage/SPx/opt/app" takes the place of "/opt/app".
    d->set_package(&package);
    package.set_operation_name("prepare");
    EXPECT_EQ(d->get_name(), ustring("directory /src/app /stage/SPx/opt/app"));
}

// Copies hold clones of the listed objects: destroying or changing either
// side leaves the other alone.  The service path stays behind.
TEST_F(cm_directory_test, copies_clone_the_file_list) {
    scratch_dir::make_dir(dir / "src");
    scratch_dir::make_dir(dir / "src/sub");
    scratch_dir::write(dir / "src/a.txt", "a");
    auto d = object("src", "dst");
    d->set_translate(1);
    d->set_service_path("/stage/x");
    d->set_remote(1);
    ASSERT_EQ(d->load_source_tree(), 1);
    // The two entries are a.txt and sub. The later index and count checks rely on this number.
    ASSERT_EQ(d->get_file_list().count(), 2u);

    // Copy construction, clone and assignment are three separate routes to a copy and must agree,
    // so one loop puts the same checks to all of them.
    cm_directory copied(*d);
    std::unique_ptr<cm_directory> cloned(d->clone());
    cm_directory assigned;
    // Giving the target a service path beforehand makes the check stricter: assignment has to
    // clear the old value, not merely leave out the source's.
    assigned.set_service_path("/elsewhere");
    assigned = *d;
    for (const cm_directory* c : {&copied, cloned.get(), &assigned}) {
        EXPECT_EQ(c->get_translate(), 1);
        EXPECT_TRUE(c->get_service_path().is_empty());
        EXPECT_EQ(c->get_remote(), 1);
        EXPECT_EQ(c->get_package(), &package);
        ASSERT_EQ(listing(c->get_file_list(), dir / "dst"),
                  listing(d->get_file_list(), dir / "dst"));
        // Equal listings with different addresses are what tells clones from shared pointers. The
        // listing check before it is an ASSERT, so index 0 is known to exist on both sides.
        EXPECT_NE(c->get_file_list()[0], d->get_file_list()[0]);
    }
    // Releasing the original's tree shows that the copy has a list of its own: the original drops
    // to 0 entries and the copy still counts 2. From here on the copy serves as the source,
    // because the original has nothing left to copy.
    d->release_tree();
    EXPECT_EQ(d->get_file_list().count(), 0u);
    EXPECT_EQ(copied.get_file_list().count(), 2u);

    // copy_from takes the list and the flag only.
    cm_directory other(pathname("/other"), pathname("/other-src"));
    other.copy_from(copied);
    EXPECT_EQ(other.get_destination(), pathname("/other"));
    EXPECT_EQ(other.get_remote(), 0);
    EXPECT_EQ(other.get_translate(), 1);
    EXPECT_EQ(other.get_file_list().count(), 2u);

    // Built from a record: the record as copy_from copies it, nothing else.
    const file_system_object& record = copied;
    // The reference to the base class picks the constructor that takes a record. Passing the
    // directory itself would pick the copy constructor and bring the file list and the translate
    // flag along.
    cm_directory from_record(record);
    cm_directory with_paths(record, pathname("/p/d"), pathname("/p/s"));
    for (const cm_directory* c : {&from_record, &with_paths}) {
        EXPECT_EQ(c->get_translate(), 0);
        EXPECT_EQ(c->get_file_list().count(), 0u);
        EXPECT_EQ(c->get_remote(), 1);
    }
    EXPECT_EQ(from_record.get_destination(), copied.get_destination());
    EXPECT_EQ(with_paths.get_destination(), pathname("/p/d"));
    EXPECT_EQ(with_paths.get_source(), pathname("/p/s"));

    // get_tree hands out clones the caller owns.
    {
        // The inner scope ends the life of this vector before the directory's own list is counted
        // again.
        vector out;
        copied.get_tree(out);
        ASSERT_EQ(out.count(), 2u);
        EXPECT_NE(out[0], copied.get_file_list()[0]);
    }
    EXPECT_EQ(copied.get_file_list().count(), 2u);
}

TEST_F(cm_directory_test, binary_form_round_trip) {
    directory_probe d;
    set_every_record_field(d);
    cm_command container;
    // The container is set so that the null check after decoding means something: it is a link to
    // another object at run time and is not part of the binary form.
    d.set_container(&container);
    d.set_translate(1);
    scratch_dir::make_dir(dir / "t");
    scratch_dir::write(dir / "t/a", "a");
    // This must follow set_every_record_field, which fills the record with test values. The load
    // below needs a source that exists on disk.
    d.set_source(pathname(dir / "t"));
    ASSERT_EQ(d.load_source_tree(), 1);
    ASSERT_EQ(d.get_file_list().count(), 1u);

    factory_registry::instance().register_factory("make_CmDirectory", make_CmDirectory);
    std::string error;
    std::unique_ptr<codable> decoded = decoder::decode(encoder::encode(d), &error);
    ASSERT_NE(decoded, nullptr) << error;
    auto* back = dynamic_cast<cm_directory*>(decoded.get());
    ASSERT_NE(back, nullptr);
    // The predicate limits the comparison to the fields that the form stores, whereas the defaults
    // test accepts every field. The file list is left out of the form too: one entry goes in and
    // none comes back.
    field_expect::equal<file_system_object>(*back, d, directory_tables::record_fields(),
                                            field_expect::stored);
    EXPECT_EQ(back->get_translate(), 1);
    EXPECT_EQ(back->get_file_list().count(), 0u);
    EXPECT_EQ(back->get_container(), nullptr);

    // A form without field 501 leaves the flag as it was.
    file_system_object plain;
    plain.set_destination("/x");
    encoder e;
    plain.encode_object(e);
    const std::string fields = e.data();
    decoder reader(fields);
    cm_directory keeps;
    // The default is 0, so the flag starts at 1. Otherwise a decode that reset it could not be
    // told from one that left it alone.
    keeps.set_translate(1);
    ASSERT_EQ(keeps.decode_object(reader, 1), &keeps);
    EXPECT_EQ(keeps.get_translate(), 1);
    EXPECT_EQ(keeps.get_destination(), pathname("/x"));
}

// ---------------------------------------------------------------- tree loading

class tree_loading : public cm_directory_test {
  protected:
    // The base fixture is constructed first, so the scratch directory is ready here. The tree has
    // both extensions at two levels and a directory within a directory, which lets pattern,
    // descent and order each change the result. Each file holds one byte, which the size check
    // further down relies on.
    tree_loading() {
        scratch_dir::make_dir(dir / "src");
        scratch_dir::write(dir / "src/a.txt", "a");
        scratch_dir::write(dir / "src/b.log", "b");
        scratch_dir::make_dir(dir / "src/d");
        scratch_dir::write(dir / "src/d/x.txt", "x");
        scratch_dir::write(dir / "src/d/y.log", "y");
        scratch_dir::make_dir(dir / "src/d/e");
        scratch_dir::write(dir / "src/d/e/f.txt", "f");
    }
    strings load(int descend, const std::string& pattern, int directories_last) {
        auto d = object("src", "dst");
        // A new object per call keeps one row's entries out of the next, since load_tree adds to
        // the list. The descend flag is the first integer here but the second in load_source_tree.
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(d->load_tree(*d, d->get_source(), descend, 0, ustring(pattern), directories_last),
                  1);
        return listing(d->get_file_list(), dir / "dst");
    }
};

TEST_F(tree_loading, orders_patterns_and_descent) {
    struct row {
        int descend;
        const char* pattern;
        int directories_last;
        strings expected;
    };
    // Entries are placed by name within their directory, and a directory's contents stay next to
    // it. In d, "e" sorts before "x.txt", so with directories last the order is d/e/f.txt, d/e,
    // d/x.txt, d/y.log and then d.
    const row rows[] = {
        // Without descent the pattern selects files; directories are skipped.
        {0, "*.txt", 0, {"f:a.txt"}},
        {0, "*", 0, {"f:a.txt", "f:b.log"}},
        // With it every directory is entered, whatever its name.
        {1, "*.txt", 0, {"f:a.txt", "d:d", "d:d/e", "f:d/e/f.txt", "f:d/x.txt"}},
        // Pre-order: each directory before its contents; post-order after.
        {1,
         "*",
         0,
         {"f:a.txt", "f:b.log", "d:d", "d:d/e", "f:d/e/f.txt", "f:d/x.txt", "f:d/y.log"}},
        {1,
         "*",
         1,
         {"f:a.txt", "f:b.log", "f:d/e/f.txt", "d:d/e", "f:d/x.txt", "f:d/y.log", "d:d"}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(load(r.descend, r.pattern, r.directories_last), r.expected)
            << "descend " << r.descend << " pattern " << r.pattern << " last "
            << r.directories_last;
    }
}

// Every entry takes the prototype's record; its paths are the prototype's
// destination and source followed by the entry's name, whatever was scanned.
TEST_F(tree_loading, entries_inherit_the_prototype_and_take_its_paths) {
    auto d = object("src", "dst");
    d->set_remote(1);
    d->set_temporary(1);
    d->set_descend_dirs(1);
    d->set_unix_attributes(file::mode_to_mask(0750));
    d->set_translate(1);
    d->set_owner_name("someone");
    // The destination gets a name that the source lacks, so the listing shows which of the two
    // trees was scanned.
    scratch_dir::make_dir(dir / "dst");
    scratch_dir::write(dir / "dst/only-here", "z");
    ASSERT_EQ(d->load_target_tree(), 1);
    ASSERT_EQ(listing(d->get_file_list(), dir / "dst"), strings{"f:only-here"});
    const auto* f = dynamic_cast<const cm_file*>(d->get_file_list()[0]);
    ASSERT_NE(f, nullptr);
    // No such file exists below src. The path is made by joining names and is not looked up on
    // disk.
    EXPECT_EQ(f->get_source(), pathname(dir / "src/only-here"));
    EXPECT_EQ(f->get_remote(), 1);
    EXPECT_EQ(f->get_temporary(), 1);
    EXPECT_EQ(f->get_descend_dirs(), 1);
    EXPECT_EQ(f->get_unix_attributes(), file::mode_to_mask(0750));
    EXPECT_EQ(f->get_owner_name(), ustring("someone"));
    EXPECT_EQ(f->get_package(), &package);
    // The prototype has translate set to 1, but the flag belongs to the directory class and not to
    // the shared record, so entries start at 0.
    EXPECT_EQ(f->get_translate(), 0);

    ASSERT_EQ(d->load_source_tree(), 1);
    // The list was emptied before this load, so a.txt and b.log take indexes 0 and 1 and the
    // directory d is at 2.
    const auto* sub = dynamic_cast<const cm_directory*>(d->get_file_list()[2]);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->get_destination(), pathname(dir / "dst/d"));
    EXPECT_EQ(sub->get_source(), pathname(dir / "src/d"));
    EXPECT_EQ(sub->get_translate(), 0);
    EXPECT_EQ(sub->get_remote(), 1);
}

TEST_F(tree_loading, a_link_to_a_directory_is_a_file_and_is_not_entered) {
    scratch_dir::make_link(dir / "src/d", dir / "src/link");
    // The target is not created, yet the link is still listed as a file. Had the other link been
    // followed, the contents of d would appear a second time below "link".
    scratch_dir::make_link(dir / "nowhere", dir / "src/dangling");
    auto d = object("src", "dst");
    ASSERT_EQ(d->load_tree(*d, d->get_source(), 1, 0, ustring("*"), 0), 1);
    EXPECT_EQ(listing(d->get_file_list(), dir / "dst"),
              (strings{"f:a.txt", "f:b.log", "d:d", "d:d/e", "f:d/e/f.txt", "f:d/x.txt",
                       "f:d/y.log", "f:dangling", "f:link"}));
}

TEST_F(tree_loading, empty_missing_and_attributes) {
    scratch_dir::make_dir(dir / "empty");
    auto d = object("empty", "dst");
    scratch_dir::write(dir / "x", "x");
    // The scanned directory is passed separately from the object's own source, which is the empty
    // one. This puts f.txt in the list, so the next two loads have something they could wrongly
    // discard.
    ASSERT_EQ(d->load_tree(*d, pathname(dir / "src/d/e"), 0, 0, ustring("*"), 0), 1);
    ASSERT_EQ(d->get_file_list().count(), 1u);
    // Nothing to add: the list keeps what it had.
    EXPECT_EQ(d->load_tree(*d, pathname(dir / "empty"), 1, 0, ustring("*"), 0), 1);
    EXPECT_EQ(d->get_file_list().count(), 1u);
    // A missing directory returns 0, while an empty one returns 1. In both cases the entries
    // already listed stay.
    EXPECT_EQ(d->load_tree(*d, pathname(dir / "missing"), 1, 0, ustring("*"), 0), 0);
    EXPECT_EQ(d->get_file_list().count(), 1u);
    // load_source_tree empties the list first.
    EXPECT_EQ(d->load_source_tree(), 1);
    EXPECT_EQ(d->get_file_list().count(), 0u);

    // Attributes first, descend second: attributes, no descent.
    ::chmod((dir / "src/a.txt").c_str(), 0604);
    auto s = object("src", "dst");
    ASSERT_EQ(s->load_source_tree(1, 0, ustring("*"), 0), 1);
    ASSERT_EQ(listing(s->get_file_list(), dir / "dst"), (strings{"f:a.txt", "f:b.log"}));
    const auto* a = dynamic_cast<const file_system_object*>(s->get_file_list()[0]);
    // 0604 is an unusual mode for a new file, so a match shows that the attributes were read from
    // disk.
    EXPECT_EQ(a->get_unix_attributes(), file::mode_to_mask(0604));
    EXPECT_EQ(a->get_file_size(), 1);
}

// Names are bytes: blanks, quotes and bytes that are not UTF-8 come through.
TEST_F(tree_loading, names_that_are_not_plain_text_survive) {
    // The hyphen ends the hex escape before "raw". The last name is valid UTF-8 beyond ASCII,
    // while the one before it is not valid UTF-8 at all.
    const std::vector<std::string> names = {"with blank", "quote\"d 'x'",
                                            std::string("\xff\xfe-raw"), "caf\xc3\xa9"};
    scratch_dir::make_dir(dir / "odd");
    for (const std::string& n : names)
        scratch_dir::write(dir / "odd/" + n, n);
    auto d = object("odd", "dst");
    ASSERT_EQ(d->load_source_tree(), 1);
    ASSERT_EQ(d->get_file_list().count(), names.size());
    strings sources;
    for (size_t i = 0; i < d->get_file_list().count(); ++i) {
        const auto* o = dynamic_cast<const file_system_object*>(d->get_file_list()[i]);
        // Each file was written with its own name as content. Reading it through the listed path
        // therefore proves that the path still opens the right file, not just that the name looks
        // the same.
        EXPECT_EQ(scratch_dir::read(o->get_source().to_mbcs()),
                  o->get_source().get_file().to_mbcs());
        sources.push_back(o->get_source().get_file().to_mbcs());
    }
    strings expected = names;
    // std::string compares bytes as unsigned values, so the name starting with 0xff sorts last,
    // after "with blank". The loader has to give the same byte order, whatever the locale.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
}

// ---------------------------------------------------------------- snapshot

TEST_F(cm_directory_test, snapshot_describes_the_destination) {
    // A mode given at creation is subject to the umask, so the chmod that follows sets exactly
    // 0750.
    scratch_dir::make_dir(dir / "dst", 0750);
    ::chmod((dir / "dst").c_str(), 0750);
    auto d = object("remote-src", "dst");
    d->set_remote(1);
    d->set_translate(1);
    d->set_service_path("/stage/x");
    // This differs from the 0750 on disk, so the snapshot's value reveals whether it came from the
    // definition or from the directory.
    d->set_unix_attributes(file::mode_to_mask(0700));

    std::unique_ptr<cm_object> first(d->get_object());
    auto* s1 = dynamic_cast<cm_directory*>(first.get());
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1->get_remote(), 0);
    // The snapshot describes what is installed now, so its source is the destination and it is no
    // longer remote, although the definition is.
    EXPECT_EQ(s1->get_source(), d->get_destination());
    EXPECT_TRUE(s1->get_service_path().is_empty());
    EXPECT_EQ(s1->get_translate(), 1);
    EXPECT_EQ(s1->get_unix_attributes(), file::mode_to_mask(0750));
    // Set explicitly in the definition, and still so in the snapshot.
    EXPECT_EQ(s1->get_override_unix(), 1);

    ::chmod((dir / "dst").c_str(), 0711);
    // The mode on disk has changed between the two calls, and the second snapshot reports 0711.
    // Each call reads the directory afresh.
    std::unique_ptr<cm_object> second(d->get_object());
    auto* s2 = dynamic_cast<cm_directory*>(second.get());
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->get_unix_attributes(), file::mode_to_mask(0711));
    // The object itself is as it was.
    EXPECT_EQ(d->get_unix_attributes(), file::mode_to_mask(0700));
    EXPECT_EQ(d->get_remote(), 1);
    EXPECT_EQ(d->get_source(), pathname(dir / "remote-src"));

    // Nothing to read: the definition's values stay.
    auto missing = object("s", "not-there");
    missing->set_unix_attributes(file::mode_to_mask(0700));
    std::unique_ptr<cm_object> none(missing->get_object());
    EXPECT_EQ(dynamic_cast<cm_directory*>(none.get())->get_unix_attributes(),
              file::mode_to_mask(0700));
}

}  // namespace
