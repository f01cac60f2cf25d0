// Installing files: the class itself, add in every phase, and the building
// blocks (copy with its check file, CRC, compressed restart copies).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/export.h"
#include "engine/run/trace.h"
#include "engine/run/write_behind.h"
#include "file/cm_file.h"
#include "service/check_file.h"
#include "service/directory_sync.h"
#include "tests/support/field_expectations.h"
#include "tests/support/install_fixture.h"
#include "tests/support/memory_channels.h"
#include "tests/support/service_sandbox.h"

FSD_EXPORT codable* make_CmFile();

namespace {

// Holds an exclusive flock on a file from another process until destroyed.
class lock_holder {
  public:
    explicit lock_holder(const pathname& path) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            int fd = ::open(path.mbcs_str(), O_RDONLY);
            if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
                char c = 1;
                (void)!::write(ready[1], &c, 1);
            }
            for (;;)
                ::pause();
        }
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        _held = c == 1;
    }
    ~lock_holder() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    bool held() const { return _held; }

  private:
    pid_t _pid = -1;
    bool _held = false;
};

unsigned long crc_of(const std::string& data) {
    return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uInt>(data.size()));
}

mode_t mode_of(const pathname& p) {
    struct stat st {};
    ::stat(p.mbcs_str(), &st);
    return st.st_mode & 07777;
}

class cm_file_test : public ::testing::Test {
  protected:
    cm_file_test() {
        package.set_name("pkg");
        package.set_version("1.0");
        package.get_variables().set("NAME", "world");
        // The objects of these tests declare no sizes (bounds have tests
        // of their own).
        package.set_bounded_entries(0);
    }

    // A file object of the package installing `relative` in the sandbox.
    std::unique_ptr<cm_file> object(const std::string& relative) {
        auto f = std::make_unique<cm_file>();
        f->set_destination(sandbox.path(relative));
        f->set_package(&package);
        return f;
    }
    std::unique_ptr<cm_file> remote_object(const std::string& relative, const std::string& source) {
        auto f = object(relative);
        f->set_source(sandbox.path(source));
        f->set_remote(1);
        return f;
    }

    // Serves `members` as the package stream, read from its start.  Once
    // per package: readers keep pointers to the raw stream they read.
    void serve(const std::vector<archive_member>& members) {
        const pathname archive = sandbox.path("package.zip");
        write_archive(archive, members);
        package.set_raw_stream(std::make_unique<file_input_channel>(archive));
        start_reader(package);
    }

    std::vector<int> message_numbers() const {
        std::vector<int> out;
        for (const auto& m : const_cast<cm_package&>(package).get_messages().entries())
            out.push_back(m.number);
        return out;
    }

    install_sandbox sandbox;
    cm_package package;
};

// ---------------------------------------------------------------- class

// The field tables of the record and of the file.
struct file_tables : cm_file {
    using cm_file::file_fields;
    using file_system_object::record_fields;
};

// Every field of the record and of the file away from its default.
void fill_every_field(cm_file& f, cm_command& container, zip_entry& entry) {
    auto other = [&](auto type) {
        using M = typename decltype(type)::type;
        if constexpr (std::is_same_v<M, cm_command*>)
            return &container;
        else if constexpr (std::is_same_v<M, zip_entry*>)
            return &entry;
        else
            return std::make_shared<zip_entry>(ustring("owned"));
    };
    int counter = 0;
    field_expect::fill(f, file_tables::record_fields(), counter, other);
    field_expect::fill(f, file_tables::file_fields(), counter, other);
    field_expect::away_from_defaults(f, file_tables::record_fields(), field_expect::copied);
    field_expect::away_from_defaults(f, file_tables::file_fields(), field_expect::copied);
}

TEST_F(cm_file_test, copies_keep_everything_but_the_service_path_and_the_restart_file) {
    cm_command container;
    zip_entry entry{ustring("a.txt")};
    auto f = object("d/a.txt");
    fill_every_field(*f, container, entry);
    ASSERT_FALSE(f->get_service_path().is_empty());
    ASSERT_FALSE(f->get_restart_file().is_empty());

    cm_file copied(*f);
    std::unique_ptr<cm_file> cloned(f->clone());
    cm_file assigned;
    assigned.set_service_path("/elsewhere");
    assigned.set_restart_file("/elsewhere/re");
    assigned = *f;

    for (const cm_file* c : {&copied, cloned.get(), &assigned}) {
        field_expect::equal(*c, *f, file_tables::record_fields(), field_expect::copied);
        field_expect::equal(*c, *f, file_tables::file_fields(), field_expect::copied);
        field_expect::empty(*c, file_tables::record_fields(), field_expect::instance);
        field_expect::empty(*c, file_tables::file_fields(), field_expect::instance);
        EXPECT_EQ(c->get_package(), &package);
    }
    EXPECT_STREQ(cloned->codable_name(), "com.varnok.dq.cmObjects.CmFile");
}

// Built from a plain record: the record is taken as copy_from copies it
// (every field but the service path, _descend_dirs included), the engine
// part too, and the own fields are at their defaults.
TEST_F(cm_file_test, a_file_built_from_a_record_takes_the_whole_record) {
    cm_command container;
    zip_entry entry{ustring("a.txt")};
    cm_file filled;
    fill_every_field(filled, container, entry);
    const file_system_object& record = filled;
    ASSERT_EQ(record.get_descend_dirs() != 0, true);
    filled.set_package(&package);
    filled.set_result(7);

    const pathname destination("/x/y"), source("/s/y");
    cm_file from_record(record);
    cm_file with_paths(record, destination, source);
    const cm_file defaults;
    for (const cm_file* c : {&from_record, &with_paths}) {
        EXPECT_EQ(c->get_descend_dirs(), record.get_descend_dirs());
        field_expect::empty(*c, file_tables::record_fields(), field_expect::instance);
        field_expect::equal(*c, defaults, file_tables::file_fields(),
                            [](const auto&) { return true; });
        EXPECT_EQ(c->get_package(), &package);
        EXPECT_EQ(c->get_result(), 7);
    }
    field_expect::equal<file_system_object>(from_record, record, file_tables::record_fields(),
                                            field_expect::copied);
    // The two paths given replace the record's; the rest is the record.
    EXPECT_EQ(with_paths.get_destination(), destination);
    EXPECT_EQ(with_paths.get_source(), source);
    cm_file expected(record);
    expected.set_destination(destination);
    expected.set_source(source);
    field_expect::equal<file_system_object>(with_paths, expected, file_tables::record_fields(),
                                            field_expect::copied);
}

TEST_F(cm_file_test, factory_and_default_attributes) {
    std::unique_ptr<codable> made(make_CmFile());
    auto* f = dynamic_cast<cm_file*>(made.get());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->codable_name(), "com.varnok.dq.cmObjects.CmFile");
    EXPECT_EQ(f->codable_version(), 1);
    f->set_default_attributes();
    EXPECT_EQ(f->get_unix_attributes(), 0x0029C000u);
    EXPECT_EQ(f->get_netware_attributes(), 0x2000u);
    EXPECT_EQ(f->get_fat_attributes(), 0u);
    EXPECT_EQ(f->get_ntfs_attributes(), 0u);
    EXPECT_EQ(f->get_override_unix(), 0);
}

