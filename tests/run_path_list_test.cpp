// A run's list of paths as one string: what goes in comes out, and a
// damaged string (cut short, flipped, padded) is refused with a reason and
// never read past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/fsdeploy/run_path_list.h"

namespace {

run_path listed(const std::string& path) {
    run_path p;
    p.path = path;
    return p;
}

// The numbers sit where a narrower field would lose them: a size past 32 bits, a mode with the
// setuid bit, a negative uid, a gid of 2^32 - 2 that a signed 32-bit integer cannot hold, and a
// time one day before 1970.
run_path staged(const std::string& path, const std::string& staging, bool has_crc) {
    run_path p;
    p.path = path;
    p.staging = staging;
    owned_path& f = p.staged;
    // Must equal the staging path, because the round trip compares the decoded staged.path with
    // staging.
    f.path = staging;
    f.type = "file";
    f.size = (1LL << 40) + 3;
    f.mode = 04755;
    f.uid = -1;
    f.gid = 4294967294LL;
    f.mtime = -86400;
    f.crc = has_crc ? 0xffffffffu : 0;
    f.has_crc = has_crc;
    return p;
}

std::string encoded(const std::vector<run_path>& paths) {
    return encode_run_paths(paths);
}

// A list with every kind of entry in it.
std::vector<run_path> mixed() {
    // The explicit length 5 keeps the zero byte and the 0xff after it in the path; without it the
    // string would end at "/t/".
    return {listed("/t/a"), staged("/t/b", "/s/SP1/t/b", true), listed(std::string("/t/\0\xff", 5)),
            staged("/t/d", "/s/SP1/t/d", false), listed("")};
}

std::string why_refused(const std::string& bytes) {
    // Starts with an entry in it, so that the check below shows a refused decode empties the list.
    std::vector<run_path> out{listed("/left/over")};
    std::string why;
    if (decode_run_paths(bytes, out, why))
        return "<read>";
    EXPECT_TRUE(out.empty());
    return why;
}

}  // namespace

TEST(run_path_list, every_entry_comes_back_as_it_went_in) {
    // The cases run from no paths at all to 300, a count too large for a single byte.
    const std::vector<std::vector<run_path>> cases = {
        {}, {listed("/only")}, mixed(), std::vector<run_path>(300, staged("/p", "/s/p", true))};
    for (const std::vector<run_path>& paths : cases) {
        std::vector<run_path> back;
        std::string why;
        ASSERT_TRUE(decode_run_paths(encoded(paths), back, why)) << why;
        // Ends the test on a wrong size, since the loop below indexes both lists with the same i.
        ASSERT_EQ(back.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(i);
            const owned_path& a = paths[i].staged;
            const owned_path& b = back[i].staged;
            EXPECT_EQ(back[i].path, paths[i].path);
            EXPECT_EQ(back[i].staging, paths[i].staging);
            EXPECT_EQ(b.path, paths[i].staging);
            EXPECT_EQ(b.type, a.type);
            EXPECT_EQ(b.size, a.size);
            EXPECT_EQ(b.mode, a.mode);
            EXPECT_EQ(b.uid, a.uid);
            EXPECT_EQ(b.gid, a.gid);
            EXPECT_EQ(b.mtime, a.mtime);
            EXPECT_EQ(b.has_crc, a.has_crc);
            EXPECT_EQ(b.crc, a.crc);
        }
    }
}

TEST(run_path_list, a_string_cut_short_anywhere_is_refused) {
    const std::string whole = encoded(mixed());
    // Stops one byte short of the full size, as the uncut string is a valid list.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_NE(why_refused(whole.substr(0, n)), "<read>");
    }
}

TEST(run_path_list, damaged_strings_are_refused_with_what_is_wrong) {
    const std::string whole = encoded({listed("/a"), staged("/b", "/s/b", true)});
    struct damaged {
        std::string bytes;
        const char* why;
    };
    std::string bad_flags = encoded({listed("/a")});
    // An entry without staging ends in its flags, so the last byte of this one-entry list is the
    // one to change.
    bad_flags.back() = 4;
    std::string crc_unstaged = encoded({listed("/a")});
    crc_unstaged.back() = 2;
    // Literals with a zero byte inside need their length given. In the third row nine bytes of
    // seven bits each fill bits 0 to 62, so the 2 in the tenth would be bit 64, too large for a
    // 64-bit count.
    const damaged cases[] = {
        {"", "it ends before the format"},
        {std::string("\2\0", 2), "unknown format 2"},
        {std::string("\1\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 11), "the count is too large"},
        {std::string("\1\x7f\0\0", 4), "it counts 127 paths in 2 bytes"},
        {std::string("\1\1\x7f/a\0", 6), "the path is longer than what is left"},
        {bad_flags, "path 1 has unknown flags 4"},
        {crc_unstaged, "path 1 has unknown flags 2"},
        {whole + "x", "1 bytes follow the last path"},
        {encoded({staged("/a", "", true)}), "<read>"},  // an empty staging is no staging
    };
    for (const damaged& d : cases)
        EXPECT_EQ(why_refused(d.bytes), d.why);
}

TEST(run_path_list, no_single_flipped_byte_reads_past_the_end) {
    // Every byte of a list set to each of a few values: the result is a
    // list or a refusal, never a read outside the string (the sanitizer
    // build checks the reads).
    const std::string whole = encoded(mixed());
    for (size_t i = 0; i < whole.size(); ++i)
        for (unsigned char v : {0x00, 0x01, 0x03, 0x7f, 0x80, 0xff}) {
            std::string bytes = whole;
            bytes[i] = static_cast<char>(v);
            std::vector<run_path> out;
            std::string why;
            // A changed byte inside a path can still give a readable list, so success is accepted
            // here and only a refusal has to give a reason.
            if (!decode_run_paths(bytes, out, why)) {
                EXPECT_FALSE(why.empty());
            }
        }
}
