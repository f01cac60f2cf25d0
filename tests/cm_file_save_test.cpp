// Building packages with file objects: load, save to an archive, the copy of
// an entry from a package built earlier, and the temporary files they use.
// Archives are written to real files and checked by our reader, by Python's
// zipfile and by unzip -t.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/phases.h"
#include "file/cm_file.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/install_fixture.h"

namespace {

// zlib's crc32 with a null buffer returns the starting value, 0, and the second call runs over the
// data from there, so an empty string gives 0. The tests compare this value with get_crc, so the
// expected number does not come from the code under test. The length passes through zlib's
// unsigned int, which is ample for the data used here.
uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size())));
}

// A package archive being written to a file.
class archive_file {
  public:
    // The writer gets a bare pointer to the sink, and members are built in the order of their
    // declaration, so _sink has to stay declared before _writer. On destruction the order
    // reverses: the writer goes first, while its sink still exists.
    explicit archive_file(const pathname& path)
        : _path(path),
          _sink(std::make_unique<file_output_channel>(path, 0)),
          _writer(std::make_unique<zipping_channel>(_sink.get())) {}
    zipping_channel* writer() { return _writer.get(); }
    // Writes an entry that is no object's (the package's own first entry).
    void put_head(const std::string& data) {
        zip_entry head{ustring("package.head")};
        head.set_method(8);
        // A fixed time keeps this entry the same in every archive that gets the same data. The
        // rebuild test compares old.zip and new.zip byte for byte, and a clock value here could
        // make them differ.
        head.set_dos_time(0x5a210000);
        // A failed ASSERT returns from put_head only; the calling test is marked as failed but
        // goes on. ASSERT also needs a function returning void, which is why finish below uses
        // EXPECT.
        ASSERT_TRUE(_writer->put_next_entry(head));
        _writer->write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                       static_cast<int>(data.size()));
        ASSERT_TRUE(_writer->close_entry());
    }
    // Central directory, then the file is closed; the archive's bytes.
    std::string finish() {
        // The order matters: closing the writer still sends bytes through the sink, so the error
        // is asked for after that, and the file is read back only once the sink is closed too.
        // Reading _path earlier could give an archive without its end.
        _writer->close();
        EXPECT_EQ(_writer->get_error(), 0);
        _sink->close();
        return read_file(_path);
    }

  private:
    pathname _path;
    std::unique_ptr<file_output_channel> _sink;
    std::unique_ptr<zipping_channel> _writer;
};

// Python's zipfile and unzip both accept the archive and find these names.
void expect_standard_tools_accept(const pathname& archive, const std::string& names) {
    std::string listed;
    // testzip reads every entry and returns None when no bad one is found, so the assert covers
    // the data as well as the directory. The archive's path goes into the command without quotes
    // and must therefore hold no blanks; entry names may, since they appear only in the output.
    EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None; print(\",\".join(z.namelist()))' " +
                              archive.to_mbcs(),
                          &listed),
              0)
        << listed;
    // The script joins the names with bare commas and print adds the newline, so callers pass the
    // names in archive order, with no blank after a comma.
    EXPECT_EQ(listed, names + "\n");
    std::string tested;
    EXPECT_EQ(run_command("unzip -t " + archive.to_mbcs(), &tested), 0) << tested;
}

// Fixture for loading and saving file objects. Each object made here keeps a pointer to the
// fixture's package, where its messages collect, so objects must not outlive the test. Messages
// stay until they are cleared, which matters to tests that count them or look at the first one.
class cm_file_save : public ::testing::Test {
  protected:
    install_sandbox box;
    cm_package package;

