// Package archives against the standard tools: Info-ZIP zip and unzip and
// Python's zipfile, in both directions, and the fsarchive command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/scratch_dir.h"

namespace {

// Lets the shell look the tool up and takes the exit status as the answer; the path it prints is
// thrown away. The name goes into the command unquoted, so pass a plain word.
bool have(const char* tool) {
    return run_command(std::string("command -v ") + tool + " >/dev/null") == 0;
}

// The environment variable, when set, wins over the directory fixed at build time. FSD_BINARY_DIR
// is joined to "/bin" by the preprocessor's rules for adjacent strings, so it must be a string
// literal.
std::string fsarchive() {
    const char* bin = std::getenv("FSD_BIN_DIR");
    return std::string(bin != nullptr ? bin : FSD_BINARY_DIR "/bin") + "/fsarchive";
}

// Makes one shell word of any path. Inside single quotes the shell expands nothing, and a single
// quote itself has to close the word, stand escaped and open it again: it's becomes 'it'\''s'. An
// empty string becomes '' and still counts as an argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Spelled as bytes so that the name does not depend on the encoding of the source. A hex escape
// takes in all hex digits that follow it, so a name with a letter from a to f right after one
// needs the literal split there.
const char* const utf8_name = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt";

// A small tree: text, noise, an empty file, a nested directory, a UTF-8 name.
void make_tree(const std::string& root) {
    // Parents are made before their children, and the directories before the files that go into
    // them.
    scratch_dir::make_dir(root);
    scratch_dir::make_dir(root + "/sub");
    scratch_dir::make_dir(root + "/sub/deeper");
    scratch_dir::write(root + "/text.txt", sample_data(150000, true));
    scratch_dir::write(root + "/noise.bin", sample_data(70000, false));
    scratch_dir::write(root + "/empty", "");
    scratch_dir::write(root + "/sub/deeper/small", "small\n");
    scratch_dir::write(root + "/sub/" + utf8_name, "utf-8\n");
}

// The files of the tree by name below `root` (as the archive names them).
std::vector<test_entry> tree_files(const std::string& root) {
    // The two large files are read back from disk, so the expected bytes are those the archiver
    // was given. The directories are left out, and the users of this list look at name and data,
    // not at the method, which is 0 throughout.
    return {{"text.txt", scratch_dir::read(root + "/text.txt"), 0},
            {"noise.bin", scratch_dir::read(root + "/noise.bin"), 0},
            {"empty", "", 0},
            {"sub/deeper/small", "small\n", 0},
            {std::string("sub/") + utf8_name, "utf-8\n", 0}};
}

// Reads an archive with our reader and checks the tree's files are in it.
void expect_tree_in(const std::string& archive, const std::string& root) {
    read_back r = read_archive(archive);
    // In a helper an ASSERT leaves just the helper; the calling test goes on with its next
    // statement.
    ASSERT_EQ(r.error, 0);
    for (const test_entry& f : tree_files(root)) {
        bool found = false;
        // Entries are matched by name because the order is up to the program that walked the tree.
        // Entries beyond the expected ones, such as directories, are let through.
        for (const test_entry& e : r.entries) {
            if (e.name == f.name) {
                found = true;
                EXPECT_EQ(e.data, f.data) << f.name;
            }
        }
        EXPECT_TRUE(found) << f.name;
    }
}

class zip_interop : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip returns from SetUp and keeps the test body from running, so the tree is built
        // only when both tool checks have passed.
        if (!have("zip") || !have("unzip"))
            GTEST_SKIP() << "Info-ZIP zip/unzip not installed";
        if (!have("python3"))
            GTEST_SKIP() << "python3 not installed";
        make_tree(dir / "tree");
    }
    scratch_dir dir;
};

