// Interrupted transfers: the restart cycle of a file entry against a
// package stream that breaks like a network connection, and passing over
// entries with skip_data.
//
// The test plays the engine's front end: after RC_NETWORK_ERROR it keeps the
// object in its binary form (as the engine does between attempts),
// reconnects the stream at the package's current_offset when the object
// left restart data or the package got the skipping mark, and otherwise
// starts a fresh reader at the start of the entry that was being read; then
// it marks the package connected and runs the phase again.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/export.h"
#include "file/cm_file.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"

FSD_EXPORT codable* make_CmFile();

namespace {

// Where an entry lies in the raw stream.
struct entry_place {
    long header = 0;
    long data = 0;
    long compressed = 0;
};

std::vector<entry_place> places_of(const std::string& archive) {
    fault_stream raw(archive);
    raw.inhibit(1);
    unzipping_channel reader(&raw);
    std::vector<entry_place> out;
    while (zip_entry* e = reader.get_next_entry()) {
        unsigned char buf[4096];
        while (reader.read(buf, sizeof buf) != -1) {
        }
        out.push_back({e->get_header_offset(), e->get_data_offset(),
                       static_cast<long>(e->get_compressed_size())});
    }
    return out;
}

class restart_test : public ::testing::Test {
  protected:
    restart_test() {
        factory_registry::instance().register_factory("make_CmFile", make_CmFile);
        package.set_name("pkg");
        package.set_version("1.0");
        package.get_variables().set("NAME", "world");
    }

    // Builds the archive and serves it through a breaking stream; `damage`
    // may change the archive's bytes first.  Once per package: readers keep
    // pointers to the raw stream they read.
    template <typename Damage = void (*)(std::string&)>
    void serve(
        const std::vector<archive_member>& members, Damage damage = [](std::string&) {}) {
        const pathname path = sandbox.path("package.zip");
        write_archive(path, members);
        for (const archive_member& m : members)
            sizes[m.name] = static_cast<int32_t>(m.data.size());
        archive = read_file(path);
        places = places_of(archive);
        ASSERT_EQ(places.size(), members.size());
        damage(archive);
        auto raw = std::make_unique<fault_stream>(archive);
        stream = raw.get();
        package.set_raw_stream(std::move(raw));
        start_reader(package);
        package.set_connected(1);
    }

    // Continues the stream with a fresh reader at the header of entry `i`.
    void restart_at_entry(size_t i) {
        stream->reconnect(places[i].header);
        start_reader(package, places[i].header);
    }

    std::unique_ptr<cm_file> object(const std::string& relative, int method) {
        auto f = std::make_unique<cm_file>();
        f->set_destination(sandbox.path(relative));
        f->set_compression_method(static_cast<int16_t>(method));
        f->set_package(&package);
        // Declared as packing would: the size of the entry it installs.
        auto size = sizes.find(relative);
        if (size != sizes.end())
            f->set_file_size(size->second);
        return f;
    }

    // The engine keeps the object in binary form between attempts.
    void keep_and_restore(std::unique_ptr<cm_file>& f) {
        const std::string bytes = encoder::encode(*f);
        std::string error;
        std::unique_ptr<codable> back = decoder::decode(bytes, &error);
        ASSERT_NE(back, nullptr) << error;
        auto* restored = dynamic_cast<cm_file*>(back.get());
        ASSERT_NE(restored, nullptr);
        back.release();
        f.reset(restored);
        f->set_package(&package);
    }