    // A file object for `source` (a path in the sandbox), attached to the
    // package.
    std::unique_ptr<cm_file> object(const pathname& source, int method) {
        // Only the last part of the source path goes into the destination. No test in this fixture
        // runs an install phase, so /dest serves as a mere name and nothing is written there.
        auto f = std::make_unique<cm_file>(pathname("/dest").join(source.get_file()), source);
        f->set_compression_method(static_cast<int16_t>(method));
        f->set_package(&package);
        return f;
    }
    // The entry name expected from save: the whole source path made relative, not just the file
    // name. Sources with the same last part in different directories thus keep different names.
    std::string name_of(const pathname& path) { return path.make_relative().to_mbcs(); }
    bool logged(int number) { return package.get_messages().contains(number); }
};

TEST_F(cm_file_save, entries_are_stored_or_deflated_by_method_and_carry_their_crc) {
    const std::string text = sample_data(100000, true);
    const std::string noise = random_bytes(50000, 3);
    write_file(box.path("src/text.txt"), text);
    write_file(box.path("src/noise.bin"), noise);
    write_file(box.path("src/empty"), "");
    write_file(box.path("src/odd method"), "method 5 is stored\n");
    struct case_ {
        const char* name;
        int method;
        // A reference, not a copy: the strings declared before the table have to live as long as
        // it does.
        const std::string& data;
        int stored_as;
    };
    const std::string nothing, odd = "method 5 is stored\n";
    const case_ cases[] = {{"text.txt", 8, text, 8},
                           {"noise.bin", 0, noise, 0},
                           {"empty", 8, nothing, 8},
                           {"odd method", 5, odd, 0}};
    archive_file archive(box.path("out.zip"));
    std::string names;
    for (const case_& c : cases) {
        auto f = object(box.path("src").join(c.name), c.method);
        ASSERT_EQ(f->save(archive.writer()), RC_OK) << c.name;
        EXPECT_EQ(f->get_crc(), crc_of(c.data)) << c.name;
        names += (names.empty() ? "" : ",") + name_of(box.path("src").join(c.name));
    }
    // finish has to come before the standard tools run below, because they need the complete file
    // with its central directory.
    read_back back = read_archive(archive.finish());
    ASSERT_EQ(back.entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back.entries[i].name, name_of(box.path("src").join(cases[i].name)));
        EXPECT_EQ(back.entries[i].data, cases[i].data) << cases[i].name;
        EXPECT_EQ(back.entries[i].method, cases[i].stored_as) << cases[i].name;
    }
    EXPECT_EQ(back.error, 0);
    expect_standard_tools_accept(box.path("out.zip"), names);
    EXPECT_EQ(package.get_messages().count(), 0u);
}

TEST_F(cm_file_save, the_source_path_takes_the_packages_variables) {
    write_file(box.path("src/a.txt"), "a\n");
    package.get_variables().set("tree", box.path("src"));
    // The object gets the path with the variable still in it. Finding the entry under the name of
    // src/a.txt shows that save expands the path first and derives both the file to read and the
    // entry name from the result.
    auto f = object(pathname("$(tree)/a.txt"), 0);
    archive_file archive(box.path("out.zip"));
    ASSERT_EQ(f->save(archive.writer()), RC_OK);
    read_back back = read_archive(archive.finish());
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].name, name_of(box.path("src/a.txt")));
}

TEST_F(cm_file_save, a_remote_file_has_nothing_to_load_or_save) {
    auto f = object(box.path("src/not-here"), 8);
    f->set_remote(1);
    EXPECT_EQ(f->load(), RC_OK);
    archive_file archive(box.path("out.zip"));
    EXPECT_EQ(f->save(archive.writer()), RC_OK);
    // The reader is null here, so a remote object has to return before it touches the reader. The
    // source does not exist either; looking for it would end in a failure and a message, which the
    // final count excludes.
    EXPECT_EQ(f->save(nullptr, archive.writer()), RC_OK);
    EXPECT_TRUE(read_archive(archive.finish()).entries.empty());
    EXPECT_EQ(package.get_messages().count(), 0u);
}