// Writes the tree once stored and once deflated, then asks unzip and Python to verify the
// checksums, compares the unpacked files with the tree and looks the UTF-8 name up in Python's
// listing.
TEST_F(zip_interop, our_archives_pass_unzip_and_python_tests) {
    for (int compress : {0, 1}) {
        SCOPED_TRACE(compress);
        const std::string archive = dir / (compress ? "deflated.zip" : "stored.zip");
        {
            // The archive is built in memory and reaches the disk after close() has succeeded. The
            // sink is declared before the channel that writes to it, so it outlives the channel.
            string_sink sink;
            zipping_channel zip(&sink);
            const std::string root = dir / "tree";
            // Of the two directories this one gets an entry of its own. "sub/deeper" gets none, so
            // unzip has to make it from the path of the file below it.
            ASSERT_EQ(zip.add(pathname(root + "/sub"), compress, ustring("sub")), 1);
            for (const test_entry& f : tree_files(root))
                ASSERT_EQ(zip.add(pathname(root + "/" + f.name), compress, ustring(f.name)), 1);
            ASSERT_EQ(zip.add(pathname(root + "/empty"), compress, ustring("delta"), 1, 42), 1);
            // This entry has no file behind it: its bytes are written to the channel directly, and
            // close() ends the entry together with the archive. The cast is there because write()
            // takes a pointer to non-const bytes.
            zip_entry spooled{ustring("spooled")};
            ASSERT_EQ(zip.put_next_entry(spooled), 1);
            zip.write(reinterpret_cast<unsigned char*>(const_cast<char*>("spool")), 5);
            zip.close();
            ASSERT_EQ(zip.get_error(), 0);
            scratch_dir::write(archive, sink.data);
        }
        std::string out;
        EXPECT_EQ(run_command("unzip -t " + quote(archive), &out), 0) << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
        // testzip() reads all members and returns the name of the first bad one, or None. An
        // archive that Python cannot open raises an exception, which also gives a nonzero exit
        // status.
        EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "sys.exit(0 if z.testzip() is None else 1)' " +
                                  quote(archive),
                              &out),
                  0)
            << out;
        // unzip gives back the bytes, UTF-8 name included.
        const std::string x = dir / (compress ? "x1" : "x0");
        // Each method unpacks into its own directory, so unzip finds no older file it would ask
        // about, and the comparison cannot pass on files from the round before.
        ASSERT_EQ(run_command("unzip -q " + quote(archive) + " -d " + quote(x), &out), 0) << out;
        for (const test_entry& f : tree_files(dir / "tree"))
            EXPECT_EQ(scratch_dir::read(x + "/" + f.name), f.data) << f.name;
        // Python takes a name as UTF-8 only if the entry's flag says so and otherwise reads it in
        // an old code page. The lookup therefore checks the flag as well as the bytes.
        EXPECT_EQ(run_command("python3 -c 'import sys, zipfile; "
                              "n = zipfile.ZipFile(sys.argv[1]).namelist(); "
                              "sys.exit(0 if sys.argv[2] in n else 1)' " +
                                  quote(archive) + " " + quote(std::string("sub/") + utf8_name),
                              &out),
                  0)
            << out;
    }
}

TEST_F(zip_interop, archives_from_zip_to_a_file_and_to_a_pipe_read_back) {
    const std::string tree = dir / "tree";
    std::string out;
    struct made {
        const char* what;
        std::string command;
    };
    // With cat behind it zip writes to a pipe and cannot go back to fill in a local header once
    // the data is out. The reader meets both forms, each with and without compression.
    const std::vector<made> runs = {
        {"zip to a file", "zip -q -r " + quote(dir / "file.zip") + " ."},
        {"zip -0 to a file", "zip -q -0 -r " + quote(dir / "file0.zip") + " ."},
        {"zip to a pipe", "zip -q -r - . | cat > " + quote(dir / "pipe.zip")},
        {"zip -0 to a pipe", "zip -q -0 -r - . | cat > " + quote(dir / "pipe0.zip")},
    };
    for (const made& m : runs) {
        // Running inside the tree makes the names relative to it, as tree_files() lists them. For
        // the piped commands the status is that of cat, so a failure of zip there shows when the
        // archive is read.
        ASSERT_EQ(run_command("cd " + quote(tree) + " && " + m.command, &out), 0) << out;
    }
    for (const char* name : {"file.zip", "file0.zip", "pipe.zip", "pipe0.zip"}) {
        SCOPED_TRACE(name);
        expect_tree_in(file_content(dir / name), tree);
        // And from a pipe, through the command.
        const std::string x = dir / (std::string("x-") + name);
        // The dash makes the command read standard input, which allows a single forward pass over
        // the archive.
        ASSERT_EQ(run_command("cat " + quote(dir / name) + " | " + quote(fsarchive()) +
                                  " extract - " + quote(x),
                              &out),
                  0)
            << out;
        for (const test_entry& f : tree_files(tree))
            EXPECT_EQ(scratch_dir::read(x + "/" + f.name), f.data) << f.name;
    }
}