    // Runs `phase` of each object in turn, reconnecting after network
    // errors.  Returns the first result that is neither RC_OK nor a network
    // error; counts the network errors in `breaks`.
    int run(std::vector<std::unique_ptr<cm_file>>& objects, int phase) {
        for (size_t i = 0; i < objects.size(); ++i) {
            // At an entry boundary the reader's count is where the next
            // header starts: the front end remembers it.
            const long entry_start = package.get_reader()->get_bytes_read();
            EXPECT_EQ(entry_start, places[i].header) << "object " << i;
            for (int attempt = 0;; ++attempt) {
                const int rc = objects[i]->add(phase);
                if (rc != RC_NETWORK_ERROR) {
                    if (rc != RC_OK)
                        return rc;
                    EXPECT_EQ(objects[i]->get_restart_flag(), 0);
                    break;
                }
                ++breaks;
                if (attempt > 10)
                    return -1;
                keep_and_restore(objects[i]);
                if (objects[i]->is_during_a_restart() != 0 || package.get_skipping() != 0) {
                    stream->reconnect(package.get_current_offset());
                    if (package.get_skipping() != 0) {
                        package.set_skipping(0);
                        start_reader(package, package.get_current_offset());
                    }
                } else {
                    stream->reconnect(entry_start);
                    start_reader(package, entry_start);
                }
                package.set_connected(1);
            }
        }
        return RC_OK;
    }

    // No restart, check or temporary file is left in the working directory.
    // The service control file may stay (empty) after a staged install.
    void expect_clean_working_dir() {
        for (const std::string& name : sandbox.work_files()) {
            if (name == "service.ctl") {
                EXPECT_EQ(read_file(sandbox.work().join(name)), "");
            } else {
                ADD_FAILURE() << "left in the working directory: " << name;
            }
        }
    }