// Each failure leaves the archive whole: the next file still goes in and
// standard tools accept the result.
TEST_F(cm_file_save, a_refused_file_is_reported_and_the_archive_stays_whole) {
    write_file(box.path("src/good"), "good\n");
    // Opening a fifo for reading normally blocks until some process opens it for writing. Nobody
    // does so here, so save has to refuse the file by its type; a plain open would hang the test.
    ASSERT_EQ(::mkfifo(box.path("src/fifo").mbcs_str(), 0644), 0);
    struct case_ {
        const char* name;
        int message;
    };
    const case_ cases[] = {{"missing", 20}, {"fifo", 282}};
    for (const case_& c : cases) {
        package.get_messages().clear();
        archive_file archive(box.path("out.zip"));
        auto bad = object(box.path("src").join(c.name), 8);
        EXPECT_EQ(bad->save(archive.writer()), RC_FAILED) << c.name;
        // Exactly one message can be demanded because the list is cleared at the start of each
        // round; without that, the second round would also see message 20 of the first.
        ASSERT_EQ(package.get_messages().count(), 1u) << c.name;
        EXPECT_EQ(package.get_messages().entries()[0].number, c.message);
        EXPECT_EQ(package.get_messages().entries()[0].args.at(0),
                  box.path("src").join(c.name).to_mbcs());
        EXPECT_EQ(object(box.path("src/good"), 8)->save(archive.writer()), RC_OK);
        // One entry, the good file's: the refused file must not leave even an empty entry or a
        // header behind.
        EXPECT_EQ(read_archive(archive.finish()).entries.size(), 1u);
        expect_standard_tools_accept(box.path("out.zip"), name_of(box.path("src/good")));
    }
}

TEST_F(cm_file_save, a_file_past_two_gigabytes_is_message_356) {
    const pathname big = box.path("src/big");
    write_file(big, "");
    // The size is 2147483648 + 4096 = 2147487744 bytes, beyond 2147483647, the largest value of a
    // signed 32-bit number.
    ASSERT_EQ(::truncate(big.mbcs_str(), (2LL << 30) + 4096), 0);  // sparse
    archive_file archive(box.path("out.zip"));
    EXPECT_EQ(object(big, 0)->save(archive.writer()), RC_FAILED);
    EXPECT_TRUE(logged(356));
    EXPECT_FALSE(logged(282));
}

// In the C locale text is ASCII: a text file converts to itself, and a byte
// outside ASCII cannot be converted.  The conversion's temporary file goes
// in both cases.
TEST_F(cm_file_save, a_translated_file_is_its_utf8_conversion_under_the_source_name) {
    write_file(box.path("src/ascii.txt"), "plain text\n");
    write_file(box.path("src/latin.txt"), "caf\xe9\n");
    archive_file archive(box.path("out.zip"));
    auto ascii = object(box.path("src/ascii.txt"), 8);
    ascii->set_translate(1);
    ASSERT_EQ(ascii->save(archive.writer()), RC_OK);
    EXPECT_EQ(ascii->get_crc(), crc_of("plain text\n"));
    EXPECT_TRUE(box.work_files().empty());

    auto latin = object(box.path("src/latin.txt"), 8);
    latin->set_translate(1);
    // The conversion has to fail before an entry is begun: the archive read back below holds the
    // ASCII file alone. The failure is reported with message 20, the same number as for a missing
    // source.
    EXPECT_EQ(latin->save(archive.writer()), RC_FAILED);
    EXPECT_TRUE(logged(20));
    EXPECT_TRUE(box.work_files().empty());

    read_back back = read_archive(archive.finish());
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].name, name_of(box.path("src/ascii.txt")));
    EXPECT_EQ(back.entries[0].data, "plain text\n");
}