TEST_F(zip_interop, archives_from_python_zipfile_read_back) {
    // Pipe offers no seeking, so zipfile writes the second archive as a stream, with data
    // descriptors after the entries. The stored text contains the descriptor's signature 300
    // times, which a reader searching for that mark would take for the end. The doubled
    // backslashes leave the escapes for Python to interpret.
    const std::string script =
        "import sys, zipfile, io\n"
        "data = {'s.txt': b'stored PK\\x07\\x08 not a descriptor ' * 300,\n"
        "        'd.txt': b'deflated text ' * 5000, 'e': b'', 'dir/': b''}\n"
        "class Pipe(io.RawIOBase):\n"
        "    def __init__(self): self.b = bytearray()\n"
        "    def writable(self): return True\n"
        "    def write(self, d): self.b += d; return len(d)\n"
        "for path, seekable in ((sys.argv[1], True), (sys.argv[2], False)):\n"
        "    f = open(path, 'wb') if seekable else Pipe()\n"
        "    with zipfile.ZipFile(f, 'w') as z:\n"
        "        for name, body in data.items():\n"
        "            m = zipfile.ZIP_DEFLATED if name == 'd.txt' else zipfile.ZIP_STORED\n"
        "            z.writestr(zipfile.ZipInfo(name), body, compress_type=m)\n"
        "    if not seekable: open(path, 'wb').write(bytes(f.b))\n"
        "    else: f.close()\n";
    scratch_dir::write(dir / "make.py", script);
    std::string out;
    ASSERT_EQ(run_command("python3 " + quote(dir / "make.py") + " " + quote(dir / "py.zip") + " " +
                              quote(dir / "pystream.zip"),
                          &out),
              0)
        << out;
    for (const char* name : {"py.zip", "pystream.zip"}) {
        SCOPED_TRACE(name);
        read_back r = read_archive(file_content(dir / name));
        ASSERT_EQ(r.error, 0);
        // Must hold before the indexing below. Python keeps the order of the dictionary, so the
        // entries come as s.txt, d.txt, e and dir/.
        ASSERT_EQ(r.entries.size(), 4u);
        std::string stored;
        for (int i = 0; i < 300; ++i)
            stored += std::string("stored PK\x07\x08 not a descriptor ");
        std::string deflated;
        for (int i = 0; i < 5000; ++i)
            deflated += "deflated text ";
        EXPECT_EQ(r.entries[0].data, stored);
        EXPECT_EQ(r.entries[1].data, deflated);
        EXPECT_EQ(r.entries[2].data, "");
        EXPECT_TRUE(r.headers[3].is_directory());
    }
}

class fsarchive_command : public ::testing::Test {
  protected:
    // Only the program's path is quoted here; the arguments go to the shell as they are, so
    // callers quote their own paths. The result is the exit status.
    int run(const std::string& args, std::string* out = nullptr) {
        return run_command(quote(fsarchive()) + " " + args, out);
    }
    scratch_dir dir;
};

TEST_F(fsarchive_command, create_list_extract_round_trip) {
    make_tree(dir / "tree");
    std::string out;
    // The option brings its own trailing space, so the empty string adds nothing to the command.
    // Its first character later tells which method the listing has to show.
    for (const char* flag : {"", "-0 "}) {
        const std::string archive = dir / "a.zip";
        ASSERT_EQ(
            run(std::string("create ") + flag + quote(archive) + " " + quote(dir / "tree"), &out),
            0)
            << out;
        ASSERT_EQ(run("list " + quote(archive), &out), 0) << out;
        EXPECT_NE(out.find("noise.bin"), std::string::npos);
        EXPECT_NE(out.find(flag[0] != '\0' ? "stored" : "deflated"), std::string::npos);
        const std::string x = dir / "x";
        ASSERT_EQ(run("extract " + quote(archive) + " " + quote(x), &out), 0) << out;
        // The entries carry the full path given to create, so the tree lands below the target
        // under that path: with /s/x and /s/tree the files are in /s/x/s/tree.
        const std::string extracted = x + (dir / "tree");
        for (const test_entry& f : tree_files(dir / "tree"))
            EXPECT_EQ(scratch_dir::read(extracted + "/" + f.name), f.data) << f.name;
        if (have("unzip")) {
            EXPECT_EQ(run_command("unzip -tq " + quote(archive), &out), 0) << out;
        }
        // Clears the target so that the second round compares files it extracted itself.
        run_command("rm -rf " + quote(x));
    }
    // Wrong usage, a missing or unknown subcommand, gives status 2; work that fails gives 1, as
    // the next test expects.
    EXPECT_EQ(run("", &out), 2);
    EXPECT_EQ(run("frobnicate x", &out), 2);
}

