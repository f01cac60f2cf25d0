// trace: off by default, thresholds per kind of line, tags, the scope's
// entry, exit and result lines, output to a file from the configuration.

#include "engine/run/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "engine/run/configuration.h"
#include "tests/support/scratch_dir.h"

namespace {

// Runs one small traced operation under different settings and looks at the lines it leaves,
// either in the capture or in a file. Level, tags, output and capture belong to the whole process,
// so the fixture puts them back around each test. Settings made with set_var take effect only at
// the next trace::configure(), while set_level works at once. Taking the captured text also
// empties it, which lets a loop judge each round alone.
class trace_test : public ::testing::Test {
  protected:
    // The reset comes before configure() so that the trace starts from an empty configuration. The
    // last call throws away lines captured earlier.
    void SetUp() override {
        base_configuration::reset();
        trace::configure();
        trace::set_output("/dev/null");
        trace::set_capture(true);
        trace::take_captured();
    }
    // The configuration is emptied first and then read again; otherwise a level or tag list set by
    // one test would still hold in the next.
    void TearDown() override {
        trace::set_capture(false);
        base_configuration::reset();
        trace::configure();
    }
};

// Writes one line of each kind from a traced operation.
int traced_operation() {
    // The name given here stands in front of the text of each line below. The exit line comes when
    // the scope ends, after the result line.
    TRACE_SCOPE("cm_file::add");
    TRACE_I("info %d", 1);
    TRACE_W("warning %s", "w");
    TRACE_E("error");
    TRACE_F("fatal");
    // The value passes through the macro, so the caller gets 7 whether or not a line is written.
    return TRACE_RETURN(7);
}

TEST_F(trace_test, off_by_default) {
    EXPECT_EQ(trace::level(), 0);
    EXPECT_EQ(traced_operation(), 7);
    EXPECT_EQ(trace::take_captured(), "");
}

TEST_F(trace_test, thresholds_by_level) {
    struct level_case {
        int level;
        const char* kinds;  // letters of the lines written, in order
    };
    // E = entry, I, W, X = error, F, R = result, T = exit
    const level_case cases[] = {
        {0, ""}, {1, "F"}, {2, "XF"}, {3, "WXF"}, {4, "IWXF"}, {5, "EIWXFRT"}, {9, "EIWXFRT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        trace::set_level(c.level);
        traced_operation();
        std::string out = trace::take_captured();
        std::string kinds;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            // Entry, exit and result lines also carry [I], so their own marks are tested first.
            // With [I] tested first, level 5 would read IIWXFII instead of EIWXFRT.
            if (line.find(">>>> ENTRY >>>>> ") != std::string::npos)
                kinds += 'E';
            else if (line.find("<<<<< EXIT <<<<<") != std::string::npos)
                kinds += 'T';
            else if (line.find("return data = 7") != std::string::npos)
                kinds += 'R';
            else if (line.find(" [I] ") != std::string::npos)
                kinds += 'I';
            else if (line.find(" [W] ") != std::string::npos)
                kinds += 'W';
            else if (line.find(" [E] ") != std::string::npos)
                kinds += 'X';
            else if (line.find(" [F] ") != std::string::npos)
                kinds += 'F';
        }
        // A level writes its own kind and the graver ones: 3 gives warning, error and fatal, hence
        // "WXF". Above 5 nothing is added.
        EXPECT_EQ(kinds, c.kinds) << out;
    }
}

TEST_F(trace_test, line_layout) {
    trace::set_level(5);
    traced_operation();
    std::string out = trace::take_captured();
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";
    // regex_match has to cover the whole text, so an extra, missing or reordered line fails. Only
    // the time stamps are left open, as digits.
    std::regex expected(
        "^" + stamp + " \\[I\\] cm_file::add: >>>> ENTRY >>>>> \n" + stamp +
        " \\[I\\] cm_file::add: info 1\n" + stamp + " \\[W\\] cm_file::add: warning w\n" + stamp +
        " \\[E\\] cm_file::add: error\n" + stamp + " \\[F\\] cm_file::add: fatal\n" + stamp +
        " \\[I\\] cm_file::add: return data = 7\n" + stamp +
        " \\[I\\] cm_file::add: <<<<< EXIT <<<<<\n$");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(trace_test, tags_from_the_configuration) {
    struct tag_case {
        const char* tags;
        bool written;
    };
    // The traced operation names no tag and is written just when "common" is in the list. Blanks
    // around a tag do not count, but the whole word must agree: "commons" does not switch it on.
    const tag_case cases[] = {
        {"common", true}, {"net, common", true}, {" common ,x", true},
        {"net", false},   {"", false},           {"commons", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        base_configuration::set_var("trace_level", "5");
        base_configuration::set_var("trace_tags", c.tags);
        trace::configure();
        // configure() takes the output from the configuration, so the output is chosen again after
        // it.
        trace::set_output("/dev/null");
        traced_operation();
        EXPECT_EQ(!trace::take_captured().empty(), c.written);
        EXPECT_EQ(trace::check_tags("common"), c.written);
    }
}

TEST_F(trace_test, output_file_and_level_from_the_configuration) {
    scratch_dir d;
    base_configuration::set_var("trace_level", "3");
    base_configuration::set_var("trace_file", d / "trace.log");
    trace::configure();
    EXPECT_EQ(trace::level(), 3);
    traced_operation();
    // Nothing closes the trace before this read, so the lines must already have reached the file.
    std::string text = scratch_dir::read(d / "trace.log");
    EXPECT_NE(text.find(" [W] cm_file::add: warning w\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" [I] "), std::string::npos) << text;

    // A level that is not a number turns the trace off.
    base_configuration::set_var("trace_level", "loud");
    trace::configure();
    EXPECT_EQ(trace::level(), 0);
    // The directory "missing" does not exist, so the file cannot be opened and the call reports 0.
    EXPECT_EQ(trace::set_output(d / "missing/trace.log"), 0);
}

TEST_F(trace_test, disabled_lines_evaluate_nothing_and_errno_survives) {
    int evaluated = 0;
    auto count = [&evaluated]() { return ++evaluated; };
    {
        // The level is still 0 here, so count() must not run at all.
        TRACE_SCOPE("f");
        TRACE_I("%d", count());
    }
    EXPECT_EQ(evaluated, 0);

    trace::set_level(5);
    // Tracing often stands between a failed call and the use of errno. Formatting and writing may
    // change errno, so the macros have to restore it.
    errno = ENOSPC;
    {
        TRACE_SCOPE("f");
        TRACE_E("%d %s", count(), std::string(3000, 'x').c_str());  // longer than any buffer
    }
    EXPECT_EQ(errno, ENOSPC);
    // One call in total: an enabled line evaluates its arguments once, not once for measuring and
    // again for writing.
    EXPECT_EQ(evaluated, 1);
    EXPECT_NE(trace::take_captured().find(std::string(3000, 'x') + "\n"), std::string::npos);
}

}  // namespace
