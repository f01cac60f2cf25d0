// A file shipped as a delta, installed by cm_file: the old file at the
// destination is the base; the delta arrives as the file's archive entry
// and is rebuilt into the new file.  A failed installation puts the base
// back, so that the old version stays and a resumed transfer finds it.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/delta/delta_encoder.h"
#include "engine/delta/delta_format.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/export.h"
#include "file/cm_file.h"
#include "tests/delta_pairs.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"

// Declared at global scope on purpose: inside the unnamed namespace below it would name a
// different function, local to this file, and would not link.
FSD_EXPORT codable* make_CmFile();

namespace {

// Encodes with default options. A failure is recorded but does not stop the test, which then goes
// on with whatever the sink holds.
std::string delta_of(const std::string& base, const std::string& version) {
    fsdelta::memory_sink out;
    std::string detail;
    EXPECT_EQ(fsdelta::encode_matched(reinterpret_cast<const uint8_t*>(base.data()), base.size(),
                                      reinterpret_cast<const uint8_t*>(version.data()),
                                      version.size(), {}, out, detail),
              fsdelta::DELTA_OK);
    return out.data();
}

// Starts from the same initial value as the engine's own CRC, so the result can be given to a
// cm_file as base or result CRC.
uint32_t crc_of(const std::string& s) {
    return crc32_update(crc32_initial, s.data(), s.size());
}

// A package archive as a delta package is written: the delta entry
// records the CRC-32 of the file it rebuilds, followed by a plain entry.
void write_delta_archive(install_sandbox& box, const pathname& archive, const std::string& delta,
                         uint32_t full_crc, int method) {
    // The zip channel adds files from disk, so both members are written out first. They are
    // removed again at the end, once the archive is closed, and lie outside `target`, where the
    // tests count names.
    const pathname data = box.path("delta.data"), next = box.path("next.data");
    write_file(data, delta);
    write_file(next, "the next entry");
    file_output_channel out(archive, 0);
    {
        // The zip channel holds a pointer to `out`, so the block ends its life before `out` is
        // closed.
        zipping_channel zip(&out);
        // The CRC passed is that of the rebuilt file and not of the delta bytes that the entry
        // stores. A failed ASSERT leaves just this helper; the calling test carries on.
        ASSERT_EQ(zip.add(data, method == 8 ? 1 : 0, ustring("app.bin"), 1, full_crc), 1);
        ASSERT_EQ(zip.add(next, 0, ustring("next.txt")), 1);
        // Closing comes before the error check, so that a failure while finishing the archive is
        // seen too.
        zip.close();
        ASSERT_EQ(zip.get_error(), 0);
    }
    out.close();
    file(data).remove(0);
    file(next).remove(0);
}

class delta_install : public ::testing::Test {
  protected:
    delta_install() {
        // The constructor runs again for each test, so the same name is registered repeatedly. The
        // resume test turns a cm_file into bytes and back, and the decoder needs a factory to
        // create the object.
        factory_registry::instance().register_factory("make_CmFile", make_CmFile);
        package.set_name("pkg");
        package.set_version("2.0");
    }

    // Serves the members as the package stream (once per test).
    void serve(const std::vector<archive_member>& members, const std::set<long>& breaks = {}) {
        // The order matters: the archive is written and loaded, the break points are set, the
        // package gets the stream, and then the reader starts on it. Starting the reader earlier
        // would leave it without anything to read.
        const pathname path = sandbox.path("package.zip");
        write_archive(path, members);
        auto raw = std::make_unique<fault_stream>(read_file(path));
        raw->set_break_points(breaks);
        stream = raw.get();
        package.set_raw_stream(std::move(raw));
        start_reader(package);
        package.set_connected(1);
    }

