// Delta packages on the build side: which files may be deltas and
// signatures, the inventory records, and delta_save writing an entry that
// the installation rebuilds into the new file.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "engine/archive/crc.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/files/file.h"
#include "engine/inventory/kmv_inv_data.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_package.h"
#include "file/cm_file.h"
#include "tests/delta_pairs.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"

namespace {

// Checks how a cm_file decides whether it may be stored as a delta and what it adds to the
// inventory, then runs delta_save and installs the result. The first three tests work on bare
// cm_file objects. The others share a fixture in which a base package's object and a version
// object have the same destination: build writes delta.fsp, and install reads that archive back
// and adds the file at the destination. The source files must therefore exist before
// version_object is called, and build must run before install.
constexpr uint32_t owner_execute = 0x10000;

TEST(DeltaPackage, WhichFilesMayBeDeltas) {
    struct row {
        const char* destination;
        yes_no_default setting;
        uint32_t mask;
        int remote, temporary, substitute, translate;
        int expected;
    };
    // With the default setting the answer depends on destination, name and mode: lib.dll with mask
    // 0 gives 1 under /opt/app but 0 under $(WINDIR), and run.txt gives 1 through an execute bit
    // alone. Remote, temporary or substitute turns an executable tool back to 0. YND_YES lets
    // plain notes.txt through, yet translate still overrides it.
    const row rows[] = {
        {"$(system_dir)/lib.dll", YND_DEFAULT, 0, 0, 0, 0, 0, 0},
        {"$(WINDIR)/x/lib.dll", YND_DEFAULT, 0, 0, 0, 0, 0, 0},
        {"/opt/app/lib.dll", YND_DEFAULT, 0, 0, 0, 0, 0, 1},
        {"/opt/app/notes.txt", YND_DEFAULT, 0x4000, 0, 0, 0, 0, 0},
        {"/opt/app/run.txt", YND_DEFAULT, owner_execute, 0, 0, 0, 0, 1},
        {"/opt/app/run.txt", YND_DEFAULT, 0x200000, 0, 0, 0, 0, 1},  // group execute
        {"/opt/app/tool", YND_DEFAULT, owner_execute, 1, 0, 0, 0, 0},
        {"/opt/app/tool", YND_DEFAULT, owner_execute, 0, 1, 0, 0, 0},
        {"/opt/app/tool", YND_DEFAULT, owner_execute, 0, 0, 1, 0, 0},
        {"/opt/app/notes.txt", YND_YES, 0, 0, 0, 0, 0, 1},
        {"/opt/app/lib.dll", YND_NO, 0, 0, 0, 0, 0, 0},
        // Translation would change the delta's bytes on the way in.
        {"/opt/app/notes.txt", YND_YES, 0, 0, 0, 0, 1, 0},
    };
    for (const row& r : rows) {
        cm_file f;
        f.set_destination(pathname(r.destination));
        f.set_delta_compressible(r.setting);
        f.set_unix_attributes(r.mask);
        f.set_remote(r.remote);
        f.set_temporary(r.temporary);
        f.set_substitute_variables(r.substitute);
        f.set_translate(r.translate);
        EXPECT_EQ(f.is_delta_compressible(), r.expected) << r.destination << " " << r.setting;
    }
}

// A row can end in three ways: a record marked '0' or '1', an entry in the skipped list, or
// neither, as for YND_NO. Only an explicit YND_YES that cannot be honoured is skipped; the same
// kind of $(WINDIR) destination with YND_DEFAULT gets an ordinary '0' record. An empty file
// (c.bin, size 0) is still recorded.
TEST(DeltaPackage, SignatureFilesFeedTheInventory) {
    struct row {
        const char* destination;
        yes_no_default signature;
        int temporary;
        long size;
        const char* recorded;  // the record's mark, null when none
        bool skipped;
    };
    const row rows[] = {
        {"/opt/app/a.bin", YND_DEFAULT, 0, 10, "0", false},
        {"/opt/app/b.bin", YND_NO, 0, 10, nullptr, false},
        {"/opt/app/c.bin", YND_YES, 0, 0, "1", false},
        {"$(WINDIR)/d.bin", YND_YES, 0, 10, nullptr, true},
        {"/opt/app/e.bin", YND_YES, 1, 10, nullptr, true},
        {"$(WINDIR)/f.bin", YND_DEFAULT, 0, 10, "0", false},
    };
    for (const row& r : rows) {
        // A new package and collector for each row keep the counts below at 0 or 1 and stop a
        // warning carrying over from the row before.
        cm_package package;
        kmv_inv_data inventory;
        package.set_inventory(&inventory);
        cm_file f;
        f.set_package(&package);
        f.set_destination(pathname(r.destination));
        f.set_is_signature(r.signature);
        f.set_temporary(r.temporary);
        f.set_inventory_description(ustring("the app"));
        f.set_inventory_version(ustring("2.0"));
        // Called after all the setters, because the outcome depends on the destination, the
        // signature setting and the temporary flag.
        f.handle_signature(r.size);
        if (r.recorded == nullptr) {
            EXPECT_TRUE(inventory.records().empty()) << r.destination;
        } else {
            // Fatal on purpose: the next line dereferences the first record, which must exist.
            ASSERT_EQ(inventory.records().size(), 1u) << r.destination;
            const file_data& d = *inventory.records()[0];
            EXPECT_EQ(d.get_signature(), r.recorded[0]) << r.destination;
            EXPECT_EQ(d.get_size(), r.size);
            EXPECT_EQ(d.get_name().to_mbcs(), pathname(r.destination).get_file().to_mbcs());
            EXPECT_EQ(d.get_description().to_mbcs(), "the app");
        }
        EXPECT_EQ(inventory.skipped().size(), r.skipped ? 1u : 0u) << r.destination;
        EXPECT_EQ(package.get_signature_warning(), 0);
    }
    // A signature file without a collector warns and records nothing.
    cm_package package;
    cm_file f;
    f.set_package(&package);
    f.set_destination(pathname("/opt/app/sig"));
    f.set_is_signature(YND_YES);
    f.handle_signature(5);
    EXPECT_EQ(package.get_signature_warning(), 1);
}

TEST(DeltaPackage, TheSizeOfANegativeCallComesFromTheSourceAndJsonLinesAreWritten) {
    install_sandbox box;
    write_file(box.path("src/tool"), "12345678");
    cm_package package;
    kmv_inv_data inventory;
    package.set_inventory(&inventory);
    cm_file f;
    f.set_package(&package);
    f.set_source(box.path("src/tool"));
    // The name differs from the source's, so the output shows that the record is named after the
    // destination. Its quote must come out escaped in the JSON.
    f.set_destination(pathname("/opt/app/to\"ol"));
    f.set_is_signature(YND_YES);
    // With a negative size the length is taken from the source file, so the eight bytes written
    // above give "size":8.
    f.handle_signature(-1);
    // Skipped signatures are written after the records, each as an object of its own that holds
    // the whole destination, not just the file name.
    inventory.add_skipped(ustring("$(WINDIR)/x"));
    std::ostringstream out;
    inventory.write_json_lines(out);
    EXPECT_EQ(out.str(),
              "{\"name\":\"to\\\"ol\",\"size\":8,\"signature\":true,\"description\":\"\","
              "\"version\":\"\"}\n{\"skipped_signature\":\"$(WINDIR)/x\"}\n");
}

// A delta package of one file built against a base package, and its
// installation over the base version.
class delta_save_test : public ::testing::Test {
  protected:
    delta_save_test() {
        base.set_name("app");
        base.set_version("1.0");
        package.set_name("app");
        package.set_version("2.0");
        package.set_is_delta(1);
        package.set_base_package(&base);
    }