TEST_F(cm_file_save, temporary_files_are_new_and_empty_in_the_working_directory) {
    cm_file f;
    f.set_package(&package);
    pathname first, second;
    ASSERT_EQ(f.get_temp_file(first, ustring("tmp")), 1);
    // The first file still exists when the second is asked for, so the same prefix must lead to a
    // different name.
    ASSERT_EQ(f.get_temp_file(second, ustring("tmp")), 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.get_parent(), box.work());
    EXPECT_EQ(first.get_file().to_mbcs().rfind("tmp", 0), 0u);
    EXPECT_EQ(read_file(first), "");

    // This setting is static and not tied to the object, so it changes the directory for later
    // calls as well; the successful cases have to run before it.
    base_configuration::set_var("working_dir", box.path("no/such/dir"));
    pathname none;
    EXPECT_EQ(f.get_temp_file(none, ustring("tmp")), 0);
    EXPECT_TRUE(none.is_empty());
    ASSERT_TRUE(logged(33));
    EXPECT_EQ(package.get_messages().entries()[0].args.at(0), box.path("no/such/dir").to_mbcs());
}

TEST_F(cm_file_save, load_reads_the_sources_attributes_and_its_crc_when_asked) {
    const pathname source = box.path("src/tool");
    write_file(source, "#!/bin/sh\necho hi\n");
    ::chmod(source.mbcs_str(), 0750);
    // The second value is the last write time, the one checked below. The stamps are set after the
    // content is written, since a later write would move that time on.
    file(source).set_time_stamps(1000000000, 1200000000);
    for (int compute : {0, 1}) {
        auto f = object(source, 8);
        f->set_compute_crc(compute);
        ASSERT_EQ(f->load(), RC_OK);
        // Ten bytes for the first line and eight for the second, newlines included, make 18.
        EXPECT_EQ(f->get_file_size(), 18);
        time_values t;
        f->get_time(t);
        EXPECT_EQ(t.last_write_time, 1200000000);
        EXPECT_EQ(file::mask_to_mode(static_cast<uint32_t>(f->get_unix_attributes())), 0750u);
        EXPECT_EQ(f->get_user_id(), static_cast<int>(::getuid()));
        // Without compute_crc, load leaves the CRC of the fresh object at 0; with it, the CRC is
        // that of the file's content.
        EXPECT_EQ(f->get_crc(), compute ? crc_of("#!/bin/sh\necho hi\n") : 0u);
    }
    EXPECT_EQ(object(box.path("src/missing"), 8)->load(), RC_FAILED);
    EXPECT_TRUE(logged(20));
}

// ---- copying entries from a package built earlier ----

class cm_file_rebuild : public cm_file_save {
  protected:
    std::vector<std::unique_ptr<cm_file>> objects;
    const std::string head = "the package's own first entry";

    // Builds "old.zip" from three files with the given methods; the
    // objects stay in `objects`, in package order.
    std::string build_old(const std::vector<int>& methods) {
        // The three files cover compressible text, random data in a subdirectory, and an empty
        // file with blanks in its name. methods is indexed alongside this list without a check, so
        // callers must pass at least three values.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a.txt", sample_data(30000, true)},
            {"dir/b.bin", random_bytes(9000, 5)},
            {"name with blanks", ""}};
        archive_file archive(box.path("old.zip"));
        archive.put_head(head);
        for (size_t i = 0; i < files.size(); ++i) {
            const pathname source = box.path("src").join(files[i].first);
            write_file(source, files[i].second);
            ::chmod(source.mbcs_str(), i == 0 ? 0755 : 0640);
            objects.push_back(object(source, methods[i]));
            EXPECT_EQ(objects.back()->load(), RC_OK);
            EXPECT_EQ(objects.back()->save(archive.writer()), RC_OK);
        }
        return archive.finish();
    }
    // Copies every object's entry from `from` into `to`, as the objects of
    // a package do in package order, with one reader; false on a failure.
    std::string rebuild(const pathname& from, const pathname& to) {
        file_input_channel source(from);
        source.inhibit(1);  // it outlives the reader
        // The reader only moves forward and is shared by all objects, each save going on where the
        // last one stopped. The objects must therefore be in archive order: one that looks for an
        // entry already passed would run to the end and leave nothing for those after it. The
        // first save also has to pass over package.head, which belongs to no object.
        unzipping_channel reader(&source);
        archive_file archive(to);
        archive.put_head(head);
        for (auto& o : objects)
            EXPECT_EQ(o->save(&reader, archive.writer()), RC_OK) << o->get_source().to_mbcs();
        return archive.finish();
    }
};