    install_sandbox sandbox;
    cm_package package;
    std::map<std::string, int32_t> sizes;  // of the served entries, by name
    std::string archive;
    std::vector<entry_place> places;
    fault_stream* stream = nullptr;
    int breaks = 0;
};

// ---------------------------------------------------------------- the restart cycle

struct cycle_case {
    const char* name;
    int method;
    // Break points relative to the start of the first entry's data (a
    // negative value: relative to its end, -1 being the last data byte).
    std::vector<long> first;
    // Break points relative to the start of the second entry's data.
    std::vector<long> second;
};

// Test listings show the case by its name.
void PrintTo(const cycle_case& c, std::ostream* os) {
    *os << c.name;
}

class restart_cycle_test : public restart_test, public ::testing::WithParamInterface<cycle_case> {};

TEST_P(restart_cycle_test, ends_with_identical_files_and_no_restart_data) {
    const cycle_case& c = GetParam();
    const std::string a = random_bytes(200000, 11);
    const std::string b = random_bytes(60000, 12);
    const std::string tail = "the third entry follows the resumed ones";
    serve({{"d/a.bin", a, c.method}, {"d/b.bin", b, c.method}, {"d/c.txt", tail, c.method}});

    std::set<long> points;
    for (long p : c.first)
        points.insert(p >= 0 ? places[0].data + p : places[0].data + places[0].compressed + p + 1);
    for (long p : c.second)
        points.insert(places[1].data + p);
    stream->set_break_points(points);

    std::vector<std::unique_ptr<cm_file>> objects;
    objects.push_back(object("d/a.bin", c.method));
    objects.push_back(object("d/b.bin", c.method));
    objects.push_back(object("d/c.txt", c.method));
    ASSERT_EQ(run(objects, PHASE_EXECUTE), RC_OK);

    EXPECT_EQ(breaks, static_cast<int>(points.size()));
    EXPECT_EQ(read_file(sandbox.path("d/a.bin")), a);
    EXPECT_EQ(read_file(sandbox.path("d/b.bin")), b);
    EXPECT_EQ(read_file(sandbox.path("d/c.txt")), tail);
    for (auto& f : objects)
        EXPECT_EQ(f->is_during_a_restart(), 0);
    expect_clean_working_dir();
    EXPECT_TRUE(package.get_messages().entries().empty());
}

// Break points inside data land at several distances from the 4096-byte
// pieces of deflated data; the deflated entries are about the size of their
// data, since random bytes do not compress.
INSTANTIATE_TEST_SUITE_P(
    breaks, restart_cycle_test,
    ::testing::Values(cycle_case{"stored_one", 0, {5000}, {}},
                      cycle_case{"stored_two", 0, {100, 90000}, {}},
                      cycle_case{"stored_three", 0, {1, 4096, 150000}, {}},
                      cycle_case{"stored_last_byte", 0, {-1}, {}},
                      cycle_case{"stored_then_later", 0, {70000}, {30000}},
                      cycle_case{"deflated_one", 8, {5000}, {}},
                      cycle_case{"deflated_two", 8, {100, 90000}, {}},
                      cycle_case{"deflated_three", 8, {1, 8192, 150000}, {}},
                      cycle_case{"deflated_last_byte", 8, {-1}, {}},
                      cycle_case{"deflated_then_later", 8, {70000}, {30000, 50000}}),
    [](const ::testing::TestParamInfo<cycle_case>& info) { return std::string(info.param.name); });

TEST_F(restart_test, the_restart_state_between_two_attempts) {
    const std::string a = random_bytes(50000, 5);
    serve({{"d/a.bin", a, 0}, {"d/b.txt", "next", 0}});
    stream->fail_after(places[0].data + 20000);
    auto f = object("d/a.bin", 0);

    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
    // The bytes received so far are in a restart file; the destination is
    // gone and the engine resumes where the data stopped.
    EXPECT_EQ(f->is_during_a_restart(), 1);
    EXPECT_FALSE(path_exists(f->get_destination()));
    const pathname first = f->get_restart_file();
    EXPECT_EQ(first.get_parent(), sandbox.work());
    EXPECT_EQ(first.get_file().to_mbcs().rfind("re", 0), 0u);
    EXPECT_EQ(read_file(first), a.substr(0, 20000));
    EXPECT_EQ(package.get_current_offset(), places[0].data + 20000);
    ASSERT_NE(f->get_restart_entry(), nullptr);
    EXPECT_EQ(f->get_restart_entry()->get_name(), ustring("d/a.bin"));

    // A second break replaces the restart file.
    keep_and_restore(f);
    EXPECT_EQ(f->get_restart_file(), first);
    stream->fail_after(places[0].data + 40000);
    stream->reconnect(package.get_current_offset());
    unzipping_channel* before = package.get_reader();
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
    EXPECT_NE(package.get_reader(), before);
    EXPECT_FALSE(path_exists(first));
    ASSERT_NE(f->get_restart_file(), first);
    EXPECT_EQ(read_file(f->get_restart_file()), a.substr(0, 40000));
    EXPECT_EQ(f->get_restart_entry()->get_name(), ustring("restart_entry"));
    EXPECT_EQ(package.get_current_offset(), places[0].data + 40000);

    // Success: the restart file goes, the field keeps its path.
    stream->reconnect(package.get_current_offset());
    const pathname second = f->get_restart_file();
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(f->get_destination()), a);
    EXPECT_EQ(f->get_restart_file(), second);
    EXPECT_FALSE(path_exists(second));
    EXPECT_EQ(f->is_during_a_restart(), 0);

    // The following object reads its entry from the resumed reader.
    auto next = object("d/b.txt", 0);
    EXPECT_EQ(next->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "next");
    expect_clean_working_dir();
}

TEST_F(restart_test, a_deflated_restart_copy_continues_the_original_data) {
    const std::string a = random_bytes(30000, 8);
    serve({{"d/a.bin", a, 8}});
    stream->fail_after(places[0].data + 17000);
    auto f = object("d/a.bin", 8);
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
    // The whole pieces delivered so far, compressed again, are byte for byte
    // the start of the entry's data; the stream resumes right after them.
    const std::string restart = read_file(f->get_restart_file());
    ASSERT_FALSE(restart.empty());
    EXPECT_EQ(restart, archive.substr(static_cast<size_t>(places[0].data), restart.size()));
    EXPECT_EQ(package.get_current_offset(), places[0].data + static_cast<long>(restart.size()));
}