TEST_F(cm_file_test, restart_state_and_own_fields_survive_the_binary_form) {
    auto f = object("d/a.txt");
    f->set_restart_file(sandbox.path("work/re42"));
    f->set_restart_flag(1);
    f->set_translate(1);
    zip_entry entry{ustring("d/a.txt")};
    entry.set_method(8);
    entry.set_crc(0xCAFEBABE);
    entry.set_size(123456);
    entry.set_compressed_size(4567);
    entry.set_data_offset(98765);
    entry.set_header_offset(98700);
    f->set_restart_entry(&entry);

    // The engine finds the class through the plug-in's factory.
    factory_registry::instance().register_factory("make_CmFile", make_CmFile);
    const std::string bytes = encoder::encode(*f);
    std::string error;
    std::unique_ptr<codable> decoded = decoder::decode(bytes, &error);
    ASSERT_NE(decoded, nullptr) << error;
    auto* back = dynamic_cast<cm_file*>(decoded.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->get_restart_file(), f->get_restart_file());
    EXPECT_EQ(back->get_restart_flag(), 1);
    EXPECT_EQ(back->get_translate(), 1);
    ASSERT_NE(back->get_restart_entry(), nullptr);
    EXPECT_NE(back->get_restart_entry(), &entry);
    EXPECT_EQ(back->get_restart_entry()->get_name(), ustring("d/a.txt"));
    EXPECT_EQ(back->get_restart_entry()->get_method(), 8);
    EXPECT_EQ(back->get_restart_entry()->get_crc(), 0xCAFEBABEu);
    EXPECT_EQ(back->get_restart_entry()->get_size(), 123456);
    EXPECT_EQ(back->get_restart_entry()->get_data_offset(), 98765);

    // The decoded header lives as long as the objects that refer to it.
    std::unique_ptr<cm_file> copy(back->clone());
    decoded.reset();
    ASSERT_NE(copy->get_restart_entry(), nullptr);
    EXPECT_EQ(copy->get_restart_entry()->get_compressed_size(), 4567);

    // A null header and an empty restart file come back as such.
    cm_file plain;
    std::unique_ptr<codable> plain_back = decoder::decode(encoder::encode(plain));
    ASSERT_NE(plain_back, nullptr);
    auto* p = dynamic_cast<cm_file*>(plain_back.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get_restart_entry(), nullptr);
    EXPECT_TRUE(p->get_restart_file().is_empty());
    EXPECT_EQ(p->get_restart_flag(), 0);
}

// ---------------------------------------------------------------- phases without data