    // A delta file object for `relative` whose base has `base_crc`.
    std::unique_ptr<cm_file> object(const std::string& relative, const std::string& version,
                                    uint32_t base_crc, int method = 0) {
        // The object keeps a plain pointer to the fixture's package and must not outlive it. No
        // CRC of the result is set here, unlike in the first test, so the checks recorded in the
        // delta have to catch a wrong result.
        auto f = std::make_unique<cm_file>();
        f->set_destination(sandbox.path("target/" + relative));
        f->set_compression_method(static_cast<int16_t>(method));
        f->set_package(&package);
        // This is the size of the rebuilt file, not of the delta that travels in the archive.
        f->set_file_size(static_cast<int32_t>(version.size()));
        f->set_base_crc(base_crc);
        return f;
    }

    // Names in the target directory other than the installed files.
    std::vector<std::string> strays(const std::set<std::string>& expected) {
        // A file that is expected but absent is not reported; tests that care read the destination
        // as well.
        std::vector<pathname> names;
        file(sandbox.path("target")).list(names, ustring("*"));
        std::vector<std::string> out;
        for (const pathname& n : names) {
            if (expected.count(n.to_mbcs()) == 0)
                out.push_back(n.to_mbcs());
        }
        return out;
    }

    // The numbers keep the order of the messages, so comparing the whole list also proves that no
    // further message was added.
    std::vector<int> message_numbers() const {
        std::vector<int> out;
        for (const auto& m : package.get_messages().entries())
            out.push_back(m.number);
        return out;
    }

    // Declared first and therefore destroyed last, so the directory outlives the package that
    // works in it.
    install_sandbox sandbox;
    cm_package package;
    fault_stream* stream = nullptr;
};

TEST_F(delta_install, execute_rebuilds_the_file_from_the_old_one_and_leaves_nothing_else) {
    for (int method : {0, 8}) {
        for (const delta_pair& p : delta_pairs()) {
            if (p.base.empty())
                continue;  // an empty base has the CRC 0: not a delta
            SCOPED_TRACE(p.name + (method == 8 ? " deflated" : " stored"));
            // Each pair gets its own sandbox and package in place of the fixture's, because a
            // package reads one stream and the directory count below must start fresh.
            install_sandbox box;
            cm_package pkg;
            const pathname dest = box.path("target/app.bin");
            write_file(dest, p.base);
            const pathname archive = box.path("package.zip");
            // Method 8 stores the delta deflated and 0 stores it as it is; the cm_file below must
            // be given the same method.
            write_delta_archive(box, archive, delta_of(p.base, p.version), crc_of(p.version),
                                method);
            pkg.set_raw_stream(std::make_unique<fault_stream>(read_file(archive)));
            start_reader(pkg);
            cm_file f;
            f.set_destination(dest);
            f.set_compression_method(static_cast<int16_t>(method));
            f.set_package(&pkg);
            f.set_file_size(static_cast<int32_t>(p.version.size()));
            f.set_base_crc(crc_of(p.base));
            // With this set, the installed file is also compared with the CRC given next, besides
            // the checks within the delta.
            f.set_compute_crc(1);
            f.set_crc(crc_of(p.version));
            // On failure the output shows the first package message, or the delta error if no
            // message was posted.
            ASSERT_EQ(f.add(PHASE_EXECUTE), RC_OK)
                << (pkg.get_messages().entries().empty()
                        ? f.get_delta_error()
                        : spmessage::format(pkg.get_messages().entries()[0]));
            EXPECT_TRUE(read_file(dest) == p.version);
            std::vector<pathname> names;
            file(dest.get_parent()).list(names, ustring("*"));
            // One name means that neither the old file under another name nor a temporary file
            // stayed behind.
            EXPECT_EQ(names.size(), 1u);
            EXPECT_TRUE(pkg.get_messages().entries().empty());
            // The reader is in step for the next object.
            zip_entry* next = pkg.get_reader()->get_next_entry();
            // Had the delta's entry been read too short or too far, the reader would not stand at
            // the header of the next one.
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->get_name().to_mbcs(), "next.txt");
        }
    }
}