TEST_F(restart_test, a_broken_resume_does_not_try_again) {
    serve({{"d/a.bin", random_bytes(10000, 2), 0}});
    stream->fail_after(places[0].data + 3000);
    auto f = object("d/a.bin", 0);
    ASSERT_EQ(f->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
    // The restart file disappeared meanwhile.
    file(f->get_restart_file()).remove(0);
    stream->reconnect(package.get_current_offset());
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(f->is_during_a_restart(), 0);
    EXPECT_TRUE(package.get_messages().entries().empty());
}

TEST_F(restart_test, a_staged_file_resumes_too) {
    const std::string a = random_bytes(120000, 21);
    serve({{"d/a.bin", a, 8}, {"d/b.txt", "after", 8}});
    stream->set_break_points({places[0].data + 10000, places[0].data + 60000});
    std::vector<std::unique_ptr<cm_file>> objects;
    objects.push_back(object("d/a.bin", 8));
    objects.push_back(object("d/b.txt", 8));
    ASSERT_EQ(run(objects, PHASE_PREPARE), RC_OK);
    EXPECT_EQ(breaks, 2);
    for (auto& f : objects) {
        ASSERT_FALSE(f->get_service_path().is_empty());
        EXPECT_EQ(f->is_during_a_restart(), 0);
    }
    EXPECT_EQ(read_file(objects[0]->get_service_path()), a);
    for (auto& f : objects)
        ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/a.bin")), a);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "after");
    for (auto& f : objects)
        ASSERT_EQ(f->add(PHASE_COMMIT_END), RC_OK);
    expect_clean_working_dir();
}

TEST_F(restart_test, a_break_at_a_header_reads_the_entry_again) {
    serve({{"d/a.txt", "first", 0}, {"d/b.txt", "second", 8}});
    stream->fail_after(places[1].header + 10);
    std::vector<std::unique_ptr<cm_file>> objects;
    objects.push_back(object("d/a.txt", 0));
    objects.push_back(object("d/b.txt", 8));
    ASSERT_EQ(run(objects, PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "second");
    expect_clean_working_dir();
}

TEST_F(restart_test, translated_data_and_open_tokens_cannot_resume) {
    // Translation changes the bytes written, so they cannot stand for the
    // bytes received.
    const std::string text(20000, 'x');
    serve({{"d/t.txt", text, 0}});
    stream->fail_after(places[0].data + 5000);
    auto t = object("d/t.txt", 0);
    t->set_translate(1);
    EXPECT_EQ(t->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_FALSE(path_exists(sandbox.path("d/t.txt")));
    ASSERT_EQ(package.get_messages().count(), 1u);
    EXPECT_EQ(package.get_messages().entries()[0].number, 25);
    EXPECT_EQ(package.get_messages().entries()[0].args[1], "12");
    EXPECT_EQ(t->is_during_a_restart(), 0);
    expect_clean_working_dir();
}

TEST_F(restart_test, substituted_data_resumes_unless_a_token_is_open) {
    std::string text(10000, 'a');
    text += "$(NAME)";
    text += std::string(10000, 'b');
    const std::string expected = std::string(10000, 'a') + "world" + std::string(10000, 'b');
    serve({{"d/open.txt", text, 0}, {"d/s.txt", text, 0}});

    // Broken inside the token: the channel holds part of it.
    stream->fail_after(places[0].data + 10003);
    auto open = object("d/open.txt", 0);
    open->set_substitute_variables(1);
    EXPECT_EQ(open->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(open->is_during_a_restart(), 0);
    EXPECT_FALSE(path_exists(sandbox.path("d/open.txt")));
    ASSERT_EQ(package.get_messages().count(), 1u);
    EXPECT_EQ(package.get_messages().entries()[0].number, 25);

    // Broken before any token: the bytes written are the bytes received.
    restart_at_entry(1);
    stream->fail_after(places[1].data + 4000);
    auto f = object("d/s.txt", 0);
    f->set_substitute_variables(1);
    ASSERT_EQ(f->add(PHASE_EXECUTE), RC_NETWORK_ERROR);
    keep_and_restore(f);
    stream->reconnect(package.get_current_offset());
    ASSERT_EQ(f->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/s.txt")), expected);
    expect_clean_working_dir();
}

// ---------------------------------------------------------------- skip_data

TEST_F(restart_test, skip_data_passes_over_an_entry) {
    serve({{"d/a.bin", random_bytes(9000, 1), 8}, {"d/b.txt", "b", 0}, {"d/c.txt", "c", 0}});
    auto skipped = object("d/a.bin", 8);
    EXPECT_EQ(skipped->skip_data(), RC_OK);
    EXPECT_FALSE(path_exists(sandbox.path("d/a.bin")));
    EXPECT_EQ(object("d/b.txt", 0)->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "b");

    // A remote file has no entry: nothing is read.
    auto remote = object("d/elsewhere.txt", 0);
    remote->set_remote(1);
    EXPECT_EQ(remote->skip_data(), RC_OK);
    EXPECT_EQ(package.get_reader()->get_bytes_read(), places[2].header);
    EXPECT_EQ(object("d/c.txt", 0)->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/c.txt")), "c");
}

TEST_F(restart_test, skip_data_cut_in_a_stored_entry_marks_the_stream_past_it) {
    serve({{"d/a.bin", random_bytes(1000, 4), 0}, {"d/b.txt", "b", 0}});
    stream->fail_after(places[0].data + 500);
    auto skipped = object("d/a.bin", 0);
    EXPECT_EQ(skipped->skip_data(), RC_NETWORK_ERROR);
    // Past the data and its 16-byte descriptor: where the next header starts.
    EXPECT_EQ(package.get_current_offset(), places[0].data + 1000 + 16);
    EXPECT_EQ(package.get_current_offset(), places[1].header);
    EXPECT_EQ(package.get_reader()->get_bytes_read(), places[1].header);
    EXPECT_EQ(package.get_skipping(), 1);

    // The engine resumes after the entry; the next object finds its own.
    restart_at_entry(1);
    package.set_skipping(0);
    EXPECT_EQ(object("d/b.txt", 0)->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/b.txt")), "b");
}

TEST_F(restart_test, skip_data_cut_in_a_deflated_entry_only_reports_it) {
    serve({{"d/a.bin", random_bytes(20000, 4), 8}});
    package.set_current_offset(1234);
    stream->fail_after(places[0].data + 7000);
    EXPECT_EQ(object("d/a.bin", 8)->skip_data(), RC_NETWORK_ERROR);
    EXPECT_EQ(package.get_current_offset(), 1234);
    EXPECT_EQ(package.get_skipping(), 0);
    EXPECT_TRUE(package.get_messages().entries().empty());
}

TEST_F(restart_test, skip_data_of_corrupt_data_fails) {
    // One damaged data byte: the entry's CRC no longer matches.
    serve({{"d/a.bin", random_bytes(3000, 6), 0}},
          [this](std::string& bytes) { bytes[static_cast<size_t>(places[0].data + 10)] ^= 0x55; });
    EXPECT_EQ(object("d/a.bin", 0)->skip_data(), RC_FAILED);
    ASSERT_EQ(package.get_messages().count(), 1u);
    EXPECT_EQ(package.get_messages().entries()[0].number, 82);
    EXPECT_TRUE(package.get_messages().entries()[0].args.empty());
}

TEST_F(restart_test, early_failures_pass_over_the_entry) {
    // The parent cannot be created, then a delta that cannot be rebuilt:
    // both objects fail, and the third one still reads its own entry.
    write_file(sandbox.path("blocker"), "");
    serve({{"blocker/sub/a.txt", "a", 0}, {"d/delta.bin", "delta", 8}, {"d/c.txt", "c", 0}});
    EXPECT_EQ(object("blocker/sub/a.txt", 0)->add(PHASE_EXECUTE), RC_FAILED);
    auto delta = object("d/delta.bin", 8);
    delta->set_base_crc(0x12345678);
    EXPECT_EQ(delta->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_FALSE(path_exists(sandbox.path("d/delta.bin")));
    EXPECT_EQ(object("d/c.txt", 0)->add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(read_file(sandbox.path("d/c.txt")), "c");
}
}  // namespace
