// File channels: open, read, skip and write errors with the system's reason,
// appending, and writes after a failure or after close.

#include "engine/channels/file_channel.h"
#include "streams/buffered_output_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/files/env.h"
#include "tests/support/scratch_dir.h"

namespace {

// Runs the two file channels against real files in a scratch directory and judges them by return
// values, by the error and errno each channel keeps, and by the bytes found on disk afterwards.
// Failures come from paths that do not exist or from a fault_env, which a scoped_env must install
// before the calls it is to fail. An output file is read back once its channel is closed or
// destroyed, or has already failed.
TEST(file_input_channel, reads_skips_and_ends) {
    scratch_dir d;
    scratch_dir::write(d / "f", "abcdefghij");
    file_input_channel in(pathname(d / "f"));
    ASSERT_EQ(in.get_error(), 0);
    EXPECT_EQ(in.read(), 'a');
    unsigned char buf[4];
    EXPECT_EQ(in.read(buf, 0), 0);
    EXPECT_EQ(in.read(buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bcd");
    EXPECT_EQ(in.ignore(4), 4);
    // Of the ten bytes one was read singly, three went to buf and four were skipped, so a request
    // for 4 gets the 2 left. The end is reported by the next call.
    EXPECT_EQ(in.read(buf, 4), 2);
    EXPECT_EQ(in.read(buf, 4), -1);
    EXPECT_EQ(in.read(), -1);
    // At the end a skip answers 0 bytes skipped, while a read answers -1.
    EXPECT_EQ(in.ignore(10), 0);
    EXPECT_EQ(in.get_error(), 0) << "the end is not an error";
    in.close();
    in.close();
    EXPECT_EQ(in.read(), -1);
}

TEST(file_input_channel, open_and_read_errors) {
    scratch_dir d;
    file_input_channel missing(pathname(d / "missing"));
    EXPECT_EQ(missing.get_error(), CHANNEL_OPEN_ERROR);
    EXPECT_EQ(missing.get_errno(), ENOENT);
    EXPECT_EQ(missing.read(), -1);
    EXPECT_EQ(missing.ignore(3), 0);

    scratch_dir::write(d / "f", "abc");
    fault_env fe;
    fe.fail_calls_of("read", EIO);
    scoped_env scope(&fe);
    file_input_channel in(pathname(d / "f"));
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.get_error(), CHANNEL_READ_ERROR);
    EXPECT_EQ(in.get_errno(), EIO);
    // The file holds "abc" and reads would succeed again from here, so the -1 below comes from the
    // channel remembering its failure.
    fe.disarm();
    EXPECT_EQ(in.read(), -1) << "a failed channel stays failed";
}

TEST(file_output_channel, writes_truncates_and_appends) {
    scratch_dir d;
    scratch_dir::write(d / "f", "old content");
    {
        // Mode 0 empties an existing file at open. Mode 1 below writes after what is there, so xyz
        // becomes xyz12.
        file_output_channel out(pathname(d / "f"), 0);
        ASSERT_EQ(out.get_error(), 0);
        out.write('x');
        unsigned char block[] = {'y', 'z'};
        out.write(block, 2);
        out.write(block, 0);
        EXPECT_EQ(out.sync(), 1);
    }
    EXPECT_EQ(scratch_dir::read(d / "f"), "xyz");
    {
        file_output_channel out(pathname(d / "f"), 1);
        unsigned char block[] = {'1', '2'};
        out.write(block, 2);
        out.close();
        EXPECT_EQ(out.get_error(), 0);
        out.close();
        out.write('3');  // dropped
        // The close itself succeeded, but the dropped byte still has to leave an error.
        EXPECT_EQ(out.get_error(), CHANNEL_WRITE_ERROR);
    }
    EXPECT_EQ(scratch_dir::read(d / "f"), "xyz12");
    {
        // Append mode also creates a missing file. There is no explicit close, so the destructor
        // must leave the byte on disk.
        file_output_channel created(pathname(d / "new"), 1);
        created.write('n');
    }
    EXPECT_EQ(scratch_dir::read(d / "new"), "n");
}

TEST(file_output_channel, open_write_and_close_errors) {
    scratch_dir d;
    file_output_channel nowhere(pathname(d / "missing/f"), 0);
    EXPECT_EQ(nowhere.get_error(), CHANNEL_OPEN_ERROR);
    EXPECT_EQ(nowhere.get_errno(), ENOENT);
    nowhere.write('x');
    // The first error stays: a write to a channel that never opened does not turn it into a write
    // error.
    EXPECT_EQ(nowhere.get_error(), CHANNEL_OPEN_ERROR);
    EXPECT_EQ(nowhere.sync(), 0);

    struct fault_case {
        const char* op;
        const char* content;  // what reaches the file
    };
    // A failed write leaves the new file empty. A failed close comes after both bytes were handed
    // over, so "ab" is there, yet it too counts as a write error.
    const fault_case cases[] = {{"write", ""}, {"close", "ab"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        fault_env fe;
        fe.fail_calls_of(c.op, ENOSPC);
        scoped_env scope(&fe);
        {
            file_output_channel out(pathname(d / "f"), 0);
            unsigned char block[] = {'a', 'b'};
            out.write(block, 2);
            out.close();
            EXPECT_EQ(out.get_error(), CHANNEL_WRITE_ERROR);
            EXPECT_EQ(out.get_errno(), ENOSPC);
        }
        EXPECT_EQ(scratch_dir::read(d / "f"), c.content);
    }
    // After a failed write, later writes are dropped.
    fault_env fe;
    fe.fail_at(2, ENOSPC);  // 1 is the open of the new file, 2 the first write
    scoped_env scope(&fe);
    file_output_channel out(pathname(d / "g"), 0);
    out.write('a');
    out.write('b');
    out.close();
    EXPECT_EQ(out.get_error(), CHANNEL_WRITE_ERROR);
    EXPECT_EQ(scratch_dir::read(d / "g"), "");
}

// A buffered writer that is closed and then destroyed flushes an empty
// block into the closed file channel: the file is complete, so that is no
// error; real bytes after close still are.
TEST(file_output_channel, empty_write_after_close_is_no_error) {
    scratch_dir d;
    file_output_channel out(pathname(d / "h"), 0);
    {
        // Two bytes are far below the buffer size, so they wait for close(). The inner scope makes
        // the destructor run before the checks.
        buffered_output_channel buffered(&out, 20480);
        unsigned char data[] = {'x', 'y'};
        buffered.write(data, 2);
        buffered.close();
    }
    EXPECT_EQ(out.get_error(), 0);
    EXPECT_EQ(scratch_dir::read(d / "h"), "xy");
    out.write('z');
    EXPECT_EQ(out.get_error(), CHANNEL_WRITE_ERROR);
}

}  // namespace