    // The base package's object for `destination`, with its source.
    void base_object(const pathname& destination, const pathname& source) {
        auto* old = new cm_file(destination, source);
        base.add_command(std::make_unique<cm_add_object>(old));
    }

    // The size is read from the source here, so the source must already be written; an empty one
    // gives 0. The mask 0x0029C000 contains owner_execute (0x10000), which makes the file eligible
    // even without a telling extension. A test that wants another mode sets it afterwards.
    std::unique_ptr<cm_file> version_object(const pathname& destination, const pathname& source) {
        auto f = std::make_unique<cm_file>(destination, source);
        f->set_package(&package);
        f->set_unix_attributes(0x0029C000);  // executable: a delta by default
        f->set_file_size(static_cast<int32_t>(file(source).get_size()));
        return f;
    }

    // delta_save into a new archive; RC of the call.
    int build(cm_file& f, pathname* base_in = nullptr) {
        file_output_channel out(box.path("delta.fsp"), 0);
        int rc = 0;
        {
            // The zip channel writes through `out`, so it is closed and destroyed before `out` is
            // closed. The result of delta_save is kept in rc and not checked here, so that both
            // channels are closed after a failure too.
            zipping_channel zip(&out);
            rc = f.delta_save(base_in, nullptr, &zip);
            zip.close();
        }
        out.close();
        // Runs after delta_save, so the tests can read from get_base_crc whether a delta was made:
        // the old file's CRC for a delta, 0 for a file stored whole.
        f.set_base_crc_value();
        return rc;
    }

    // Installs the built archive's entry with a copy of `f` at `dest`.
    int install(const cm_file& f) {
        cm_package target;
        // The archive is read into memory first, so one built archive can be installed several
        // times. The stream must be set before the reader starts.
        target.set_raw_stream(std::make_unique<fault_stream>(read_file(box.path("delta.fsp"))));
        start_reader(target);
        // The copy carries over whatever the test set on `f`, such as the base CRC and
        // compute_crc, and is then moved from the building package to the one being read.
        cm_file copy(f);
        copy.set_package(&target);
        return copy.add(PHASE_EXECUTE);
    }