TEST_F(cm_file_test, phases_that_change_nothing_answer_ok) {
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = object("d/a.txt");
    f->set_temporary(0);
    for (int phase : {6, 10, 0, 42, -1, PHASE_PREPARE_END, PHASE_EXECUTE_END}) {
        EXPECT_EQ(f->add(phase), RC_OK) << phase;
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
    EXPECT_TRUE(message_numbers().empty());
    EXPECT_TRUE(sandbox.work_files().empty());
}

TEST_F(cm_file_test, end_of_a_direct_run_removes_a_temporary_file) {
    write_file(sandbox.path("d/t.txt"), "temp");
    auto f = object("d/t.txt");
    f->set_temporary(1);
    EXPECT_EQ(f->add(PHASE_EXECUTE_END), RC_OK);
    EXPECT_FALSE(path_exists(sandbox.path("d/t.txt")));
}

// ---------------------------------------------------------------- remote sources

TEST_F(cm_file_test, remote_files_are_copied_substituted_and_never_translated) {
    // "\xc3\xa9" is UTF-8 that a translation to the C locale would reject.
    const std::string text = "hello $(NAME) \xc3\xa9 $(UNKNOWN)\n";
    write_file(sandbox.path("src/a.txt"), text);
    struct row {
        int substitute;
        int translate;
        std::string expected;
    };
    const std::vector<row> rows = {
        {0, 0, text},
        {0, 1, text},
        {1, 0, "hello world \xc3\xa9 $(UNKNOWN)\n"},
        {1, 1, "hello world \xc3\xa9 $(UNKNOWN)\n"},
    };
    int i = 0;
    for (const row& r : rows) {
        const std::string dest = "d/out" + std::to_string(i++) + ".txt";
        auto f = remote_object(dest, "src/a.txt");
        f->set_substitute_variables(r.substitute);
        f->set_translate(r.translate);
        f->set_unix_attributes(0x0029C000);  // rwx,rx,
        EXPECT_EQ(f->add(PHASE_EXECUTE), RC_OK) << dest;
        EXPECT_EQ(read_file(sandbox.path(dest)), r.expected) << dest;
        EXPECT_EQ(mode_of(sandbox.path(dest)), 0750u) << dest;
    }
    EXPECT_TRUE(message_numbers().empty());
    // Neither check files nor restart files are left.
    EXPECT_TRUE(sandbox.work_files().empty());
}

TEST_F(cm_file_test, remote_copy_of_a_large_file_and_its_crc) {
    const std::string data = random_bytes(300000, 7);
    write_file(sandbox.path("src/big.bin"), data);
    auto f = remote_object("d/big.bin", "src/big.bin");
    f->set_verify_crc(1);
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/big.bin")), data);
    // The source's CRC was taken when its attributes were loaded.
    EXPECT_EQ(f->get_crc(), crc_of(data));
    EXPECT_EQ(f->check_crc(), 1);
    EXPECT_EQ(f->get_file_size(), 300000);
}

TEST_F(cm_file_test, an_unreadable_remote_source_leaves_the_destination_alone) {
    write_file(sandbox.path("d/a.txt"), "keep me");
    write_file(sandbox.path("src/locked.txt"), "new");

    auto missing = remote_object("d/a.txt", "src/missing.txt");
    EXPECT_EQ(missing->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "keep me");
    EXPECT_TRUE(message_numbers() == std::vector<int>{20}) << "load_attributes reports it";

    package.get_messages().clear();
    lock_holder lock(sandbox.path("src/locked.txt"));
    ASSERT_TRUE(lock.held());
    auto locked = remote_object("d/a.txt", "src/locked.txt");
    EXPECT_EQ(locked->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "keep me");
    EXPECT_EQ(message_numbers(), std::vector<int>{116});
    EXPECT_EQ(package.get_messages().entries()[0].args,
              std::vector<std::string>{sandbox.path("src/locked.txt").to_mbcs()});
}

TEST_F(cm_file_test, parent_directories_are_created_or_the_failure_reported) {
    write_file(sandbox.path("src/a.txt"), "x");
    auto deep = remote_object("d/1/2/3/a.txt", "src/a.txt");
    EXPECT_EQ(deep->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/1/2/3/a.txt")), "x");

    // A regular file where a parent directory should be.
    write_file(sandbox.path("blocker"), "");
    auto blocked = remote_object("blocker/sub/a.txt", "src/a.txt");
    EXPECT_EQ(blocked->add(PHASE_EXECUTE), RC_FAILED);
    ASSERT_EQ(message_numbers(), std::vector<int>{25});
    EXPECT_EQ(package.get_messages().entries()[0].args[0], sandbox.path("blocker/sub").to_mbcs());

    // Without _create_dirs nothing is created and opening fails.
    package.get_messages().clear();
    auto flat = remote_object("none/a.txt", "src/a.txt");
    flat->set_create_dirs(0);
    EXPECT_EQ(flat->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(flat->get_error(), 1);
    EXPECT_EQ(message_numbers(), std::vector<int>{25});
    EXPECT_FALSE(path_exists(sandbox.path("none")));
}

TEST_F(cm_file_test, a_destination_that_cannot_be_opened_is_left_to_lock_handling) {
    write_file(sandbox.path("src/a.txt"), "x");
    ::mkdir(sandbox.path("d").mbcs_str(), 0755);
    ::mkdir(sandbox.path("d/a.txt").mbcs_str(), 0755);  // a directory: cannot be opened
    auto f = remote_object("d/a.txt", "src/a.txt");
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(f->get_error(), 1);
    ASSERT_EQ(message_numbers(), std::vector<int>{25});
    EXPECT_EQ(package.get_messages().entries()[0].args[1], std::to_string(CHANNEL_OPEN_ERROR));

    package.get_messages().clear();
    package.set_lock_deferral(1, 1);
    auto deferred = remote_object("d/a.txt", "src/a.txt");
    EXPECT_EQ(deferred->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_TRUE(message_numbers().empty());
}

TEST_F(cm_file_test, write_errors_delete_the_partial_destination) {
    write_file(sandbox.path("src/a.bin"), random_bytes(100000, 3));
    fault_env faults;
    auto f = remote_object("d/a.bin", "src/a.bin");
    {
        scoped_env use(&faults);
        faults.fail_calls_of("write", ENOSPC);
        EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    }
    EXPECT_FALSE(path_exists(sandbox.path("d/a.bin")));
    EXPECT_EQ(message_numbers(), std::vector<int>{125});
}

TEST_F(cm_file_test, a_locked_destination_cannot_be_moved_aside_but_is_written) {
    write_file(sandbox.path("src/a.txt"), "new");
    write_file(sandbox.path("d/a.txt"), "old");
    lock_holder lock(sandbox.path("d/a.txt"));
    ASSERT_TRUE(lock.held());
    auto f = remote_object("d/a.txt", "src/a.txt");
    f->set_rename_if_locked(1);
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
    EXPECT_EQ(message_numbers(), (std::vector<int>{309, 358}));
    // Nothing is left beside it.
    std::vector<pathname> names;
    file(sandbox.path("d")).list(names, ustring("*"));
    EXPECT_EQ(names.size(), 1u);

    // Refusing the rename needs nothing from the disk: the answer is the
    // same whatever the directory allows, and no call reaches it.
    package.get_messages().clear();
    fault_env faults;
    faults.fail_always(EACCES);
    {
        scoped_env use(&faults);
        EXPECT_EQ(f->rename_locked_file(), 0);
    }
    EXPECT_EQ(faults.calls(), 0);
    EXPECT_EQ(message_numbers(), (std::vector<int>{309, 358}));
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
}

// ---------------------------------------------------------------- building blocks

// Records whether the check file of a target exists at each read.
class watching_input : public memory_input_channel {
  public:
    watching_input(std::string data, pathname target)
        : memory_input_channel(std::move(data)), _target(std::move(target)) {}
    int read(unsigned char* buffer, int count) override {
        seen.push_back(check_file::exists_for(_target) != 0);
        return memory_input_channel::read(buffer, count);
    }
    std::vector<bool> seen;

  private:
    pathname _target;
};

// Records whether the check file of a target exists at each write and
// flush.
class watching_output : public memory_output_channel {
  public:
    explicit watching_output(pathname target) : _target(std::move(target)) {}
    using memory_output_channel::write;
    void write(unsigned char* buffer, int count) override {
        seen.push_back(check_file::exists_for(_target) != 0);
        memory_output_channel::write(buffer, count);
    }
    void flush() override {
        seen.push_back(check_file::exists_for(_target) != 0);
        memory_output_channel::flush();
    }
    std::vector<bool> seen;

  private:
    pathname _target;
};

TEST_F(cm_file_test, copy_stream_marks_the_destination_while_it_writes) {
    auto f = object("d/a.bin");
    f->set_source("/the/source");
    const std::string data = random_bytes(150000, 1);

    // A source that delivers little per read: the copy gathers whole
    // pieces, and the output is flushed (what it buffers reaches the file)
    // before the check file goes.
    watching_input in(data, f->get_destination());
    in.set_max_read(1000);
    watching_output out(f->get_destination());
    EXPECT_EQ(f->copy_stream(&in, &out), 150000);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(out.block_writes(), (std::vector<int>{65536, 65536, 18928}));
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.back(), (memory_output_channel::event{'f', 0}));
    ASSERT_FALSE(in.seen.empty());
    for (bool s : in.seen)
        EXPECT_TRUE(s);
    ASSERT_EQ(out.seen.size(), 4u);
    for (bool s : out.seen)
        EXPECT_TRUE(s);
    EXPECT_FALSE(check_file::exists_for(f->get_destination()));

    // A read error is reported with the source; the copy keeps what it had.
    memory_input_channel bad(data);
    bad.fail_after(5000, CHANNEL_READ_ERROR);
    memory_output_channel out2;
    EXPECT_EQ(f->copy_stream(&bad, &out2), 5000);
    ASSERT_EQ(message_numbers(), std::vector<int>{233});
    EXPECT_EQ(package.get_messages().entries()[0].args[0], "/the/source");

    // An output error stops the copy before the next read.
    memory_input_channel in3(data);
    memory_output_channel out3;
    out3.error = CHANNEL_WRITE_ERROR;
    EXPECT_EQ(f->copy_stream(&in3, &out3), 0);
    EXPECT_EQ(in3.block_reads, 0);
}

TEST_F(cm_file_test, crc_of_files) {
    const std::string data = random_bytes(50000, 9);
    write_file(sandbox.path("a.bin"), data);
    write_file(sandbox.path("empty"), "");
    auto f = object("a.bin");
    EXPECT_EQ(static_cast<unsigned long>(f->perform_crc(sandbox.path("a.bin"))), crc_of(data));
    EXPECT_EQ(f->perform_crc(sandbox.path("empty")), 0);
    EXPECT_EQ(f->perform_crc(sandbox.path("missing")), 0);
    f->set_crc(static_cast<uint32_t>(crc_of(data)));
    EXPECT_EQ(f->check_crc(), 1);
    f->set_crc(1);
    EXPECT_EQ(f->check_crc(), 0);
}

// Inflates a raw deflate stream as far as it goes.  `ended` tells whether
// the stream was finished.
std::string inflate_all(const std::string& in, bool& ended) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    unsigned char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    ended = rc == Z_STREAM_END;
    inflateEnd(&z);
    return out;
}

TEST_F(cm_file_test, compressed_restart_copies_hold_whole_pieces_only) {
    auto f = object("d/a.bin");
    for (size_t size : {0ul, 100ul, 4096ul, 4097ul, 3 * 4096ul + 5, 5 * 4096ul}) {
        const std::string data = random_bytes(size, static_cast<unsigned>(size));
        memory_input_channel in(data);
        in.set_max_read(1000);  // the source delivers less than a piece per read
        memory_output_channel out;
        const size_t whole = size / 4096 * 4096;
        EXPECT_EQ(f->save_compressed_stream(&in, &out), static_cast<int>(whole)) << size;
        bool ended = true;
        EXPECT_EQ(inflate_all(out.data, ended), data.substr(0, whole)) << size;
        EXPECT_FALSE(ended) << size;
        EXPECT_EQ(out.closes, 0) << size;
    }
}

// ---------------------------------------------------------------- packaged files

TEST_F(cm_file_test, packaged_files_are_translated_before_substitution) {
    // The tests run in the C locale: translating "\xc3\xa9" (é in UTF-8) to
    // it fails, so a value with é can only get through when it is
    // substituted after the translation.
    package.get_variables().set("V", "\xc3\xa9");
    struct row {
        const char* name;
        std::string data;
        int translate;
        int substitute;
        int rc;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"plain.txt", "$(V) as is\n", 0, 0, RC_OK, "$(V) as is\n"},
        {"subst.txt", "$(V) and $(NAME)\n", 0, 1, RC_OK, "\xc3\xa9 and world\n"},
        {"both.txt", "$(V) and $(NAME)\n", 1, 1, RC_OK, "\xc3\xa9 and world\n"},
        {"ascii.txt", "plain text\n", 1, 0, RC_OK, "plain text\n"},
        {"bad.txt", "caf\xc3\xa9\n", 1, 0, RC_FAILED, ""},
    };
    std::vector<archive_member> members;
    for (int method : {0, 8}) {
        for (const row& r : rows)
            members.push_back({r.name, r.data, method});
    }
    serve(members);
    for (int method : {0, 8}) {
        for (const row& r : rows) {
            auto f = object(std::string("m") + std::to_string(method) + "/" + r.name);
            f->set_translate(r.translate);
            f->set_substitute_variables(r.substitute);
            f->set_compression_method(static_cast<int16_t>(method));
            EXPECT_EQ(f->add(PHASE_EXECUTE), r.rc) << r.name << " method " << method;
            if (r.rc == RC_OK) {
                EXPECT_EQ(read_file(f->get_destination()), r.expected) << r.name;
            } else {
                EXPECT_FALSE(path_exists(f->get_destination())) << r.name;
            }
        }
    }
    // Only the bad translations are reported: the copy's read error (233),
    // then message 25 with its code.
    ASSERT_EQ(message_numbers(), (std::vector<int>{233, 25, 233, 25}));
    EXPECT_EQ(package.get_messages().entries()[1].args[1], std::to_string(CHANNEL_READ_ERROR));
    EXPECT_TRUE(sandbox.work_files().empty());
}

// Flips the first byte of every write to one file.
class corrupting_env : public fault_env {
  public:
    explicit corrupting_env(std::string path) : _path(std::move(path)) {}
    int open(const char* path, int flags, mode_t mode) override {
        int fd = fault_env::open(path, flags, mode);
        if (fd >= 0 && _path == path && (flags & (O_WRONLY | O_RDWR)) != 0)
            _fd = fd;
        return fd;
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        if (fd != _fd || count == 0)
            return fault_env::write(fd, buf, count);
        std::string copy(static_cast<const char*>(buf), count);
        copy[0] = static_cast<char>(copy[0] ^ 1);
        return fault_env::write(fd, copy.data(), count);
    }
    int close(int fd) override {
        if (fd == _fd)
            _fd = -1;
        return fault_env::close(fd);
    }

  private:
    std::string _path;
    int _fd = -1;
};

TEST_F(cm_file_test, the_installed_file_is_checked_against_the_entry_crc) {
    const std::string data = random_bytes(30000, 4);
    serve({{"good.bin", data, 8}, {"bad.bin", data, 8}, {"verify.bin", data, 8}});

    auto good = object("d/good.bin");
    good->set_compute_crc(1);
    EXPECT_EQ(good->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(good->get_crc(), crc_of(data));
    // What was checked is offered to callers, so they need not read it.
    uint32_t installed = 0;
    EXPECT_TRUE(good->get_installed_crc(installed));
    EXPECT_EQ(installed, crc_of(data));

    // The disk returns other bytes than were written.
    auto bad = object("d/bad.bin");
    bad->set_compute_crc(1);
    bad->set_unix_attributes(0x0029C000);
    corrupting_env corrupt(sandbox.path("d/bad.bin").to_mbcs());
    {
        scoped_env use(&corrupt);
        EXPECT_EQ(bad->add(PHASE_EXECUTE), RC_FAILED);
    }
    EXPECT_FALSE(bad->get_installed_crc(installed));
    ASSERT_EQ(message_numbers(), std::vector<int>{205});
    // The file stays installed, with its attributes.
    EXPECT_TRUE(path_exists(sandbox.path("d/bad.bin")));
    EXPECT_EQ(mode_of(sandbox.path("d/bad.bin")), 0750u);

    // Verification alone does no CRC work while installing.
    auto verify = object("d/verify.bin");
    verify->set_verify_crc(1);
    verify->set_crc(42);
    EXPECT_EQ(verify->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(verify->get_crc(), 42u);
    EXPECT_FALSE(verify->get_installed_crc(installed));
}

// The read-back of the CRC check comes after the times are set: it must not
// move the access time (an access time older than the write time is one a
// read updates), neither of the installed file nor of a staged one, whose
// commit then finds its times right and sets nothing again.
TEST_F(cm_file_test, the_read_back_leaves_the_access_time_the_package_gives) {
    const std::string data = random_bytes(5000, 6);
    serve({{"direct.bin", data, 0}, {"staged.bin", data, 0}});
    time_values times{};
    times.last_access_time = 1000000000;
    times.last_write_time = 1500000000;
    auto atime_of = [](const pathname& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.mbcs_str(), &st), 0);
        return static_cast<long>(st.st_atime);
    };

    auto direct = object("d/direct.bin");
    direct->set_compute_crc(1);
    direct->set_time(times);
    ASSERT_EQ(direct->add(PHASE_EXECUTE), RC_OK);
    uint32_t installed = 0;
    ASSERT_TRUE(direct->get_installed_crc(installed));
    EXPECT_EQ(atime_of(sandbox.path("d/direct.bin")), 1000000000L);

    auto staged = object("d/staged.bin");
    staged->set_compute_crc(1);
    staged->set_time(times);
    ASSERT_EQ(staged->add(PHASE_PREPARE), RC_OK);
    EXPECT_EQ(atime_of(staged->get_service_path()), 1000000000L);
    fault_env counting;
    {
        scoped_env use(&counting);
        ASSERT_EQ(staged->add(PHASE_COMMIT), RC_OK);
    }
    EXPECT_EQ(counting.calls_of("futimens") + counting.calls_of("utimensat") +
                  counting.calls_of("fchmod") + counting.calls_of("chmod"),
              0);
    EXPECT_EQ(atime_of(sandbox.path("d/staged.bin")), 1000000000L);
    EXPECT_EQ(read_file(sandbox.path("d/staged.bin")), data);

    // A staged file whose times or mode were changed after the staging
    // gets the package's again through the file at the destination.
    serve({{"changed.bin", data, 0}});
    auto changed = object("d/changed.bin");
    changed->set_time(times);
    changed->set_unix_attributes(file::mode_to_mask(0640));
    ASSERT_EQ(changed->add(PHASE_PREPARE), RC_OK);
    const pathname staged_path = changed->get_service_path();
    const struct timespec later[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged_path.mbcs_str(), later, 0), 0);
    ASSERT_EQ(::chmod(staged_path.mbcs_str(), 0600), 0);
    ASSERT_EQ(changed->add(PHASE_COMMIT), RC_OK);
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.path("d/changed.bin").mbcs_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000L);
    EXPECT_EQ(st.st_mtime, 1500000000L);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A destination that may be written but not read (opening it read-write is
// refused) is written all the same and checked by reading it by its path.
TEST_F(cm_file_test, a_destination_refused_for_reading_is_checked_by_its_path) {
    class write_only_env : public corrupting_env {
      public:
        write_only_env(std::string path, bool corrupt)
            : corrupting_env(corrupt ? path : std::string()), _path(std::move(path)) {}
        int open(const char* path, int flags, mode_t mode) override {
            if (_path == path && (flags & O_ACCMODE) == O_RDWR) {
                ++refused;
                errno = EACCES;
                return -1;
            }
            return corrupting_env::open(path, flags, mode);
        }
        int refused = 0;

      private:
        std::string _path;
    };
    const std::string data = random_bytes(50000, 9);
    serve({{"intact.bin", data, 8}, {"damaged.bin", data, 0}});
    struct case_ {
        const char* name;
        bool corrupt;
        int rc;
    };
    for (const case_& c :
         {case_{"d/intact.bin", false, RC_OK}, case_{"d/damaged.bin", true, RC_FAILED}}) {
        SCOPED_TRACE(c.name);
        package.get_messages().clear();
        auto f = object(c.name);
        f->set_compute_crc(1);
        write_only_env refuse(sandbox.path(c.name).to_mbcs(), c.corrupt);
        {
            scoped_env use(&refuse);
            EXPECT_EQ(f->add(PHASE_EXECUTE), c.rc);
        }
        EXPECT_GT(refuse.refused, 0);
        uint32_t installed = 0;
        EXPECT_EQ(f->get_installed_crc(installed), !c.corrupt);
        EXPECT_EQ(message_numbers(), c.corrupt ? std::vector<int>{205} : std::vector<int>{});
        if (!c.corrupt) {
            EXPECT_EQ(read_file(sandbox.path(c.name)), data);
        }
    }
}

TEST_F(cm_file_test, a_missing_entry_is_a_bad_phase) {
    serve({{"only.txt", "only", 0}});
    EXPECT_EQ(object("d/only.txt")->add(PHASE_EXECUTE), RC_OK);
    auto extra = object("d/extra.txt");
    EXPECT_EQ(extra->add(PHASE_EXECUTE), RC_BAD_PHASE);
    EXPECT_TRUE(message_numbers().empty());
    // The destination opened for the data that never came does not stay
    // behind as an empty file.
    EXPECT_FALSE(service_sandbox::exists(sandbox.path("d/extra.txt")));
}

// The steps of every phase trace under add's own name, inside the one
// entry and exit pair of add.
TEST_F(cm_file_test, the_steps_of_a_phase_trace_as_add) {
    write_file(sandbox.path("src/a.txt"), "new");
    serve({{"a.txt", "$(NAME)", 0}});
    trace::set_level(5);
    trace::set_capture(true);
    (void)trace::take_captured();
    auto packaged = object("d/a.txt");
    packaged->set_substitute_variables(1);
    const int executed = packaged->add(PHASE_EXECUTE);
    auto staged = remote_object("d/b.txt", "src/a.txt");
    const int prepared = staged->add(PHASE_PREPARE);
    const int committed = staged->add(PHASE_COMMIT);
    const std::string lines = trace::take_captured();
    trace::set_capture(false);
    trace::set_level(0);
    ASSERT_EQ(executed, RC_OK);
    ASSERT_EQ(prepared, RC_OK);
    ASSERT_EQ(committed, RC_OK);
    for (const char* text :
         {" [I] cm_file::add: token substitution required", " [I] cm_file::add: commit phase"}) {
        EXPECT_NE(lines.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(lines.find("cm_file::add_"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("cm_file::create_parent_dirs"), std::string::npos);
}

// ---------------------------------------------------------------- transactional phases

TEST_F(cm_file_test, a_staged_file_is_committed_and_the_service_area_cleaned) {
    write_file(sandbox.path("src/a.txt"), "new $(NAME)");
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = remote_object("d/a.txt", "src/a.txt");
    f->set_substitute_variables(1);
    f->set_compute_crc(1);

    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    const pathname staged = f->get_service_path();
    ASSERT_TRUE(staged.is_subpath_of(sandbox.area()));
    EXPECT_EQ(read_file(staged), "new world");
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
    // Substitution changed the bytes: the CRC is the staged file's.
    EXPECT_EQ(f->get_crc(), crc_of("new world"));
    EXPECT_EQ(f->add(PHASE_PREPARE_END), RC_OK);

    ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new world");
    EXPECT_FALSE(path_exists(staged));

    ASSERT_EQ(f->add(PHASE_COMMIT_END), RC_OK);
    EXPECT_EQ(text_file(sandbox.work().join("service.ctl")).count(), 0);
    std::vector<pathname> left;
    file(sandbox.area()).list(left, ustring("*"));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(message_numbers().empty());
}

// The staged file is created as a new file: a path that is taken is found
// by that open, settled as prepare settles it, and the entry is read once,
// so the objects after it find their own.
TEST_F(cm_file_test, a_taken_staging_path_is_settled_and_the_stream_stays_in_step) {
    serve(
        {{"one", "first", 0}, {"two", "second", 0}, {"three", "third", 8}, {"four", "fourth", 0}});
    auto first = object("d/a.txt");
    ASSERT_EQ(first->add(PHASE_PREPARE), RC_OK);
    const pathname staged = first->get_service_path();
    ASSERT_EQ(read_file(staged), "first");

    // A whole file of another staging stays; the object gets a name beside it.
    auto second = object("d/a.txt");
    ASSERT_EQ(second->add(PHASE_PREPARE), RC_OK);
    EXPECT_NE(second->get_service_path(), staged);
    EXPECT_EQ(second->get_service_path().get_parent(), staged.get_parent());
    EXPECT_EQ(read_file(second->get_service_path()), "second");
    EXPECT_EQ(read_file(staged), "first");

    // The file of an interrupted copy (its check file stands) is replaced.
    {
        check_file marker(staged, 0);
        ASSERT_EQ(marker.create(), 1);
        auto third = object("d/a.txt");
        ASSERT_EQ(third->add(PHASE_PREPARE), RC_OK);
        EXPECT_EQ(third->get_service_path(), staged);
        EXPECT_EQ(read_file(staged), "third");
        file(marker.get_check_path()).remove(0);
    }

    auto fourth = object("d/b.txt");
    ASSERT_EQ(fourth->add(PHASE_PREPARE), RC_OK);
    EXPECT_EQ(read_file(fourth->get_service_path()), "fourth");
    ASSERT_EQ(fourth->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "fourth");
    EXPECT_TRUE(message_numbers().empty());
}

// The same when a worker writes the staged copy: it finds the path taken
// after the entry was read, and the driver's thread settles it and writes
// the data there.
TEST_F(cm_file_test, a_taken_staging_path_is_settled_when_a_worker_stages_the_file) {
    package.set_bounded_entries(1);
    serve(
        {{"one", "first", 0}, {"two", "second", 0}, {"three", "third", 8}, {"four", "fourth", 0}});
    write_behind behind(1, 4, 1 << 20);
    std::vector<std::unique_ptr<cm_file>> objects;
    auto stage = [&](const std::string& relative, const std::string& data) {
        objects.push_back(object(relative));
        cm_file& f = *objects.back();
        f.set_file_size(static_cast<int32_t>(data.size()));
        package.set_write_behind(&behind);
        int rc = f.add(PHASE_PREPARE);
        package.set_write_behind(nullptr);
        EXPECT_EQ(rc, RC_PENDING) << relative;
        if (rc == RC_PENDING)
            rc = behind.take_oldest()->finish();
        return rc;
    };
    ASSERT_EQ(stage("d/a.txt", "first"), RC_OK);
    const pathname staged = objects[0]->get_service_path();
    ASSERT_EQ(read_file(staged), "first");

    // A whole file of another staging stays; the object gets a name beside it.
    ASSERT_EQ(stage("d/a.txt", "second"), RC_OK);
    EXPECT_NE(objects[1]->get_service_path(), staged);
    EXPECT_EQ(objects[1]->get_service_path().get_parent(), staged.get_parent());
    EXPECT_EQ(read_file(objects[1]->get_service_path()), "second");
    EXPECT_EQ(read_file(staged), "first");

    // The file of an interrupted copy (its check file stands) is replaced.
    {
        check_file marker(staged, 0);
        ASSERT_EQ(marker.create(), 1);
        ASSERT_EQ(stage("d/a.txt", "third"), RC_OK);
        EXPECT_EQ(objects[2]->get_service_path(), staged);
        EXPECT_EQ(read_file(staged), "third");
        file(marker.get_check_path()).remove(0);
    }

    // The stream stayed in step.
    ASSERT_EQ(stage("d/b.txt", "fourth"), RC_OK);
    EXPECT_EQ(read_file(objects[3]->get_service_path()), "fourth");
    ASSERT_EQ(objects[3]->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "fourth");
    EXPECT_TRUE(message_numbers().empty());
}

TEST_F(cm_file_test, commit_makes_the_staged_data_durable_before_the_rename) {
    write_file(sandbox.path("src/a.txt"), "new");
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = remote_object("d/a.txt", "src/a.txt");
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    const pathname staged = f->get_service_path();

    // Records the order of the calls that matter for durability.
    class recording_env : public fault_env {
      public:
        int open(const char* path, int flags, mode_t mode) override {
            int fd = fault_env::open(path, flags, mode);
            if (fd >= 0)
                names[fd] = path;
            return fd;
        }
        int fsync(int fd) override {
            calls.push_back("fsync " + names[fd]);
            return refused() ? -1 : fault_env::fsync(fd);
        }
        int syncfs(int fd) override {
            calls.push_back("syncfs " + names[fd]);
            return refused() ? -1 : fault_env::syncfs(fd);
        }
        int rename(const char* from, const char* to) override {
            calls.push_back(std::string("rename ") + to);
            return fault_env::rename(from, to);
        }
        bool refused() {
            if (fail_syncs)
                errno = EIO;
            return fail_syncs;
        }
        bool fail_syncs = false;
        std::map<int, std::string> names;
        std::vector<std::string> calls;
    };
    const std::string dest = sandbox.path("d/a.txt").to_mbcs();
    {
        recording_env rec;
        scoped_env use(&rec);
        rec.fail_syncs = true;
        // The data cannot be made durable: the destination is not replaced.
        EXPECT_EQ(f->add(PHASE_COMMIT), RC_FAILED);
        EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
        EXPECT_EQ(read_file(staged), "new");

        rec.fail_syncs = false;
        rec.calls.clear();
        ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
        // The staged data (one sync of its file system covers every staged
        // file), then the rename; the directory of the new name is made
        // durable once for the whole commit, before the service area goes:
        // by a sync of its file system, or by its own where that fails.
        EXPECT_EQ(rec.calls,
                  (std::vector<std::string>{"syncfs " + staged.to_mbcs(), "rename " + dest}));
        int error = 0;
        EXPECT_EQ(sync_deferred_directories(error), 1);
        EXPECT_NE(
            std::find(rec.calls.begin(), rec.calls.end(), "syncfs " + sandbox.path("d").to_mbcs()),
            rec.calls.end());
        EXPECT_EQ(f->add(PHASE_PREPARE), RC_OK);
        ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
        rec.calls.clear();
        rec.fail_calls_of("syncfs", EINVAL);
        EXPECT_EQ(sync_deferred_directories(error), 1);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"syncfs " + sandbox.path("d").to_mbcs(),
                                                       "fsync " + sandbox.path("d").to_mbcs()}));
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
}

// The directory that received the new name is synced at the end of the
// commit: when that sync fails, the end of the commit fails and keeps the
// service area and its line, and a second attempt completes it.
TEST_F(cm_file_test, a_directory_that_cannot_be_synced_fails_the_end_of_the_commit) {
    write_file(sandbox.path("src/a.txt"), "new");
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = remote_object("d/a.txt", "src/a.txt");
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");

    const pathname control = sandbox.work().join("service.ctl");
    // Neither the directory's file system nor the directory itself can be
    // synced.
    class no_sync_env : public fault_env {
      public:
        int fsync(int) override { return refuse(); }
        int syncfs(int) override { return refuse(); }
        int refuse() {
            ++refused;
            errno = EIO;
            return -1;
        }
        int refused = 0;
    };
    no_sync_env faults;
    {
        scoped_env use(&faults);
        EXPECT_EQ(f->add(PHASE_COMMIT_END), RC_FAILED);
    }
    EXPECT_GT(faults.refused, 0);
    EXPECT_EQ(text_file(control).count(), 1);
    EXPECT_EQ(deferred_directory_count(), 1u);

    EXPECT_EQ(f->add(PHASE_COMMIT_END), RC_OK);
    EXPECT_EQ(text_file(control).count(), 0);
    EXPECT_EQ(deferred_directory_count(), 0u);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
}

TEST_F(cm_file_test, commit_falls_back_to_a_copy_when_the_rename_fails) {
    write_file(sandbox.path("src/a.txt"), "new");
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = remote_object("d/a.txt", "src/a.txt");
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    const pathname staged = f->get_service_path();
    fault_env faults;
    {
        scoped_env use(&faults);
        faults.fail_calls_of("rename", EXDEV);
        EXPECT_EQ(f->add(PHASE_COMMIT), RC_OK);
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
    // The staged file is copied, so it stays until the end of the commit.
    EXPECT_TRUE(path_exists(staged));
    // The object itself keeps its paths.
    EXPECT_EQ(f->get_service_path(), staged);
    EXPECT_EQ(f->get_source(), sandbox.path("src/a.txt"));

    // A staged file that is locked cannot be copied in.
    write_file(sandbox.path("d/a.txt"), "old");
    lock_holder lock(staged);
    ASSERT_TRUE(lock.held());
    {
        scoped_env use(&faults);
        EXPECT_EQ(f->add(PHASE_COMMIT), RC_FAILED);
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
    EXPECT_EQ(message_numbers(), std::vector<int>{116});
}

TEST_F(cm_file_test, commit_inside_a_verify_container_copies_the_staged_file) {
    write_file(sandbox.path("src/a.txt"), "new");
    cm_command container;
    container.set_name("verify");
    auto f = remote_object("d/a.txt", "src/a.txt");
    f->set_container(&container);
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    const pathname staged = f->get_service_path();
    ::chmod(staged.mbcs_str(), 0600);
    f->set_unix_attributes(0x0029C000);

    EXPECT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new");
    EXPECT_TRUE(path_exists(staged));
    // Copied as it is: the object's attributes are not written again.
    EXPECT_EQ(mode_of(sandbox.path("d/a.txt")), 0600u);
}

TEST_F(cm_file_test, commit_without_a_staged_file_does_nothing_unless_it_cannot_tell) {
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = object("d/a.txt");
    f->set_service_path(sandbox.path("area/none"));
    EXPECT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(f->add(PHASE_AFTER_REBOOT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");

    // A staged file that can neither be opened nor looked at is not taken
    // for a missing one.
    write_file(sandbox.path("area/none"), "new");
    class unseen_env : public fault_env {
      public:
        explicit unseen_env(std::string path) : _path(std::move(path)) {}
        int open(const char* path, int flags, mode_t mode) override {
            return _path == path ? refuse() : fault_env::open(path, flags, mode);
        }
        int lstat(const char* path, struct stat* st) override {
            return _path == path ? refuse() : fault_env::lstat(path, st);
        }

      private:
        int refuse() {
            errno = EIO;
            return -1;
        }
        std::string _path;
    };
    unseen_env faults(sandbox.path("area/none").to_mbcs());
    {
        scoped_env use(&faults);
        EXPECT_EQ(f->add(PHASE_COMMIT), RC_FAILED);
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
}

TEST_F(cm_file_test, before_and_after_a_reboot_the_staged_file_is_committed) {
    write_file(sandbox.path("src/a.txt"), "one");
    write_file(sandbox.path("src/b.txt"), "two");
    auto a = remote_object("d/a.txt", "src/a.txt");
    auto b = remote_object("d/b.txt", "src/b.txt");
    ASSERT_EQ(a->add(PHASE_PREPARE), RC_OK);
    ASSERT_EQ(b->add(PHASE_PREPARE), RC_OK);
    EXPECT_EQ(a->add(PHASE_BEFORE_REBOOT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "one");
    EXPECT_EQ(b->add(PHASE_AFTER_REBOOT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "two");
    // The object keeps its staging path for the end of the commit.
    EXPECT_FALSE(b->get_service_path().is_empty());
}

TEST_F(cm_file_test, end_of_commit_removes_temporary_files_first) {
    write_file(sandbox.path("src/t.txt"), "t");
    auto f = remote_object("d/t.txt", "src/t.txt");
    f->set_temporary(1);
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    ASSERT_TRUE(path_exists(sandbox.path("d/t.txt")));
    EXPECT_EQ(f->add(PHASE_COMMIT_END), RC_OK);
    EXPECT_FALSE(path_exists(sandbox.path("d/t.txt")));
    EXPECT_EQ(text_file(sandbox.work().join("service.ctl")).count(), 0);
}

// ---------------------------------------------------------------- backup

TEST_F(cm_file_test, backup_keeps_a_copy_of_the_destination_in_the_service_area) {
    write_file(sandbox.path("d/a.txt"), "current a");
    write_file(sandbox.path("d/sub/b.txt"), "current b");
    auto a = object("d/a.txt");
    auto b = object("d/sub/b.txt");
    // The service area does not exist yet on a fresh volume.
    file(sandbox.area()).remove(1);

    ASSERT_EQ(a->add(PHASE_BACKUP), RC_OK);
    ASSERT_EQ(b->add(PHASE_BACKUP), RC_OK);
    // The undo package restores from the backup copies.
    EXPECT_TRUE(a->get_source().is_subpath_of(sandbox.area()));
    EXPECT_EQ(read_file(a->get_source()), "current a");
    EXPECT_EQ(read_file(b->get_source()), "current b");
    EXPECT_EQ(b->get_source().get_parent().get_parent(), a->get_source().get_parent());
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "current a");

    // Both objects of the package share one backup directory and one line.
    text_file control(sandbox.work().join("service.ctl"));
    ASSERT_EQ(control.count(), 1);
    const std::string key = "pkg 1.0 " + sandbox.root().get_volume().to_mbcs() + " :: ";
    EXPECT_EQ(control[0].to_mbcs().rfind(key, 0), 0u);
    EXPECT_EQ(pathname(control[0].substr(key.size())).get_file().to_mbcs().rfind("bk", 0), 0u);

    // A missing destination cannot be backed up.
    auto missing = object("d/missing.txt");
    EXPECT_EQ(missing->add(PHASE_BACKUP), RC_FAILED);
}

// A locked destination is backed up like any other when it can be read.
// When it cannot be copied, the copy cannot be taken at the next boot
// either, so the backup fails and says why; an unlocked file that cannot be
// copied fails without a message of its own.
TEST_F(cm_file_test, backup_of_a_file_that_cannot_be_copied_fails) {
    // Refuses the copy's plain read-only open of one path (lock probes open
    // it non-blocking and still succeed).
    class unreadable_env : public fault_env {
      public:
        explicit unreadable_env(std::string path) : _path(std::move(path)) {}
        int open(const char* path, int flags, mode_t mode) override {
            if (_path == path && flags == (O_RDONLY | O_NOCTTY)) {
                errno = EACCES;
                return -1;
            }
            return fault_env::open(path, flags, mode);
        }

      private:
        std::string _path;
    };
    const struct {
        const char* name;
        bool locked;
        bool readable;
        int rc;
        std::vector<int> messages;
    } cases[] = {
        {"locked_readable", true, true, RC_OK, {}},
        {"locked_unreadable", true, false, RC_FAILED, {115}},
        {"free_unreadable", false, false, RC_FAILED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        package.get_messages().clear();
        const std::string relative = std::string("d/") + c.name + ".txt";
        write_file(sandbox.path(relative), "current");
        std::unique_ptr<lock_holder> lock;
        if (c.locked) {
            lock = std::make_unique<lock_holder>(sandbox.path(relative));
            ASSERT_TRUE(lock->held());
        }
        auto f = object(relative);
        unreadable_env unreadable(sandbox.path(relative).to_mbcs());
        fault_env plain;
        {
            scoped_env use(c.readable ? &plain : &unreadable);
            EXPECT_EQ(f->add(PHASE_BACKUP), c.rc);
        }
        EXPECT_EQ(message_numbers(), c.messages);
        // The undo package restores from the copy: there is one exactly
        // when the backup succeeded.
        EXPECT_EQ(path_exists(f->get_source()), c.rc == RC_OK);
        if (c.rc == RC_OK) {
            EXPECT_EQ(read_file(f->get_source()), "current");
        }
        EXPECT_EQ(read_file(sandbox.path(relative)), "current");
    }
}

// The backup line starts with the same key as the package's staging line:
// staging must not take the backup directory for its service directory,
// and the cleanup at the end of the install must not delete the undo copies.
TEST_F(cm_file_test, a_transactional_install_after_a_backup_keeps_the_backup) {
    write_file(sandbox.path("d/a.txt"), "current a");
    write_file(sandbox.path("src/a.txt"), "new a");
    auto backup = object("d/a.txt");
    ASSERT_EQ(backup->add(PHASE_BACKUP), RC_OK);
    const pathname copy = backup->get_source();
    ASSERT_EQ(read_file(copy), "current a");

    auto f = remote_object("d/a.txt", "src/a.txt");
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    EXPECT_FALSE(f->get_service_path().is_subpath_of(copy.get_parent().get_parent()));
    ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    ASSERT_EQ(f->add(PHASE_COMMIT_END), RC_OK);

    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "new a");
    EXPECT_EQ(read_file(copy), "current a");
    text_file control(sandbox.work().join("service.ctl"));
    ASSERT_EQ(control.count(), 1);
    EXPECT_NE(control[0].find(ustring("/bk")), ustring::npos);
}

// A locked destination moved aside for the copy comes back when the copy
// fails: the end of the run deletes what was moved aside.
TEST_F(cm_file_test, a_failed_copy_puts_a_locked_destination_back) {
    write_file(sandbox.path("src/a.txt"), "new");
    write_file(sandbox.path("d/a.txt"), "old");
    auto f = remote_object("d/a.txt", "src/a.txt");
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    held_lock lock(sandbox.path("d/a.txt"));
    ASSERT_TRUE(lock.ok());

    // The staged file's rename onto the destination and the copy into it
    // both fail.
    class refusing_env : public fault_env {
      public:
        explicit refusing_env(std::string dest) : _dest(std::move(dest)) {}
        // Only the staged file's rename: the original may come back.
        int rename(const char* from, const char* to) override {
            if (_dest == to && pathname(from).get_file().starts_with(ustring("BK")) == false) {
                errno = EXDEV;
                return -1;
            }
            return fault_env::rename(from, to);
        }
        int open(const char* path, int flags, mode_t mode) override {
            if (_dest == path && (flags & (O_WRONLY | O_RDWR)) != 0) {
                errno = ENOSPC;
                return -1;
            }
            return fault_env::open(path, flags, mode);
        }

      private:
        std::string _dest;
    };
    {
        refusing_env refusing(sandbox.path("d/a.txt").to_mbcs());
        scoped_env use(&refusing);
        EXPECT_EQ(f->add(PHASE_COMMIT), RC_FAILED);
    }
    EXPECT_EQ(read_file(sandbox.path("d/a.txt")), "old");
    EXPECT_TRUE(f->get_locked_backup().is_empty());
    std::vector<pathname> left;
    file(sandbox.path("d")).list(left, "BK*");
    EXPECT_TRUE(left.empty());
}
// An entry may deliver what its object declares and not a byte more: one
// that passes the declared size fails as it does, stored or deflated, and
// nothing of it stays; declared at its true size it installs.
TEST_F(cm_file_test, an_entry_larger_than_its_object_declares_is_refused) {
    const std::string big(1 << 20, 'z');
    struct bound_case {
        int method;
        int32_t declared;
        int rc;
    };
    const bound_case cases[] = {{0, 1000, RC_FAILED},
                                {8, 1000, RC_FAILED},
                                {8, 0, RC_FAILED},
                                {0, static_cast<int32_t>(big.size()), RC_OK},
                                {8, static_cast<int32_t>(big.size()), RC_OK}};
    int n = 0;
    for (const bound_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " declared " + std::to_string(c.declared));
        cm_package own;  // bounded, as every package is unless told otherwise
        const pathname archive = sandbox.path("bound" + std::to_string(n) + ".zip");
        const pathname dest = sandbox.path("d/bound" + std::to_string(n++) + ".bin");
        write_archive(archive, {{"x.bin", big, c.method}});
        own.set_raw_stream(std::make_unique<file_input_channel>(archive));
        start_reader(own);
        own.set_connected(1);
        cm_file f;
        f.set_destination(dest);
        f.set_package(&own);
        f.set_file_size(c.declared);
        EXPECT_EQ(f.add(PHASE_EXECUTE), c.rc);
        if (c.rc == RC_OK) {
            EXPECT_EQ(read_file(dest), big);
        } else {
            EXPECT_FALSE(path_exists(dest));
            std::vector<int> numbers;
            for (const auto& m : own.get_messages().entries())
                numbers.push_back(m.number);
            EXPECT_EQ(numbers, (std::vector<int>{233, 25}));  // the read, then the file
        }
    }
}

}  // namespace
