// cm_file checks and queries: whether an add or a remove may go ahead, and
// whether the file on disk exists, is identical or is newer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "file/cm_file.h"
#include "service/check_file.h"
#include "service/package_key.h"
#include "tests/support/service_sandbox.h"

namespace {

// Runs cm_file objects against real files in a sandbox and pins their return codes, logged message
// numbers and difference texts. Tests get their objects from the fixture's object(), which binds
// them to the sandbox's one package, so their messages land in one shared log. take_messages()
// empties that log, so an expectation covers only what was logged since the last take. The usual
// order is to arrange the disk, set up the object, call it with a phase and then check the log.
// Where the phase picks the path, execute and commit phases look at the destination and prepare
// phases at the staged file.
uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// GoogleTest builds a new fixture for each TEST_F, so files, locks, package settings and logged
// messages do not carry over between tests.
class cm_file_verify_test : public ::testing::Test {
  public:
    // Creates only the definition, not the file on disk. The object gets a pointer to the
    // sandbox's package, so it must not outlive the fixture; the tests keep it in locals, which
    // are gone before that.
    std::unique_ptr<cm_file> object(const std::string& relative) {
        auto o = std::make_unique<cm_file>();
        o->set_destination(sandbox.path(relative));
        o->set_package(&sandbox.package());
        return o;
    }
    spmessage& log() { return sandbox.package().get_messages(); }
    // Numbers of the messages logged so far, then the log is cleared.
    std::vector<int> take_messages() {
        std::vector<int> numbers;
        // Order and repeats are kept, so two equal refusals show up as {21, 21}.
        for (const auto& m : log().entries())
            numbers.push_back(m.number);
        log().clear();
        return numbers;
    }
    void write(const std::string& relative, const std::string& content = "x") {
        service_sandbox::write(sandbox.path(relative), content);
    }
    service_sandbox sandbox;
};

using numbers = std::vector<int>;

// A base CRC of 0 marks a file that needs no base. The other rows set one and differ only in what
// stands at d/f.
TEST_F(cm_file_verify_test, check_add_of_a_delta_checks_its_base_file) {
    struct row {
        const char* name;
        const char* content;  // null: no base file
        uint32_t base_crc;
        int rc;
        numbers messages;
    };
    // Missing and changed bases share RC_FAILED and 434, while an empty base is reported as
    // RC_LOCKED with 430.
    const row rows[] = {
        {"not a delta", nullptr, 0, RC_OK, {}},
        {"base missing", nullptr, crc_of("base"), RC_FAILED, {434}},
        {"base empty", "", crc_of("base"), RC_LOCKED, {430}},
        {"base changed", "other", crc_of("base"), RC_FAILED, {434}},
        {"base right", "base", crc_of("base"), RC_OK, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one path, so the file of the row before must go, or a "missing" row would
        // find it. The result is not checked, because the first rows have nothing to remove.
        file(sandbox.path("d/f")).remove(0);
        if (r.content != nullptr)
            write("d/f", r.content);
        auto o = object("d/f");
        o->set_base_crc(r.base_crc);
        EXPECT_EQ(o->check_add(PHASE_EXECUTE), r.rc);
        // Taking the messages here keeps them out of the comparison for the prepare phase below.
        EXPECT_EQ(take_messages(), r.messages);
        // Staging checks the same base file, at its final place.
        EXPECT_EQ(o->check_add(PHASE_PREPARE), r.rc);
        EXPECT_EQ(take_messages(), r.messages);
    }
}

// The result is 0 for a match or no base needed, 1 for missing, 2 for empty and 3 for other
// content. The method logs nothing itself, as the last line shows, so a caller has to turn the
// number into a message.
TEST_F(cm_file_verify_test, check_base_file_crc_outcomes) {
    auto o = object("d/f");
    EXPECT_EQ(o->check_base_file_crc(), 0);
    o->set_base_crc(crc_of("base"));
    EXPECT_EQ(o->check_base_file_crc(), 1);
    write("d/f", "");
    EXPECT_EQ(o->check_base_file_crc(), 2);
    write("d/f", "changed");
    EXPECT_EQ(o->check_base_file_crc(), 3);
    write("d/f", "base");
    EXPECT_EQ(o->check_base_file_crc(), 0);
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(cm_file_verify_test, check_add_of_a_locked_destination) {
    write("d/busy");
    // The lock lasts until the end of the test, so the later RC_OK results are reached with the
    // file still locked.
    held_lock lock(sandbox.path("d/busy"));
    ASSERT_TRUE(lock.ok());
    auto o = object("d/busy");
    EXPECT_EQ(o->check_add(PHASE_EXECUTE), RC_LOCKED);
    EXPECT_EQ(take_messages(), numbers{116});
    o->set_rename_if_locked(1);
    // A lock does not stop a rename: the file can be moved aside.
    EXPECT_EQ(o->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_TRUE(log().entries().empty());
    {
        // A directory that refuses the rename does.
        fault_env faults;
        // Failing access() with EACCES makes the directory look unwritable, so moving the file
        // aside is ruled out and 309 is logged instead of 116.
        faults.fail_calls_of("access", EACCES);
        // The inner block ends the injected fault before the staging checks that follow.
        scoped_env use(&faults);
        EXPECT_EQ(o->check_add(PHASE_EXECUTE), RC_LOCKED);
    }
    EXPECT_EQ(take_messages(), numbers{309});
    // Staging writes elsewhere: the lock does not matter yet.
    o->set_rename_if_locked(0);
    EXPECT_EQ(o->check_add(PHASE_PREPARE), RC_OK);
    EXPECT_EQ(o->get_service_path(), sandbox.area());
    // The commit phase passes with the lock held and renaming off, so this check leaves locks
    // alone there.
    EXPECT_EQ(o->check_add(PHASE_COMMIT), RC_OK);
}

TEST_F(cm_file_verify_test, check_add_of_staging_checks_the_staging_place_as_a_path_only) {
    // The service area's own copy of the destination's path is no staging
    // path (those lie in the package's service directory): a file locked
    // there refuses nothing.
    auto o = object("d/f");
    const pathname volume = volume_of(o->get_destination());
    // Rebuilds the destination's path under the service area: with volume /m, a destination
    // /m/x/d/f becomes x/d/f below the area.
    const pathname beside = sandbox.area().join(path_below_volume(o->get_destination(), volume));
    service_sandbox::write(beside, "x");
    held_lock lock(beside);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(o->check_add(PHASE_PREPARE), RC_OK);
    EXPECT_TRUE(log().entries().empty());
    {
        // Once the volume of the directory is known, the check of another
        // file in it makes no system call.
        fault_env counting;
        scoped_env use(&counting);
        // This first check may make system calls to find the volume; the counter is reset after
        // it, so only the check of d/g is counted.
        EXPECT_EQ(object("d/e")->check_add(PHASE_PREPARE), RC_OK);
        counting.reset_count();
        EXPECT_EQ(object("d/g")->check_add(PHASE_PREPARE), RC_OK);
        EXPECT_EQ(counting.calls(), 0);
    }
    // A destination just short of the system's limit has a staging path
    // beyond it: refused, naming that path.
    const size_t length = PATH_MAX - 2;
    // PATH_MAX counts the terminating null, so a path may hold PATH_MAX - 1 characters and the
    // target length is one below that. With a PATH_MAX of 4096, length is 4094.
    const std::string name(100, 'n');
    std::string deep = "d";
    // Each round adds 101 characters and stops early enough to leave room for a slash and at least
    // one 'f'. For 4094 the loop ends between 3992 and 4092 characters, so the last name has 101
    // to 1 characters and the total is exact.
    while (sandbox.path(deep).to_mbcs().size() + 1 + name.size() < length - 1)
        deep += "/" + name;
    deep += "/" + std::string(length - sandbox.path(deep).to_mbcs().size() - 1, 'f');
    auto too_deep = object(deep);
    // The destination itself must be valid, or the 254 below could come from it instead of from
    // the staging path.
    ASSERT_EQ(too_deep->get_destination().to_mbcs().size(), length);
    ASSERT_TRUE(too_deep->get_destination().is_valid());
    EXPECT_EQ(too_deep->check_add(PHASE_PREPARE), RC_FAILED);
    ASSERT_EQ(take_messages(), numbers{254});
}

TEST_F(cm_file_verify_test, check_add_phases) {
    file(sandbox.path("d/dir")).mk_tree();
    auto over_dir = object("d/dir");
    auto plain = object("d/f");
    auto invalid = object("d/f");
    // An empty pathname is not a valid destination, which is refused with 254 in the execute and
    // the commit end phase alike.
    invalid->set_destination(pathname());
    // The rows borrow raw pointers; the unique_ptrs above own the objects and outlive the table.
    struct row {
        cm_file* o;
        int phase;
        int rc;
        numbers messages;
    };
    const row rows[] = {
        {invalid.get(), PHASE_EXECUTE, RC_FAILED, {254}},
        {invalid.get(), PHASE_COMMIT_END, RC_FAILED, {254}},
        {over_dir.get(), PHASE_BEFORE_REBOOT, RC_FAILED, {21}},
        {over_dir.get(), PHASE_AFTER_REBOOT, RC_FAILED, {21}},
        {plain.get(), PHASE_BEFORE_REBOOT, RC_OK, {}},
        {plain.get(), PHASE_EXECUTE_END, RC_OK, {}},
        {plain.get(), PHASE_PREPARE_END, RC_OK, {}},
        {plain.get(), PHASE_COMMIT_END, RC_OK, {}},
        {plain.get(), PHASE_BACKUP, RC_BAD_PHASE, {}},
        {plain.get(), 6, RC_BAD_PHASE, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.o->check_add(r.phase), r.rc) << r.phase;
        EXPECT_EQ(take_messages(), r.messages) << r.phase;
    }
}

TEST_F(cm_file_verify_test, check_remove_phases) {
    write("d/busy");
    file(sandbox.path("d/dir")).mk_tree();
    held_lock lock(sandbox.path("d/busy"));
    ASSERT_TRUE(lock.ok());
    auto busy = object("d/busy");
    EXPECT_EQ(busy->check_remove(PHASE_EXECUTE), RC_LOCKED);
    EXPECT_EQ(take_messages(), numbers{116});
    // With deferral set to (1, 1) the result is still RC_LOCKED but nothing is logged, so callers
    // must go by the return code and not by the log.
    sandbox.package().set_lock_deferral(1, 1);
    EXPECT_EQ(busy->check_remove(PHASE_EXECUTE), RC_LOCKED);
    EXPECT_EQ(take_messages(), numbers{});  // left to later handling
    sandbox.package().set_lock_deferral(1, 0);
    busy->set_rename_if_locked(1);
    EXPECT_EQ(busy->check_remove(PHASE_EXECUTE), RC_OK);

    auto over_dir = object("d/dir");
    EXPECT_EQ(over_dir->check_remove(PHASE_BEFORE_REBOOT), RC_FAILED);
    EXPECT_EQ(over_dir->check_remove(PHASE_AFTER_REBOOT), RC_FAILED);
    // The log was last taken before the rename case, so exactly two 21s also prove that allowing
    // the rename logged nothing.
    EXPECT_EQ(take_messages(), (numbers{21, 21}));
    auto plain = object("d/f");
    // Nothing exists at d/f: removing an absent file is allowed in these phases.
    for (int phase : {PHASE_EXECUTE, PHASE_PREPARE, PHASE_COMMIT, PHASE_BEFORE_REBOOT,
                      PHASE_EXECUTE_END, PHASE_PREPARE_END, PHASE_COMMIT_END}) {
        EXPECT_EQ(plain->check_remove(phase), RC_OK) << phase;
    }
    EXPECT_EQ(plain->check_remove(PHASE_BACKUP), RC_BAD_PHASE);
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(cm_file_verify_test, is_existing_ignores_files_left_half_written) {
    write("d/f");
    write("staged");
    file(sandbox.path("d/dir")).mk_tree();
    auto o = object("d/f");
    o->set_service_path(sandbox.path("staged"));
    EXPECT_EQ(o->is_existing(PHASE_EXECUTE), 1);
    EXPECT_EQ(o->is_existing(PHASE_COMMIT_END), 1);
    EXPECT_EQ(o->is_existing(PHASE_PREPARE), 1);
    // A phase number the method does not handle gives 0, the same answer as a missing file.
    EXPECT_EQ(o->is_existing(6), 0);

    // The marker belongs to the path d/f and makes the file there count as unfinished, although
    // its content has not changed.
    check_file marker(sandbox.path("d/f"), 1);
    ASSERT_EQ(marker.create(), 1);
    EXPECT_EQ(o->is_existing(PHASE_EXECUTE), 0);
    EXPECT_EQ(o->is_existing(PHASE_PREPARE_END), 1);                // the staged file has no marker
    EXPECT_TRUE(service_sandbox::exists(marker.get_check_path()));  // left in place

    EXPECT_EQ(object("d/dir")->is_existing(PHASE_EXECUTE), 0);
    EXPECT_EQ(object("d/none")->is_existing(PHASE_EXECUTE), 0);
    // A link counts as what it leads to: a dangling one is no file.
    ASSERT_EQ(::symlink("none", sandbox.path("d/dangling").mbcs_str()), 0);
    ASSERT_EQ(::symlink("f", sandbox.path("d/to_file").mbcs_str()), 0);
    EXPECT_EQ(object("d/dangling")->is_existing(PHASE_EXECUTE), 0);
    // The marker of d/f is still there, yet the link to it counts as existing: the marker is
    // looked up by the object's own path, not by the link's target.
    EXPECT_EQ(object("d/to_file")->is_existing(PHASE_EXECUTE), 1);
}

TEST_F(cm_file_verify_test, is_identical_compares_time_attributes_size_and_crc) {
    const std::string content = "the packaged bytes";
    // The definition: mode, owner, size and time of a file like the packaged one.
    write("sized", content);
    ::chmod(sandbox.path("sized").mbcs_str(), 0640);
    auto o = object("d/f");
    // Takes mode, owner, size and time from "sized"; the time is then replaced, so the tolerance
    // can be tested with fixed numbers.
    ASSERT_EQ(o->load_attributes(sandbox.path("sized")), 1);
    time_values times;
    o->get_time(times);
    times.last_write_time = 100001;
    o->set_time(times);
    // On disk: other bytes of the same size, one second older.
    write("d/f", std::string(content.size(), 'z'));
    service_sandbox::set_mtime(sandbox.path("d/f"), 100000);
    ::chmod(sandbox.path("d/f").mbcs_str(), 0640);

    // One second apart, same mode, owner and size: identical, content unread.
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 1);
    // With the CRC asked for, the content counts.
    o->set_verify_crc(1);
    o->set_crc(crc_of(content));
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);
    write("d/f", content);
    // Writing updates the modification time, so it is set again after a write; otherwise the time
    // alone would make the files differ.
    service_sandbox::set_mtime(sandbox.path("d/f"), 100000);
    EXPECT_EQ(o->is_identical(PHASE_COMMIT), 1);
    o->set_verify_crc(0);

    // Two seconds apart.
    service_sandbox::set_mtime(sandbox.path("d/f"), 99999);
    // The tolerance is one second either way around 100001: 99999 is two off and differs, 100002
    // is one off and matches.
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);
    service_sandbox::set_mtime(sandbox.path("d/f"), 100002);
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 1);
    // Another mode, another size.
    ::chmod(sandbox.path("d/f").mbcs_str(), 0644);
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);
    ::chmod(sandbox.path("d/f").mbcs_str(), 0640);
    write("d/f", content + "!");
    service_sandbox::set_mtime(sandbox.path("d/f"), 100001);
    // The time now matches exactly and the mode is back to 0640, so only the size, 19 bytes
    // against 18, can cause the difference.
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);

    // Staging phases compare the staged file; a missing file is never identical.
    EXPECT_EQ(o->is_identical(PHASE_PREPARE), 0);
    o->set_service_path(sandbox.path("sized"));
    ::chmod(sandbox.path("sized").mbcs_str(), 0640);
    service_sandbox::set_mtime(sandbox.path("sized"), 100001);
    EXPECT_EQ(o->is_identical(PHASE_PREPARE_END), 1);
    EXPECT_EQ(o->is_identical(PHASE_BACKUP), 0);
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(cm_file_verify_test, the_content_check_reads_every_byte_of_a_large_file) {
    // Larger than the pieces the check reads at once, and not a multiple
    // of them: a change in the first, a middle or the last byte is found.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The product alone repeats every 256 bytes; the shifted term moves the pattern by one every
    // 4096 bytes, so neighbouring blocks differ.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 + (i >> 12));
    write("big", content);
    service_sandbox::set_mtime(sandbox.path("big"), 100000);
    auto o = object("big");
    ASSERT_EQ(o->load_attributes(sandbox.path("big")), 1);
    o->set_verify_crc(1);
    o->set_crc(crc_of(content));
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 1);
    for (size_t at : {size_t{0}, size_t{1} << 20, content.size() / 2, content.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = content;
        // Flipping one bit keeps the size, and a CRC-32 detects any single-bit change. Each round
        // starts from a fresh copy, so exactly one byte is wrong.
        changed[at] = static_cast<char>(changed[at] ^ 1);
        write("big", changed);
        service_sandbox::set_mtime(sandbox.path("big"), 100000);
        EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);
        // The text proves that the CRC decided, not the size, the time or the mode.
        EXPECT_EQ(o->get_difference().to_mbcs(), "content (its CRC-32 is not the package's)");
    }
    // A link in the file's place is not read through.
    write("other", content);
    // symlink() fails if the name exists, so the file goes first. "other" holds the right bytes
    // and gets the right time, so reading through the link would find the packaged content.
    file(sandbox.path("big")).remove(0);
    ASSERT_EQ(::symlink("other", sandbox.path("big").mbcs_str()), 0);
    service_sandbox::set_mtime(sandbox.path("other"), 100000);
    EXPECT_EQ(o->is_identical(PHASE_EXECUTE), 0);
}