TEST_F(delta_install, prepare_rebuilds_into_the_service_area_and_never_moves_the_destination) {
    const delta_pair p = delta_pairs()[0];
    serve({{"app.bin", delta_of(p.base, p.version), 0}});
    auto f = object("app.bin", p.version, crc_of(p.base));
    write_file(f->get_destination(), p.base);
    ASSERT_EQ(f->add(PHASE_PREPARE), RC_OK);
    // After the prepare phase the old file must still be in use; the new one waits under the
    // service path until the commit moves it in.
    EXPECT_TRUE(read_file(f->get_destination()) == p.base);
    ASSERT_FALSE(f->get_service_path().is_empty());
    EXPECT_TRUE(read_file(f->get_service_path()) == p.version);
    EXPECT_TRUE(strays({"app.bin"}).empty());
    // The commit works from what prepare left behind: the stream is not served again, and the same
    // object has to be used for all three phases.
    ASSERT_EQ(f->add(PHASE_COMMIT), RC_OK);
    EXPECT_TRUE(read_file(f->get_destination()) == p.version);
    EXPECT_EQ(f->add(PHASE_COMMIT_END), RC_OK);
}

TEST_F(delta_install, a_different_base_is_refused_before_anything_changes) {
    const delta_pair p = delta_pairs()[0];
    serve({{"app.bin", delta_of(p.base, p.version), 0}, {"next.txt", "next", 0}});
    auto f = object("app.bin", p.version, crc_of(p.base));
    std::string other = p.base;
    // One flipped bit keeps the size, so the CRC of the base has to reveal the difference.
    other[10] ^= 1;
    write_file(f->get_destination(), other);
    // The check posts message 434 by itself, and the add that follows posts it a second time,
    // which is why the list grows from one entry to two.
    EXPECT_EQ(f->check_add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(message_numbers(), std::vector<int>{434});
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(message_numbers(), (std::vector<int>{434, 434}));
    EXPECT_EQ(package.get_messages().entries()[1].args[0], f->get_destination().to_mbcs());
    EXPECT_TRUE(read_file(f->get_destination()) == other);
    EXPECT_TRUE(strays({"app.bin"}).empty());
    // The entry was passed over.
    zip_entry* next = package.get_reader()->get_next_entry();
    // Although nothing was installed, the refused entry must be consumed, or the next object of
    // the package would read the delta as its own data. The earlier check must not move the reader
    // a second time.
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->get_name().to_mbcs(), "next.txt");
}

TEST_F(delta_install, a_failed_reconstruction_puts_the_old_file_back) {
    const delta_pair p = delta_pairs()[0];
    // A delta that rebuilds something else than it records.
    const std::string good = delta_of(p.base, p.version);
    fsdelta::header h;
    std::string detail;
    ASSERT_EQ(fsdelta::read_header(reinterpret_cast<const unsigned char*>(good.data()), good.size(),
                                   h, detail),
              fsdelta::DELTA_OK);
    const size_t length = h.length;
    // Writing the header anew gives it a valid check value, and size and sections remain right.
    // The fault therefore appears after the whole file has been rebuilt, the latest point at which
    // the old one must be restored.
    h.result_crc ^= 1;
    const std::string bad = fsdelta::write_header(h) + good.substr(length);
    serve({{"app.bin", bad, 8}});
    auto f = object("app.bin", p.version, crc_of(p.base), 8);
    write_file(f->get_destination(), p.base);
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    ASSERT_EQ(message_numbers(), std::vector<int>{423});
    EXPECT_EQ(package.get_messages().entries()[0].args[0], "-1");
    EXPECT_NE(package.get_messages().entries()[0].reason.find("CRC"), std::string::npos);
    EXPECT_TRUE(read_file(f->get_destination()) == p.base);
    EXPECT_TRUE(strays({"app.bin"}).empty());
    EXPECT_NE(f->get_delta_error(), "");
}

