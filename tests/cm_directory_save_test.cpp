// Building packages with directory objects: the directory entry that save
// writes (accepted by Python's zipfile and unzip -t, with the directory's
// mode and time), the copy of that entry from a package built earlier,
// delta_save, load, and the round trip into an install.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/cm_directory.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zip_entry.h"
#include "engine/archive/zipping_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "objects/attributes.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"
#include "tests/support/service_sandbox.h"

namespace {

class directory_save : public ::testing::Test {
  protected:
    directory_save() {
        source = sandbox.path("tree/dir");
        EXPECT_TRUE(file(source).mk_tree());
        ::chmod(source.mbcs_str(), 0750);
        service_sandbox::set_mtime(source, 1500000000);
        d.set_package(&package);
        d.set_source(source);
        d.set_destination("/opt/app/dir");
    }
    // The name of the directory's entry: the source path without its
    // leading "/", ending in "/".
    std::string entry_name() const { return source.make_relative().to_mbcs() + "/"; }

    // The archive written so far, closed.
    std::string finish() {
        writer.close();
        EXPECT_EQ(writer.get_error(), 0);
        return sink.data;
    }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
    pathname source;
    cm_directory d;
    string_sink sink;
    zipping_channel writer{&sink};
};

TEST_F(directory_save, a_directory_entry_with_its_mode_and_time) {
    ASSERT_EQ(d.save(&writer), RC_OK);
    const std::string archive = finish();
    const read_back back = read_archive(archive);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].name, entry_name());
    EXPECT_EQ(back.entries[0].data, "");
    EXPECT_EQ(back.error, 0);

    const pathname path = sandbox.path("pkg.zip");
    write_file(path, archive);
    std::string tested;
    EXPECT_EQ(run_command("unzip -t " + path.to_mbcs(), &tested), 0) << tested;
    // zipfile: the name, a directory of mode 0750, the time in local time
    // to the two seconds of the format.
    struct tm local {};
    const time_t when = 1500000000;
    localtime_r(&when, &local);
    char expected[200];
    snprintf(expected, sizeof expected, "%s %o %d-%d-%d %d:%d:%d\n", entry_name().c_str(),
             S_IFDIR | 0750, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec / 2 * 2);
    std::string listed;
    EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None; i = z.infolist()[0]; "
                          "print(i.filename, oct(i.external_attr >> 16)[2:], "
                          "\"%d-%d-%d %d:%d:%d\" % i.date_time)' " +
                              path.to_mbcs(),
                          &listed),
              0)
        << listed;
    EXPECT_EQ(listed, expected);
}

TEST_F(directory_save, what_save_refuses_and_what_it_passes_over) {
    // A remote directory is taken on the target: nothing to write, even
    // when its source is not here.
    cm_directory remote(d);
    remote.set_remote(1);
    remote.set_source(sandbox.path("nowhere"));
    EXPECT_EQ(remote.save(&writer), RC_OK);
    EXPECT_EQ(remote.load(), RC_OK);
    EXPECT_EQ(writer.get_bytes_written(), 0);

    struct row {
        pathname source;
        int message;
    };
    service_sandbox::write(sandbox.path("tree/plain"), "a file");
    for (const row& r :
         {row{sandbox.path("tree/missing"), 20}, row{sandbox.path("tree/plain"), 120}}) {
        package.get_messages().clear();
        cm_directory bad(d);
        bad.set_source(r.source);
        EXPECT_EQ(bad.save(&writer), RC_FAILED) << r.source.to_mbcs();
        EXPECT_TRUE(package.get_messages().contains(r.message)) << r.source.to_mbcs();
        EXPECT_EQ(writer.get_bytes_written(), 0);
    }

    // An archive that would pass 2 GB.
    string_sink big_sink;
    zipping_channel big(&big_sink);
    big.set_start_offset(zipping_channel::max_archive_size - 40);
    package.get_messages().clear();
    EXPECT_EQ(d.save(&big), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(356));
}

