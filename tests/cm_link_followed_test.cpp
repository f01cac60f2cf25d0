// Links on the preparation host and in the package stream: a followed link
// finds what its link leads to, is packaged and installed as that file and
// snapshotted as the file at its destination; symbolic and hard links carry
// no data, so they write nothing and skip nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "link/cm_link.h"
#include "objects/phases.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_stream.h"
#include "tests/support/install_fixture.h"
#include "tests/support/service_sandbox.h"

namespace {

class followed_link : public ::testing::Test {
  protected:
    followed_link() {
        package.set_bounded_entries(1);
        service_sandbox::write(src("data/real.txt"), "real content\n");
        ::symlink("data/real.txt", src("rel").mbcs_str());
        ::symlink(src("data/real.txt").mbcs_str(), src("abs").mbcs_str());
        ::symlink("rel", src("chain").mbcs_str());
        ::symlink("nowhere", src("dangling").mbcs_str());
    }

    pathname src(const std::string& relative) const { return sandbox.path("src/" + relative); }
    pathname target(const std::string& relative) const {
        return sandbox.path("target/" + relative);
    }

    // A followed link at `source` (as the expansion makes them, or with
    // its followed source left to be found).
    std::unique_ptr<cm_link> followed(const std::string& source, bool source_known) {
        auto l = std::make_unique<cm_link>(src(source), target(source));
        l->set_follow_links(1);
        if (source_known)
            l->set_follow_links_source(src(source));
        l->set_package(&package);
        return l;
    }

    service_sandbox sandbox;
    cm_package& package = sandbox.package();
};

TEST_F(followed_link, load_finds_what_the_link_leads_to) {
    const struct {
        const char* link;
        const char* found;
    } rows[] = {
        // A relative text counts from the link's own directory.
        {"rel", "data/real.txt"},
        {"abs", "data/real.txt"},
        // One step: the link the chain's first link names.
        {"chain", "rel"},
    };
    for (const auto& r : rows) {
        auto l = followed(r.link, false);
        EXPECT_EQ(l->load(), RC_OK) << r.link;
        EXPECT_EQ(l->get_follow_links_source(), src(r.found)) << r.link;
        // The attributes are those of the file at the end.
        EXPECT_EQ(l->get_file_size(), 13) << r.link;
    }
    // What is no symbolic link cannot be followed: message 180.
    auto plain = followed("data/real.txt", false);
    EXPECT_EQ(plain->load(), RC_FAILED);
    EXPECT_TRUE(package.get_messages().contains(180));
    // Only a followed link sets anything up.
    cm_link symbolic(src("rel"), target("x"));
    EXPECT_EQ(symbolic.setup_follow_links_source(), 0);
    EXPECT_EQ(symbolic.load(), RC_OK);
    // A followed source given already is taken as it is; a dangling link
    // leads to nothing that could be loaded.
    EXPECT_EQ(followed("dangling", true)->load(), RC_FAILED);
}

TEST_F(followed_link, packaged_and_installed_as_the_file_it_leads_to) {
    auto l = followed("rel", true);
    // The path operations read from is the followed source from then on.
    l->set_source(src("elsewhere"));
    ASSERT_EQ(l->load(), RC_OK);
    string_sink sink;
    zipping_channel writer(&sink);
    ASSERT_EQ(l->save(&writer), RC_OK);
    EXPECT_EQ(l->get_source(), src("rel"));
    // Symbolic and hard links write nothing.
    cm_link symbolic(pathname("t"), target("s"));
    cm_link hard(src("data/real.txt"), target("h"));
    hard.set_hard_link(1);
    for (cm_link* other : {&symbolic, &hard}) {
        EXPECT_EQ(other->save(&writer), RC_OK);
        EXPECT_EQ(other->delta_save(nullptr, nullptr, &writer), RC_OK);
        EXPECT_EQ(other->save(static_cast<unzipping_channel*>(nullptr), &writer), RC_OK);
    }
    writer.close();
    const read_back back = read_archive(sink.data);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].name, src("rel").make_relative().to_mbcs());
    EXPECT_EQ(back.entries[0].data, "real content\n");

    // On the target: the links without data skip nothing, the followed
    // link installs its entry as a regular file.
    ASSERT_TRUE(file(sandbox.path("target")).mk_dir());
    package.set_raw_stream(std::make_unique<fault_stream>(sink.data));
    start_reader(package);
    EXPECT_EQ(symbolic.skip_data(), RC_OK);
    EXPECT_EQ(hard.skip_data(), RC_OK);
    cm_link installed(*l);
    installed.set_package(&package);
    EXPECT_EQ(installed.check_add(PHASE_EXECUTE), RC_OK);
    ASSERT_EQ(installed.add(PHASE_EXECUTE), RC_OK);
    struct stat st {};
    ASSERT_EQ(::lstat(target("rel").mbcs_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(service_sandbox::read(target("rel")), "real content\n");
    EXPECT_EQ(installed.is_existing(PHASE_EXECUTE), 1);
    EXPECT_EQ(installed.is_identical(PHASE_EXECUTE), 1) << installed.get_difference().to_mbcs();

    // The file's differences are the followed link's.
    service_sandbox::write(target("rel"), "other\n");
    EXPECT_EQ(installed.is_identical(PHASE_EXECUTE), 0);
    EXPECT_NE(installed.get_difference().to_mbcs().find("size"), std::string::npos)
        << installed.get_difference().to_mbcs();

    // Removed as a file.
    EXPECT_EQ(installed.remove(PHASE_EXECUTE), RC_OK);
    EXPECT_FALSE(service_sandbox::exists(target("rel")));
}

TEST_F(followed_link, a_followed_link_entry_is_skipped_as_a_file_entry) {
    package.set_raw_stream(std::make_unique<fault_stream>(
        make_archive({{"src/rel", "real content\n", 0}, {"next", "n", 0}})));
    start_reader(package);
    auto l = followed("rel", true);
    EXPECT_EQ(l->skip_data(), RC_OK);
    zip_entry* next = package.get_reader()->get_next_entry();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->get_name(), ustring("next"));
}