TEST_F(cm_file_verify_test, is_newer_uses_versions_when_it_has_one) {
    write("d/f");
    service_sandbox::set_mtime(sandbox.path("d/f"), 5000);
    auto o = object("d/f");
    o->set_modification_time(4000);
    EXPECT_EQ(o->is_newer(), 1);
    o->set_modification_time(5000);
    // The comparison is strict: equal times are not newer.
    EXPECT_EQ(o->is_newer(), 0);

    // A remote file compares with its source.
    write("src");
    service_sandbox::set_mtime(sandbox.path("src"), 4999);
    o->set_remote(1);
    o->set_source(sandbox.path("src"));
    // The definition's own time is still 5000, which would give 0; the 1 comes from the source's
    // 4999.
    EXPECT_EQ(o->is_newer(), 1);
}

TEST_F(cm_file_verify_test, size_time_and_names) {
    write("src/v1/a.bin", "12345");
    write("src/v1/empty", "");
    service_sandbox::set_mtime(sandbox.path("src/v1/a.bin"), 777);
    sandbox.package().get_variables().set("V", "v1");
    auto o = object("d/a.bin");
    o->set_source(sandbox.path("src/$(V)/a.bin"));
    // The variable in the source path is expanded with the package's variables, so $(V) leads to
    // src/v1.
    EXPECT_EQ(o->load_modification_time(), 777);
    o->set_source(sandbox.path("src/v1/a.bin"));
    EXPECT_EQ(o->get_size(), 5);
    o->set_source(sandbox.path("src/v1/empty"));
    EXPECT_EQ(o->get_size(), 0);
    o->set_source(sandbox.path("src/none"));
    // A missing source gives 0 just like an empty one, so the size cannot tell them apart.
    EXPECT_EQ(o->get_size(), 0);

    o->set_service_path(sandbox.path("staged/a.bin"));
    EXPECT_EQ(o->get_name().to_mbcs(), "file " + sandbox.path("d/a.bin").to_mbcs());
    EXPECT_EQ(o->get_log(0), o->get_name());
    sandbox.package().set_operation_name("prepare");
    // The operation name decides which path is shown: "prepare" gives the service path, "install"
    // the destination. The staged file need not exist for this.
    EXPECT_EQ(o->get_name().to_mbcs(), "file " + sandbox.path("staged/a.bin").to_mbcs());
    sandbox.package().set_operation_name("install");
    o->set_detail(1);
    const std::string detailed = o->get_name().to_mbcs();
    // Calling rfind with position 0 tests only the start of the string, so it returns 0 exactly
    // when the prefix matches.
    EXPECT_EQ(detailed.rfind("file " + sandbox.path("d/a.bin").to_mbcs() + " [", 0), 0u)
        << detailed;
    EXPECT_EQ(detailed.substr(detailed.size() - 4), "][0]") << detailed;
}

