// text_file: reading, the look-up where only a final '*' is a wildcard,
// insertion and removal of lines, and a write-back that never leaves a
// truncated file, whichever system call fails.

#include "engine/files/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/files/env.h"
#include "tests/support/scratch_dir.h"

namespace {

// Flattens the list to byte strings in index order, so one comparison in a test catches a wrong
// line, a wrong order and a wrong count together.
std::vector<std::string> lines_of(const text_file& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.count(); ++i)
        out.push_back(t[i].to_mbcs());
    return out;
}

TEST(text_file, reads_lines) {
    struct read_case {
        const char* content;
        std::vector<std::string> lines;
    };
    // A final newline ends the last line and does not start an empty one, so "one" and "one\n"
    // both give one line, while "\n\nx\n" gives two empty lines and then x. A '\r' is dropped in
    // front of '\n' but kept inside a line.
    const read_case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"\n\nx\n", {"", "", "x"}},
        {"a\rb\n", {"a\rb"}},
    };
    scratch_dir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        scratch_dir::write(d / "t", c.content);
        // The constructor does the reading, so the file has to be written before the object is
        // made.
        text_file t(pathname(d / "t"));
        EXPECT_EQ(t.get_error(), 0);
        EXPECT_EQ(lines_of(t), c.lines);
    }
    // An absent file counts as an empty list without an error, which is what allows a commit to
    // create it. A directory is an error.
    text_file missing(pathname(d / "missing"));
    EXPECT_EQ(missing.get_error(), 0);
    EXPECT_EQ(missing.count(), 0);
    text_file dir(pathname(d.path()));
    EXPECT_EQ(dir.get_error(), EISDIR);
}

