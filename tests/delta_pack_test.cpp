// fsdeploy pack --base / --base-dir: delta packages built by the front end
// against a built base package or a base tree, installed over the base
// version (identical files), over anything else (refused with message 434
// naming the file, before any file of the package changes), through a
// package stream that breaks inside the delta entry, and checked by
// unzip -t.  --inventory writes a record for every file of the tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tests/delta_pairs.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tree_listing.h"

namespace {

class delta_pack : public ::testing::Test {
  protected:
    delta_pack() {
        const delta_pair p = delta_pairs()[3];  // a relinked binary
        for (const char* v : {"v1", "v2"}) {
            scratch_dir::make_dir(dir / v);
            scratch_dir::make_dir(dir / v + "/bin");
        }
        scratch_dir::write(dir / "v1/bin/tool", p.base, 0755);
        scratch_dir::write(dir / "v2/bin/tool", p.version, 0755);
        scratch_dir::write(dir / "v1/notes.txt", "notes of 1\n");
        scratch_dir::write(dir / "v2/notes.txt", "notes of 2\n");
        scratch_dir::write(dir / "v2/new.txt", "a new file\n");
        expect_ok("pack --name app --version 1.0 " + dir / "base.fsp" + " " + dir / "v1");
        expect_ok("pack --name app --version 2.0 " + dir / "full.fsp" + " " + dir / "v2");
    }

    void expect_ok(const std::string& args) {
        const fsdeploy_result r = run_fsdeploy(args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.output;
    }

    // The contents of a tree by relative path.
    static std::string listing(const std::string& root) {
        std::string out;
        for (const auto& [path, entry] : list_tree(root))
            out += path + "=" + (entry.type == 'f' ? entry.content : std::string(1, entry.type)) +
                   "\n";
        return out;
    }

    scratch_dir dir;
};

TEST_F(delta_pack, both_bases_give_small_packages_that_install_the_new_version) {
    for (const std::string& base :
         {"--base " + dir / "base.fsp", std::string("--base-dir ") + dir / "v1"}) {
        for (const char* mode : {"", "--transactional "}) {
            SCOPED_TRACE(base + " " + mode);
            const std::string target = dir / "t", work = dir / "w";
            run_shell("rm -rf " + target + " " + work);
            expect_ok("pack --name app --version 2.0 " + base + " " + dir / "delta.fsp" + " " +
                      dir / "v2");
            EXPECT_LT(scratch_dir::read(dir / "delta.fsp").size(),
                      scratch_dir::read(dir / "full.fsp").size() / 4);
            EXPECT_EQ(run_shell("unzip -tq " + dir / "delta.fsp" + " >/dev/null 2>&1").status, 0);
            expect_ok("install --working-dir " + work + " " + dir / "base.fsp" + " " + target);
            expect_ok(std::string("install ") + mode + "--working-dir " + work + " " +
                      dir / "delta.fsp" + " " + target);
            EXPECT_EQ(listing(target), listing(dir / "v2"));
        }
    }
}

TEST_F(delta_pack, over_another_file_the_delta_is_refused_before_anything_changes) {
    expect_ok("pack --name app --version 2.0 --base " + dir / "base.fsp" + " " + dir / "delta.fsp" +
              " " + dir / "v2");
    for (const char* mode : {"", "--transactional "}) {
        SCOPED_TRACE(mode);
        const std::string target = dir / "t", work = dir / "w";
        run_shell("rm -rf " + target + " " + work);
        expect_ok("install --working-dir " + work + " " + dir / "base.fsp" + " " + target);
        scratch_dir::write(target + "/bin/tool", "another tool", 0755);
        const std::string before = listing(target);
        const std::string undo_before = scratch_dir::read(work + "/undo/app.fsp");
        const fsdeploy_result r = run_fsdeploy(std::string("install ") + mode + "--working-dir " +
                                               work + " " + dir / "delta.fsp" + " " + target);
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("error 434"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(target + "/bin/tool"), std::string::npos) << r.output;
        // Neither the changed notes nor the new file arrived, the run says
        // so, and the installed version stays recorded as it was.
        EXPECT_EQ(listing(target), before);
        EXPECT_NE(r.output.find("nothing was installed"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("incompletely"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("installed 2 of"), std::string::npos) << r.output;
        // The way back from the base's install is still there.
        EXPECT_EQ(scratch_dir::read(work + "/undo/app.fsp"), undo_before);
        EXPECT_FALSE(std::filesystem::exists(work + "/undo/app.fsp.previous"));
    }
}

TEST_F(delta_pack, a_stream_broken_inside_the_delta_entry_resumes) {
    expect_ok("pack --name app --version 2.0 --base " + dir / "base.fsp" + " " + dir / "delta.fsp" +
              " " + dir / "v2");
    const std::string target = dir / "t", work = dir / "w";
    expect_ok("install --working-dir " + work + " " + dir / "base.fsp" + " " + target);
    // Breaks inside the delta entry's data: its local header names it
    // (before the central directory does).
    const std::string archive = scratch_dir::read(dir / "delta.fsp");
    const std::string name = "./bin/tool";
    const size_t at = archive.find(name);
    ASSERT_NE(at, std::string::npos);
    const size_t header = at - 30;
    const size_t extra = static_cast<unsigned char>(archive[header + 28]) |
                         (static_cast<unsigned char>(archive[header + 29]) << 8);
    const size_t data = at + name.size() + extra;
    // The uncompressed size (the compressed one follows the data); the
    // delta hardly compresses further.
    const size_t length = static_cast<unsigned char>(archive[header + 22]) |
                          (static_cast<unsigned char>(archive[header + 23]) << 8) |
                          (static_cast<unsigned char>(archive[header + 24]) << 16);
    ASSERT_GT(length, 1000u);
    const std::string breaks = std::to_string(data + 100) + "," + std::to_string(data + length / 3);
    const fsdeploy_result r = run_fsdeploy("install --working-dir " + work + " --break-at " +
                                           breaks + " " + dir / "delta.fsp" + " " + target);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 reconnections"), std::string::npos) << r.output;
    EXPECT_EQ(listing(target), listing(dir / "v2"));
}

TEST_F(delta_pack, the_inventory_of_a_plain_tree_lists_each_file_once) {
    // A followed link is loaded as a file: it is listed once, under its name.
    run_shell("ln -s notes.txt " + dir / "v2/link.txt");
    for (const char* follow : {"", "--follow-links "}) {
        SCOPED_TRACE(follow);
        expect_ok(std::string("pack ") + follow + "--name app --version 2.0 --inventory " +
                  dir / "inventory.jsonl" + " " + dir / "inventory.fsp" + " " + dir / "v2");
        std::multiset<std::string> lines;
        std::istringstream in(scratch_dir::read(dir / "inventory.jsonl"));
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        std::multiset<std::string> expected = {
            R"({"name":"tool","size":)" + std::to_string(delta_pairs()[3].version.size()) +
                R"(,"signature":false,"description":"","version":""})",
            R"({"name":"notes.txt","size":11,"signature":false,"description":"","version":""})",
            R"({"name":"new.txt","size":11,"signature":false,"description":"","version":""})"};
        if (*follow != 0)
            expected.insert(
                R"({"name":"link.txt","size":11,"signature":false,"description":"","version":""})");
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