TEST_F(delta_install, a_delta_for_another_size_is_refused) {
    const delta_pair p = delta_pairs()[0];
    serve({{"app.bin", delta_of(p.base, p.version), 0}});
    auto f = object("app.bin", p.version, crc_of(p.base));
    // Delta and base are both valid; they merely produce one byte less than the package announces.
    // The refusal has to come from comparing the two sizes.
    f->set_file_size(static_cast<int32_t>(p.version.size() + 1));
    // The entry may then hold one byte more, which the delta is not.
    write_file(f->get_destination(), p.base);
    EXPECT_EQ(f->add(PHASE_EXECUTE), RC_FAILED);
    EXPECT_EQ(message_numbers(), std::vector<int>{423});
    EXPECT_TRUE(read_file(f->get_destination()) == p.base);
    EXPECT_TRUE(strays({"app.bin"}).empty());
}

TEST_F(delta_install, a_broken_transfer_leaves_the_base_in_place_and_resumes) {
    const delta_pair p = delta_pairs()[3];  // a delta of several kilobytes
    const std::string delta = delta_of(p.base, p.version);
    // The break points lie up to 700 bytes into the entry. The delta must be long enough to have
    // data there, also after deflating.
    ASSERT_GT(delta.size(), 2000u);
    for (int method : {0, 8}) {
        SCOPED_TRACE(method == 8 ? "deflated" : "stored");
        install_sandbox box;
        cm_package pkg;
        const pathname archive = box.path("package.zip");
        const std::vector<long> starts = write_archive(archive, {{"app.bin", delta, method}});
        auto raw = std::make_unique<fault_stream>(read_file(archive));
        // Breaks inside the entry's data.
        raw->set_break_points({starts[0] + 100, starts[0] + 700});
        // The address is taken before the move empties `raw`. The package owns the stream from
        // then on, and the pointer serves to reconnect it.
        fault_stream* s = raw.get();
        pkg.set_raw_stream(std::move(raw));
        start_reader(pkg);
        pkg.set_connected(1);
        const pathname dest = box.path("target/app.bin");
        write_file(dest, p.base);
        auto f = std::make_unique<cm_file>();
        f->set_destination(dest);
        f->set_compression_method(static_cast<int16_t>(method));
        f->set_package(&pkg);
        f->set_file_size(static_cast<int32_t>(p.version.size()));
        f->set_base_crc(crc_of(p.base));
        int breaks = 0;
        // Each round runs until the file is installed or the stream breaks. Any code other than a
        // network error must be success, and the limit of five breaks keeps a transfer that makes
        // no progress from looping forever.
        for (;;) {
            const int rc = f->add(PHASE_EXECUTE);
            if (rc != RC_NETWORK_ERROR) {
                ASSERT_EQ(rc, RC_OK);
                break;
            }
            ++breaks;
            ASSERT_LT(breaks, 5);
            // Between attempts the old file is at its place, alone.
            EXPECT_TRUE(read_file(dest) == p.base);
            std::vector<pathname> names;
            file(dest.get_parent()).list(names, ustring("*"));
            EXPECT_EQ(names.size(), 1u);
            // The engine keeps the object in its binary form meanwhile.
            const std::string bytes = encoder::encode(*f);
            std::string error;
            std::unique_ptr<codable> back = decoder::decode(bytes, &error);
            ASSERT_NE(back, nullptr) << error;
            f.reset(dynamic_cast<cm_file*>(back.release()));
            ASSERT_NE(f, nullptr);
            // The package has to be set again on the decoded object, which is a new one.
            f->set_package(&pkg);
            // An object in the middle of its entry goes on from the package's current offset with
            // the reader as it is. Otherwise the entry is read again from its beginning, and that
            // needs a reader started at the same offset as the stream.
            if (f->is_during_a_restart() != 0) {
                s->reconnect(pkg.get_current_offset());
            } else {
                s->reconnect(starts[0]);
                start_reader(pkg, starts[0]);
            }
            pkg.set_connected(1);
        }
        // One break for each point set above. A different number would mean that a break was
        // missed or that the transfer stopped at the same place again.
        EXPECT_EQ(breaks, 2);
        EXPECT_TRUE(read_file(dest) == p.version);
        std::vector<pathname> names;
        file(dest.get_parent()).list(names, ustring("*"));
        EXPECT_EQ(names.size(), 1u);
    }
}

}  // namespace