TEST_F(fsarchive_command, faults_are_named_and_fail) {
    std::string out;
    EXPECT_EQ(run("list " + quote(dir / "missing.zip"), &out), 1);
    EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
    std::string good = make_archive({{"f", sample_data(5000, true), 8}});
    // Half the archive lacks its end, where the central directory stands.
    scratch_dir::write(dir / "cut.zip", good.substr(0, good.size() / 2));
    EXPECT_EQ(run("list " + quote(dir / "cut.zip"), &out), 1);
    EXPECT_NE(out.find("truncated or corrupt"), std::string::npos) << out;
    std::string bad = good;
    // A local header is 30 bytes and the name "f" one more, so without an extra field the data
    // starts at 31 and byte 40 lies inside it. XOR with a nonzero value is sure to change the
    // byte.
    bad[40] = static_cast<char>(bad[40] ^ 0x55);
    scratch_dir::write(dir / "bad.zip", bad);
    EXPECT_EQ(run("extract " + quote(dir / "bad.zip") + " " + quote(dir / "out"), &out), 1);
    EXPECT_NE(out.find("'f'"), std::string::npos) << out;
    EXPECT_FALSE(scratch_dir::present(dir / "out/f"));  // no half-written file stays
    EXPECT_EQ(run("create " + quote(dir / "n.zip") + " " + quote(dir / "nothing"), &out), 1);
    EXPECT_NE(out.find("nothing"), std::string::npos) << out;
}

TEST_F(fsarchive_command, extraction_stays_inside_the_target) {
    scratch_dir::make_dir(dir / "outside");
    // From the target, "a/.." leads back to the target and the second ".." leaves it, so the first
    // two names both mean "escape" beside the target. One check after the run covers both.
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"../escape", "'..'"},
        {"a/../../escape", "'..'"},
        {"/tmp/absolute-escape", "absolute"},
    };
    std::string out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A harmless entry comes first, so the command has to fail for the second even after a
        // good start.
        scratch_dir::write(dir / "evil.zip", make_archive({{"ok", "fine", 0}, {c.name, "x", 0}}));
        const std::string target = dir / "target";
        EXPECT_EQ(run("extract " + quote(dir / "evil.zip") + " " + quote(target), &out), 1);
        EXPECT_NE(out.find("refusing entry"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_FALSE(scratch_dir::present(dir / "escape"));
        EXPECT_FALSE(scratch_dir::present("/tmp/absolute-escape"));
    }
    // Links planted inside the target: as a directory on the way and as the
    // file itself.
    const std::string target = dir / "linked";
    scratch_dir::make_dir(target);
    // The first argument is what the link points to, the second where the link is put.
    scratch_dir::make_link(dir / "outside", target + "/dir");
    scratch_dir::write(dir / "outside/victim", "untouched");
    scratch_dir::make_link(dir / "outside/victim", target + "/file");
    // Followed blindly, the first name would create "outside/planted" and the second would
    // overwrite "outside/victim"; both are looked at after the loop.
    for (const char* name : {"dir/planted", "file"}) {
        SCOPED_TRACE(name);
        scratch_dir::write(dir / "link.zip", make_archive({{name, "overwritten", 0}}));
        EXPECT_EQ(run("extract " + quote(dir / "link.zip") + " " + quote(target), &out), 1);
        EXPECT_NE(out.find("symbolic link"), std::string::npos) << out;
    }
    EXPECT_EQ(scratch_dir::read(dir / "outside/victim"), "untouched");
    EXPECT_FALSE(scratch_dir::present(dir / "outside/planted"));
}

}  // namespace