TEST(text_file, pattern_look_up) {
    scratch_dir d;
    scratch_dir::write(d / "t",
                       "pkg 1.0 / :: /.svc/SPa\n"
                       "pkg 1.0 / c :: /.svc/SPb\n"
                       "pk* 2 / :: /.svc/SPc\n"
                       "a?c\n"
                       "pkg 1.0 / :: /.svc/SPd\n");
    text_file t(pathname(d / "t"));
    struct find_case {
        const char* pattern;
        int from;
        int index;
    };
    const find_case cases[] = {
        {"pkg 1.0 / :: *", 0, 0},
        {"pkg 1.0 / :: *", 1, 4},
        {"pkg 1.0 / c :: *", 0, 1},
        {"pkg 1.0 / :: /.svc/SPa", 0, 0},  // no final '*': the whole line
        {"pkg 1.0 / ::", 0, -1},
        {"pk* 2 *", 0, 2},  // a '*' inside is literal
        {"pkx*", 0, -1},
        {"a?c", 0, 3},  // '?' is literal
        {"abc", 0, -1},
        {"*", 2, 2},
        {"*", -5, 0},
        {"*", 99, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(t.find_line_matching_pattern(ustring(c.pattern), c.from), c.index);
    }
}

TEST(text_file, add_and_remove_lines) {
    scratch_dir d;
    scratch_dir::write(d / "t", "b\nd\n");
    text_file t(pathname(d / "t"));
    // The second argument is 1 for before and 0 for after the line given third; an empty third
    // argument means the whole list. From b, d the calls give a b d, then a b d e, then a b c d e,
    // then a b b2 c d e.
    EXPECT_EQ(t.add_line(ustring("a"), 1, ustring("")), 1);    // first line
    EXPECT_EQ(t.add_line(ustring("e"), 0, ustring("")), 1);    // last line
    EXPECT_EQ(t.add_line(ustring("c"), 1, ustring("d")), 1);   // before "d"
    EXPECT_EQ(t.add_line(ustring("b2"), 0, ustring("b")), 1);  // after "b"
    EXPECT_EQ(lines_of(t), (std::vector<std::string>{"a", "b", "b2", "c", "d", "e"}));
    // An anchor that is not found inserts nothing and sets an error, yet that error does not block
    // the commit further down.
    EXPECT_EQ(t.add_line(ustring("x"), 1, ustring("nope")), 0);
    EXPECT_NE(t.get_error(), 0);
    EXPECT_EQ(t.count(), 6);

    // Makes "b" occur at index 1 and at the end, to show that removal takes only the lowest index.
    EXPECT_EQ(t.add_line(ustring("b"), 0, ustring("e")), 1);
    EXPECT_EQ(t.remove_line(ustring("b")), 1);  // the first of two
    EXPECT_EQ(lines_of(t), (std::vector<std::string>{"a", "b2", "c", "d", "e", "b"}));
    EXPECT_EQ(t.remove_line(ustring("zz")), 0);

    ASSERT_EQ(t.commit_changes(), 1);
    EXPECT_EQ(scratch_dir::read(d / "t"), "a\nb2\nc\nd\ne\nb\n");
    EXPECT_EQ(scratch_dir::names(d.path()), "t") << "no temporary is left";
}

TEST(text_file, commit_creates_keeps_mode_and_writes_empty_lists) {
    scratch_dir d;
    text_file fresh(pathname(d / "service.ctl"));
    fresh.add_line(ustring("pkg 1 / :: /x/SP123456"), 1, ustring(""));
    ASSERT_EQ(fresh.commit_changes(), 1);
    EXPECT_EQ(scratch_dir::read(d / "service.ctl"), "pkg 1 / :: /x/SP123456\n");
    text_file back(pathname(d / "service.ctl"));
    EXPECT_EQ(lines_of(back), (std::vector<std::string>{"pkg 1 / :: /x/SP123456"}));

    ::chmod((d / "service.ctl").c_str(), 0640);
    // With its only line gone the list is empty, and the commit must write a file of zero length
    // that still has the mode set just above.
    back.remove_line(ustring("pkg 1 / :: /x/SP123456"));
    ASSERT_EQ(back.commit_changes(), 1);
    EXPECT_EQ(scratch_dir::read(d / "service.ctl"), "");
    struct stat st {};
    ::stat((d / "service.ctl").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Names that are not valid UTF-8 survive a round trip.
    std::string odd = "k \xff\xfe :: /p";
    text_file t(pathname(d / "odd"));
    t.add_line(ustring(odd), 0, ustring(""));
    ASSERT_EQ(t.commit_changes(), 1);
    EXPECT_EQ(scratch_dir::read(d / "odd"), odd + "\n");

    text_file no_dir(pathname(d / "missing/t"));
    EXPECT_EQ(no_dir.commit_changes(), 0);
    EXPECT_EQ(no_dir.get_error(), ENOENT);
}

// Whatever call of the write-back fails, the file holds the old content or
// (when only the final directory sync failed) the new one, never anything
// else, and no temporary file stays behind.
TEST(text_file, failed_commit_leaves_the_old_file) {
    scratch_dir d;
    const std::string old_content = "first\nsecond\n";
    const std::string new_content = "zero\nfirst\nsecond\n";
    // Each run makes its own text_file, so the system calls of the read are counted and failed
    // too. The error is returned with the result because the object ends with the call.
    auto commit = [&]() {
        text_file t(pathname(d / "service.ctl"));
        t.add_line(ustring("zero"), 1, ustring(""));
        int rc = t.commit_changes();
        return std::make_pair(rc, t.get_error());
    };
    scratch_dir::write(d / "service.ctl", old_content);
    long total;
    {
        // A run without faults counts the calls, which gives the loop below its upper limit.
        fault_env counter;
        scoped_env scope(&counter);
        ASSERT_EQ(commit().first, 1);
        total = counter.calls();
        EXPECT_EQ(counter.calls_of("rename"), 1);
        EXPECT_EQ(counter.calls_of("fsync"), 2) << "the file and its directory";
    }
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        // The old content is put back for each round, since a round may leave the new one, and
        // before the faulty environment is in force.
        scratch_dir::write(d / "service.ctl", old_content);
        fault_env fe;
        fe.fail_at(n, ENOSPC);
        scoped_env scope(&fe);
        auto [rc, err] = commit();
        std::string op = fe.last_failed_op();
        std::string content = scratch_dir::read(d / "service.ctl");
        // Success despite a fault is accepted for a failed close alone, and then the new content
        // must be in place.
        if (rc == 1) {
            EXPECT_EQ(content, new_content) << op;
            EXPECT_TRUE(op == "close") << op;
        } else {
            EXPECT_EQ(err, ENOSPC) << op;
            // A failure after the rename, such as that of the directory sync, reports an error
            // although the new content is already visible. A failed rename must leave the old
            // content.
            EXPECT_TRUE(content == old_content || (content == new_content && op != "rename"))
                << op << ": " << content;
        }
        EXPECT_EQ(scratch_dir::names(d.path()), "service.ctl") << op;
    }
}

// A failed read of the old file must not be mistaken for an empty one.
TEST(text_file, failed_read_is_an_error) {
    scratch_dir d;
    scratch_dir::write(d / "t", "keep\n");
    fault_env fe;
    fe.fail_calls_of("read", EIO);
    scoped_env scope(&fe);
    text_file t(pathname(d / "t"));
    EXPECT_EQ(t.get_error(), EIO);
    EXPECT_EQ(t.count(), 0);
    // Writing it back would wipe the lines it could not read.
    fe.disarm();
    // The system calls work again here, so the refusal to commit comes from the read error the
    // object still remembers; adding a line does not clear it.
    t.add_line(ustring("new"), 1, ustring(""));
    EXPECT_EQ(t.commit_changes(), 0);
    EXPECT_EQ(t.get_error(), EIO);
    EXPECT_EQ(scratch_dir::read(d / "t"), "keep\n");
}

}  // namespace