TEST_F(directory_save, the_entry_is_copied_from_an_older_package) {
    const std::string old = make_archive({{"other/", "", 0},
                                          {"tree/a.txt", "a", 0},
                                          {"/" + entry_name(), "", 0},
                                          {"after.txt", "after", 0}});
    // Without a writer the entry is only found: the reader stands after it.
    {
        string_source in_source(old);
        unzipping_channel in(&in_source);
        in_source.inhibit(1);
        EXPECT_EQ(d.save(&in, nullptr), RC_OK);
        zip_entry* next = in.get_next_entry();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->get_name(), ustring("after.txt"));
    }
    // With one, the copy is a directory entry of the same name and time.
    {
        string_source in_source(old);
        unzipping_channel in(&in_source);
        in_source.inhibit(1);
        d.set_unix_attributes(file::mode_to_mask(0711));
        ASSERT_EQ(d.save(&in, &writer), RC_OK);
        const read_back back = read_archive(finish());
        ASSERT_EQ(back.entries.size(), 1u);
        EXPECT_EQ(back.entries[0].name, entry_name());
        const read_back old_back = read_archive(old);
        EXPECT_EQ(back.headers[0].get_dos_time(), old_back.headers[2].get_dos_time());
    }
}

TEST_F(directory_save, no_matching_entry_writes_nothing_and_reads_to_the_end) {
    const std::string old = make_archive({{"other/", "", 0}, {"tree/a.txt", "a", 0}});
    string_source in_source(old);
    unzipping_channel in(&in_source);
    in_source.inhibit(1);
    EXPECT_EQ(d.save(&in, &writer), RC_OK);
    EXPECT_EQ(writer.get_bytes_written(), 0);
    EXPECT_EQ(in.get_next_entry(), nullptr);
    EXPECT_EQ(in.get_error(), 0);
    EXPECT_EQ(in_source.position(), old.size());
}

TEST_F(directory_save, delta_save_is_a_plain_save) {
    pathname base("/base/package");
    ASSERT_EQ(d.delta_save(&base, nullptr, &writer), RC_OK);
    const std::string plain = finish();
    string_sink again_sink;
    zipping_channel again(&again_sink);
    ASSERT_EQ(d.save(&again), RC_OK);
    again.close();
    ASSERT_EQ(read_archive(plain).entries.size(), 1u);
    EXPECT_EQ(read_archive(plain).entries[0].name, read_archive(again_sink.data).entries[0].name);

    // With an older package it copies from there.
    string_source in_source(plain);
    unzipping_channel in(&in_source);
    in_source.inhibit(1);
    string_sink copied_sink;
    zipping_channel copied(&copied_sink);
    ASSERT_EQ(d.delta_save(&base, &in, &copied), RC_OK);
    copied.close();
    EXPECT_EQ(read_archive(copied_sink.data).entries[0].name, entry_name());
}

TEST_F(directory_save, load_reads_the_source_with_variables_substituted) {
    package.get_variables().set("DIR", "dir");
    cm_directory v;
    v.set_package(&package);
    v.set_source(sandbox.path("tree/$(DIR)"));
    ASSERT_EQ(v.load(), RC_OK);
    EXPECT_EQ(v.get_unix_attributes(), file::mode_to_mask(0750));
    EXPECT_EQ(v.load_modification_time(), 1500000000);
    time_values t;
    v.get_time(t);
    EXPECT_EQ(t.last_write_time, 1500000000);
    // No owner write: the other families say read-only (and archive).
    ::chmod(source.mbcs_str(), 0550);
    ASSERT_EQ(v.load(), RC_OK);
    EXPECT_EQ(v.get_fat_attributes(), ATTR_ARCHIVE | ATTR_READ_ONLY);

    cm_directory missing;
    missing.set_source(sandbox.path("tree/none"));
    EXPECT_EQ(missing.load(), RC_FAILED);
}

// What save wrote is what an install consumes, and the next object finds
// its own entry after it.
TEST_F(directory_save, a_saved_entry_installs) {
    // As root the owner travels too.
    const bool root = ::getuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(source.mbcs_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(d.save(&writer), RC_OK);
    zip_entry next{ustring("next.txt")};
    ASSERT_TRUE(writer.put_next_entry(next));
    writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>("next")), 4);
    const std::string archive = finish();

    ASSERT_EQ(d.load(), RC_OK);
    d.set_destination(sandbox.path("installed/dir"));
    package.set_raw_stream(std::make_unique<fault_stream>(archive));
    start_reader(package);
    ASSERT_EQ(d.add(PHASE_EXECUTE), RC_OK);
    ASSERT_EQ(d.add(PHASE_EXECUTE_END), RC_OK);
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.path("installed/dir").mbcs_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1500000000);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    zip_entry* after = package.get_reader()->get_next_entry();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->get_name(), ustring("next.txt"));
}

}  // namespace