TEST_F(followed_link, the_undo_snapshot_packages_the_file_at_the_destination) {
    service_sandbox::write(target("rel"), "installed\n");
    for (const char* at : {"rel", "absent"}) {
        auto l = followed(at, true);
        l->set_follow_links_source(src("data/real.txt"));
        std::unique_ptr<cm_object> snapshot(l->get_object());
        auto* s = dynamic_cast<cm_link*>(snapshot.get());
        ASSERT_NE(s, nullptr) << at;
        EXPECT_EQ(s->get_mode(), cm_link::mode::followed);
        EXPECT_EQ(s->get_destination(), target(at));
        EXPECT_EQ(s->get_source(), target(at));
        EXPECT_EQ(s->get_follow_links_source(), target(at));
        EXPECT_EQ(s->get_package(), &package);
    }
    auto l = followed("rel", true);
    std::unique_ptr<cm_object> snapshot(l->get_object());
    EXPECT_EQ(dynamic_cast<cm_link&>(*snapshot).get_file_size(), 10);
}

TEST_F(followed_link, checks_take_the_followed_source) {
    auto l = followed("rel", true);
    l->set_source(src("other"));
    EXPECT_EQ(l->check_add(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(l->get_source(), src("rel"));
    l->set_source(src("other"));
    // check_remove leaves the source alone.
    EXPECT_EQ(l->check_remove(PHASE_EXECUTE), RC_OK);
    EXPECT_EQ(l->get_source(), src("other"));
    // Nothing is at the destination, so it is not newer than the file.
    EXPECT_EQ(l->is_newer(), 0);
    EXPECT_EQ(l->get_source(), src("rel"));
    // A symbolic link always replaces what is on disk.
    EXPECT_EQ(cm_link(pathname("t"), target("x")).is_newer(), 1);
}

}  // namespace