TEST_F(cm_file_verify_test, snapshot_describes_the_file_on_disk) {
    write("d/f", "12345");
    service_sandbox::set_mtime(sandbox.path("d/f"), 4242);
    auto o = object("d/f");
    o->set_remote(1);
    o->set_source(sandbox.path("src"));
    o->set_base_crc(99);
    o->set_service_path(sandbox.path("staged"));
    o->set_restart_file(sandbox.path("restart"));
    o->set_compression_method(0);
    o->set_rename_if_locked(1);
    // get_object() hands over a new object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<cm_object> snapshot(o->get_object());
    auto* disk = dynamic_cast<cm_file*>(snapshot.get());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->get_remote(), 0);
    EXPECT_EQ(disk->get_base_crc(), 0u);
    EXPECT_EQ(disk->get_compression_method(), 8);
    // The snapshot's source is the installed file itself, so packaging the snapshot would read
    // what stands on disk now; delta, remote, staging and restart settings are not carried over.
    EXPECT_EQ(disk->get_source(), o->get_destination());
    EXPECT_EQ(disk->get_destination(), o->get_destination());
    EXPECT_TRUE(disk->get_service_path().is_empty());
    EXPECT_TRUE(disk->get_restart_file().is_empty());
    EXPECT_EQ(disk->get_rename_if_locked(), 1);
    // The definition was never given a size or time, so these values were read from the disk.
    EXPECT_EQ(disk->get_file_size(), 5);
    time_values times;
    disk->get_time(times);
    EXPECT_EQ(times.last_write_time, 4242);
}

}  // namespace