TEST_F(cm_file_rebuild, a_package_rebuilt_from_its_archive_is_the_same_bytes) {
    const std::string old = build_old({8, 0, 8});
    std::vector<uint32_t> crcs;
    for (auto& o : objects)
        crcs.push_back(o->get_crc());
    // The sources are gone: the data comes from the old archive only.
    file(box.path("src")).remove(1);
    // With the sources removed, everything but the data must come from what the objects recorded
    // at load. Equal bytes also require that unpacking and compressing again gives the same
    // deflated data as the first time.
    const std::string rebuilt = rebuild(box.path("old.zip"), box.path("new.zip"));
    EXPECT_EQ(rebuilt, old);
    for (size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(objects[i]->get_crc(), crcs[i]);
    EXPECT_EQ(package.get_messages().count(), 0u);
    expect_standard_tools_accept(box.path("new.zip"),
                                 "package.head," + name_of(box.path("src/a.txt")) + "," +
                                     name_of(box.path("src/dir/b.bin")) + "," +
                                     name_of(box.path("src/name with blanks")));
}

TEST_F(cm_file_rebuild, the_copy_takes_the_objects_compression_method) {
    build_old({8, 0, 0});
    objects[0]->set_compression_method(0);
    objects[1]->set_compression_method(8);
    const std::string rebuilt = rebuild(box.path("old.zip"), box.path("new.zip"));
    read_back old_back = read_archive(read_file(box.path("old.zip")));
    read_back new_back = read_archive(rebuilt);
    ASSERT_EQ(new_back.entries.size(), 4u);
    // Entry 0 is the head, so objects[0] is found at index 1 and objects[1] at index 2. Their
    // methods were swapped after the old archive was built: a.txt goes from 8 to 0, b.bin from 0
    // to 8.
    EXPECT_EQ(new_back.entries[1].method, 0);
    EXPECT_EQ(new_back.entries[2].method, 8);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(new_back.entries[i].data, old_back.entries[i].data);
}

TEST_F(cm_file_rebuild, without_a_writer_only_the_crc_is_taken) {
    build_old({8, 0, 8});
    file_input_channel source(box.path("old.zip"));
    source.inhibit(1);
    unzipping_channel reader(&source);
    for (auto& o : objects) {
        const uint32_t crc = o->get_crc();
        // Clearing the value first shows that save sets it again from the old archive; otherwise
        // the CRC left from building would pass the check.
        o->set_crc(0);
        EXPECT_EQ(o->save(&reader, nullptr), RC_OK);
        EXPECT_EQ(o->get_crc(), crc);
    }
}

TEST_F(cm_file_rebuild, an_object_the_old_package_lacks_is_message_20) {
    build_old({8, 0, 8});
    auto stranger = object(box.path("src/stranger"), 8);
    file_input_channel source(box.path("old.zip"));
    source.inhibit(1);
    unzipping_channel reader(&source);
    archive_file archive(box.path("new.zip"));
    EXPECT_EQ(stranger->save(&reader, archive.writer()), RC_FAILED);
    ASSERT_TRUE(logged(20));
    EXPECT_EQ(package.get_messages().entries()[0].args.at(0), box.path("src/stranger").to_mbcs());
    // The reader went through the whole old package.
    EXPECT_EQ(reader.get_next_entry(), nullptr);
    EXPECT_EQ(reader.get_error(), 0);
    EXPECT_TRUE(read_archive(archive.finish()).entries.empty());
}

TEST_F(cm_file_rebuild, damaged_data_in_the_old_package_is_message_125) {
    // All entries are stored, so the text of a.txt stands in the archive as it is and can be found
    // by its first 64 bytes. This relies on sample_data giving the same text for the same
    // arguments.
    std::string old = build_old({0, 0, 0});
    // Flip a byte inside the stored data of a.txt: its CRC-32 no longer holds.
    const size_t at = old.find(sample_data(30000, true).substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // The exclusive or flips a single bit, a change that CRC-32 always detects. The length stays
    // the same, so the offsets and sizes in the archive still hold and only the data is wrong.
    old[at + 10] ^= 0x20;
    write_file(box.path("old.zip"), old);
    file_input_channel source(box.path("old.zip"));
    source.inhibit(1);
    unzipping_channel reader(&source);
    archive_file archive(box.path("new.zip"));
    EXPECT_EQ(objects[0]->save(&reader, archive.writer()), RC_FAILED);
    ASSERT_TRUE(logged(125));
    EXPECT_EQ(package.get_messages().entries()[0].args.at(0), box.path("src/a.txt").to_mbcs());
}

TEST_F(cm_file_rebuild, put_entry_without_an_entry_is_message_27) {
    cm_file f;
    f.set_package(&package);
    archive_file archive(box.path("new.zip"));
    EXPECT_EQ(f.put_entry(nullptr, nullptr, archive.writer(), 1), RC_FAILED);
    EXPECT_TRUE(logged(27));
}

}  // namespace

namespace {

// A front end defines objects by the keys of the text definition form.
TEST(cm_file_definition, keys_set_the_record_and_bad_text_changes_nothing) {
    // One object without a package takes all the definitions in turn, so later cases meet the
    // values set by earlier ones.
    cm_file f;
    struct case_ {
        const char* key;
        const char* text;
        int taken;
    };
    const case_ cases[] = {
        {"destination", "$(target)/a b", 1}, {"source", "tree/a b", 1},
        {"descend_dirs", "y", 1},            {"compute_crc", "yes", 1},
        {"verify_crc", "1", 1},              {"remote", "n", 1},
        {"compression_method", "8", 1},      {"translate", "y", 1},
        {"unix_attributes", "rw,r,", 1},     {"unix_owner", "nobody", 1},
        {"create_dirs", "maybe", 0},         {"compression_method", "8x", 0},
        {"unix_user_id", "99999999999", 0},  {"no_such_key", "y", 0},
    };
    for (const case_& c : cases)
        EXPECT_EQ(f.set_definition(ustring(c.key), ustring(c.text)), c.taken) << c.key;
    EXPECT_EQ(f.get_destination(), pathname("$(target)/a b"));
    EXPECT_EQ(f.get_source(), pathname("tree/a b"));
    EXPECT_EQ(f.get_descend_dirs(), 1);
    EXPECT_EQ(f.get_compute_crc(), 1);
    EXPECT_EQ(f.get_verify_crc(), 1);
    EXPECT_EQ(f.get_remote(), 0);
    // The text 8x was refused after 8 had been taken: a number with trailing characters is
    // rejected as a whole and does not overwrite the field.
    EXPECT_EQ(f.get_compression_method(), 8);
    EXPECT_EQ(f.get_translate(), 1);
    // The three parts stand for owner, group and others: rw gives 6, r gives 4 and the empty last
    // part gives 0, hence 0640.
    EXPECT_EQ(file::mask_to_mode(static_cast<uint32_t>(f.get_unix_attributes())), 0640u);
    // No case names this field; it is set as a side effect of the unix definitions above.
    EXPECT_EQ(f.get_override_unix(), 1);
    EXPECT_EQ(f.get_owner_name(), ustring("nobody"));
    EXPECT_EQ(f.get_create_dirs(), 1);
    // The number 99999999999 does not fit a 32-bit integer and is refused rather than cut down, so
    // the id keeps its initial -1. Setting the owner by name does not fill in the id either.
    EXPECT_EQ(f.get_user_id(), -1);
}

}  // namespace