    install_sandbox box;
    // `package` is given the address of `base`; declared in this order, `base` is destroyed last.
    cm_package base, package;
};

// The pair has a base of 300,000 bytes and a version of 305,000 (5,000 inserted), so the archive
// must stay below 76,250 bytes. With no base archive passed to build, the old bytes come from the
// base object's source file.
TEST_F(delta_save_test, a_delta_entry_rebuilds_the_new_file_over_the_old_one) {
    const delta_pair p = delta_pairs()[3];
    write_file(box.path("v1/app/tool"), p.base);
    write_file(box.path("v2/app/tool"), p.version);
    const pathname dest = box.path("target/tool");
    base_object(dest, box.path("v1/app/tool"));
    auto f = version_object(dest, box.path("v2/app/tool"));
    ASSERT_EQ(build(*f), RC_OK);
    EXPECT_EQ(f->get_base_crc(), crc32_update(crc32_initial, p.base.data(), p.base.size()));
    EXPECT_EQ(f->get_crc(), crc32_update(crc32_initial, p.version.data(), p.version.size()));
    EXPECT_LT(file(box.path("delta.fsp")).get_size(), static_cast<long long>(p.version.size() / 4));
    EXPECT_TRUE(box.work_files().empty());
    // The delta can only be applied over the old file, so this must be at the destination before
    // the install.
    write_file(dest, p.base);
    f->set_compute_crc(1);
    ASSERT_EQ(install(*f), RC_OK);
    EXPECT_TRUE(read_file(dest) == p.version);
    // Over anything else: refused before the file changes.
    write_file(dest, "another file");
    // The same archive is installed a second time; only the file at the destination has changed,
    // so the refusal comes from that.
    EXPECT_EQ(install(*f), RC_FAILED);
    EXPECT_EQ(read_file(dest), "another file");
}

// Covers a base read out of an archive and a version of no bytes: the install has to turn a
// 50,000-byte file into an empty one and still return RC_OK.
TEST_F(delta_save_test, from_a_built_base_package_and_with_an_empty_version) {
    const std::string old = random_bytes(50000, 3);
    write_file(box.path("v1/app/tool"), old);
    write_file(box.path("v2/app/tool"), "");
    // The base package holds the old file under its source path.
    pathname base_archive = box.path("base.fsp");
    {
        file_output_channel out(base_archive, 0);
        zipping_channel zip(&out);
        ASSERT_EQ(zip.add(box.path("v1/app/tool"), 1), 1);
        zip.close();
        out.close();
    }
    // With the source gone, delta_save can succeed only by taking the old bytes from base_archive.
    file(box.path("v1/app/tool")).remove(0);  // read from the package only
    const pathname dest = box.path("target/tool");
    base_object(dest, box.path("v1/app/tool"));
    auto f = version_object(dest, box.path("v2/app/tool"));
    ASSERT_EQ(build(*f, &base_archive), RC_OK);
    EXPECT_TRUE(box.work_files().empty());
    // The CRC comes from the file system here (the base is not marked built).
    f->set_base_crc(crc32_update(crc32_initial, old.data(), old.size()));
    write_file(dest, old);
    ASSERT_EQ(install(*f), RC_OK);
    EXPECT_EQ(read_file(dest), "");
}

// Nothing is written at either destination before the install, so an entry that needed an old file
// would have no base there. A base CRC of 0, both before and after the build, marks the entry as
// whole.
TEST_F(delta_save_test, files_that_are_no_deltas_are_stored_whole) {
    write_file(box.path("v1/app/notes.txt"), "old notes");
    write_file(box.path("v2/app/notes.txt"), "new notes");
    write_file(box.path("same/tool"), "the same file");
    const pathname notes = box.path("target/notes.txt"), tool = box.path("target/tool");
    base_object(notes, box.path("v1/app/notes.txt"));
    base_object(tool, box.path("same/tool"));
    struct row {
        pathname destination, source;
        uint32_t mask;
        const char* content;
        int do_not_delta;
    };
    // The two rows are excluded for different reasons. The notes are not eligible by mode, and
    // do_not_delta stays 0. The tool is executable and would be a delta, but its base object names
    // the same source, and delta_save sets do_not_delta to 1.
    const row rows[] = {
        {notes, box.path("v2/app/notes.txt"), 0x4000, "new notes", 0},  // not executable
        {tool, box.path("same/tool"), 0x0029C000, "the same file", 1},  // same source
    };
    for (const row& r : rows) {
        auto f = version_object(r.destination, r.source);
        f->set_unix_attributes(r.mask);
        // The package entry may be written before the data.
        f->set_base_crc_value();
        EXPECT_EQ(f->get_base_crc(), 0u) << r.content;
        // Both rows build to the same archive path, so each one has to be installed before the
        // next is built.
        ASSERT_EQ(build(*f), RC_OK);
        EXPECT_EQ(f->get_base_crc(), 0u) << r.content;
        EXPECT_EQ(f->get_do_not_delta(), r.do_not_delta);
        ASSERT_EQ(install(*f), RC_OK) << r.content;
        EXPECT_EQ(read_file(r.destination), r.content);
    }
}

}  // namespace
