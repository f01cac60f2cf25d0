/*
 * Tests two filtering input channels, one that converts between code sets and one that replaces
 * $(name) tokens, together with the conversion of a whole file to UTF-8 under the current locale.
 * A channel test typically wraps an in-memory source in a filter, drains the filter and compares
 * both the bytes and the error state. The source can be told to deliver small pieces, to fail or
 * to stall, so the same text reaches a filter cut at different places. A filter takes over its
 * source and deletes it unless the source is inhibited. The file tests change the process-wide
 * locale, which their fixture saves and restores.
 */
#include <gtest/gtest.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/channels/token_input_channel.h"
#include "engine/channels/translate_input_channel.h"
#include "engine/files/file.h"
#include "engine/run/variable_list.h"
#include "tests/support/memory_channels.h"

namespace {

// Reads `in` to its end in reads of at most `chunk` bytes.
std::string read_all(input_channel& in, int chunk = 4096) {
    std::string out;
    std::string buffer(static_cast<size_t>(chunk), '\0');
    // A read of 0 means no data for now, so only a negative result ends the loop. The bound stops
    // a channel that keeps returning 0 from hanging the test; whatever was collected by then is
    // returned.
    for (int guard = 0; guard < 1000000; ++guard) {
        const int n = in.read(reinterpret_cast<unsigned char*>(buffer.data()), chunk);
        if (n < 0)
            break;
        out.append(buffer, 0, static_cast<size_t>(n));
    }
    return out;
}

// Returns a raw pointer because the filter built on it becomes the owner. Tests pass 0 as
// `max_read` when the source should not be cut into small reads.
memory_input_channel* source(const std::string& data, int max_read, int* destroyed = nullptr) {
    auto* s = new memory_input_channel(data, destroyed);
    s->set_max_read(max_read);
    return s;
}

// Both constants hold the same characters, in UTF-8 and in ISO-8859-1. The byte \xFF equals -1
// when held in a signed char, which is also what read() returns at the end.
const std::string utf8_text = "caf\xC3\xA9 na\xC3\xAFve \xC3\xBF\xC2\xA0 plain ascii \xC3\x80";
const std::string latin1_text = "caf\xE9 na\xEFve \xFF\xA0 plain ascii \xC0";

// ------------------------------------------------------------ translation

TEST(translate_input_channel, converts_to_latin1_and_back_with_every_split) {
    // The UTF-8 text has 32 bytes, so `max_read` runs from 1, which splits each two-byte sequence,
    // to 33, which leaves the text whole.
    for (int max_read = 1; max_read <= static_cast<int>(utf8_text.size()) + 1; ++max_read) {
        for (int chunk : {1, 3, 4096}) {
            translate_input_channel to_latin1(source(utf8_text, max_read), "ISO-8859-1");
            EXPECT_EQ(read_all(to_latin1, chunk), latin1_text) << max_read << "/" << chunk;
            EXPECT_EQ(to_latin1.get_error(), 0);

            // The second argument names the target code set and the third the source code set.
            // Without the third, as above, the input is taken as UTF-8.
            translate_input_channel to_utf8(source(latin1_text, max_read), "UTF-8", "ISO-8859-1");
            EXPECT_EQ(read_all(to_utf8, chunk), utf8_text) << max_read << "/" << chunk;
            EXPECT_EQ(to_utf8.get_error(), 0);
        }
    }
}

TEST(translate_input_channel, sequences_across_internal_blocks_and_expansion) {
    // An odd prefix puts two-byte sequences across every 4096-byte block.
    std::string utf8 = "x", latin1 = "x";
    // Pair i lies at offsets 1+2i and 2+2i, so pair 2047 occupies 4095 and 4096, the last byte of
    // one block and the first of the next. The totals are 20001 bytes in UTF-8 and 10001 in
    // ISO-8859-1.
    for (int i = 0; i < 10000; ++i) {
        utf8 += "\xC3\xA9";
        latin1 += "\xE9";
    }
    translate_input_channel narrow(source(utf8, 0), "ISO-8859-1");
    EXPECT_EQ(read_all(narrow), latin1);
    EXPECT_EQ(narrow.get_error(), 0);
    // Every byte doubles the other way round.
    translate_input_channel wide(source(latin1, 0), "UTF-8", "ISO-8859-1");
    EXPECT_EQ(read_all(wide), utf8);
    EXPECT_EQ(wide.get_error(), 0);
}

TEST(translate_input_channel, bad_input_is_a_read_error_after_the_good_part) {
    struct row {
        const char* name;
        std::string input;
        std::string delivered;
    };
    // \x28 cannot continue a sequence begun by \xC3, while the euro bytes are valid UTF-8 with no
    // ISO-8859-1 counterpart. The stray byte's literal is split in two because a hex escape
    // swallows following hex digits, and "cd" would become part of it.
    const row rows[] = {
        {"invalid sequence", "ok \xC3\x28 rest", "ok "},
        {"stray continuation byte",
         "ab\x80"
         "cd",
         "ab"},
        {"not representable in the target", "euro \xE2\x82\xAC", "euro "},
        {"sequence cut off by the end", "end \xC3", "end "},
    };
    for (const row& r : rows) {
        for (int max_read : {1, 0}) {
            translate_input_channel t(source(r.input, max_read), "ISO-8859-1");
            EXPECT_EQ(read_all(t), r.delivered) << r.name;
            EXPECT_EQ(t.get_error(), CHANNEL_READ_ERROR) << r.name;
            // The error is sticky: further reads keep failing instead of resuming behind the bad
            // bytes.
            EXPECT_EQ(t.read(), -1) << r.name;
        }
    }
    // An unknown code set is reported right after construction, before anything is read.
    translate_input_channel unknown(source("abc", 0), "NO-SUCH-CODE-SET");
    EXPECT_EQ(unknown.get_error(), CHANNEL_READ_ERROR);
    EXPECT_EQ(unknown.read(), -1);
}

TEST(translate_input_channel, source_errors_pass_through) {
    auto* s = source(utf8_text, 0);
    // The source delivers "caf" and \xC3, then fails. The half sequence is not delivered, and the
    // source's own error must survive rather than turn into the CHANNEL_READ_ERROR that a sequence
    // cut off by a normal end gives.
    s->fail_after(4, CHANNEL_NETWORK_ERROR);  // inside the two bytes of "é"
    translate_input_channel t(s, "ISO-8859-1");
    EXPECT_EQ(read_all(t), "caf");
    EXPECT_EQ(t.get_error(), CHANNEL_NETWORK_ERROR);
}

// ------------------------------------------------------------ translate_to_utf8

class translate_to_utf8_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() overwrites the X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/fsd_translate_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // A null locale only queries the setting. The returned string may be overwritten by a
        // later setlocale(), hence the copy.
        const char* old = setlocale(LC_CTYPE, nullptr);
        saved_locale = old != nullptr ? old : "C";
    }
    void TearDown() override {
        setlocale(LC_CTYPE, saved_locale.c_str());
        std::filesystem::remove_all(dir);
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is used.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
    std::string saved_locale;
};

TEST_F(translate_to_utf8_test, converts_from_the_locale_code_set) {
    struct row {
        const char* locale;
        std::string content;
        int ok;
    };
    const row rows[] = {
        {"C", "plain ascii\nlines\n", 1},
        {"C", "caf\xE9\n", 0},  // not ASCII
        {"C.UTF-8", utf8_text, 1},
        {"C.UTF-8", "bad \xC3\x28\n", 0},
    };
    for (const row& r : rows) {
        // A failed setlocale() leaves the previous locale active, so the row is skipped rather
        // than run under the wrong code set.
        if (setlocale(LC_CTYPE, r.locale) == nullptr) {
            ADD_FAILURE() << "locale " << r.locale << " is missing";
            continue;
        }
        const std::string from = write("from", r.content);
        const std::string to = dir + "/to";
        // The braces matter: with parentheses this line would declare a function named f.
        file f(pathname{from});
        EXPECT_EQ(f.translate_to_utf8(pathname(to)), r.ok) << r.locale;
        if (r.ok != 0) {
            // The rows that succeed hold text that is already valid UTF-8, so the output must
            // match the input byte for byte.
            EXPECT_EQ(slurp(to), r.content) << r.locale;
        } else {
            // Errors of `file` are errno values, unlike the CHANNEL_ codes of the channels.
            EXPECT_EQ(f.get_error(), EILSEQ) << r.locale;
        }
    }
    file missing(pathname{dir + "/missing"});
    EXPECT_EQ(missing.translate_to_utf8(pathname(dir + "/out")), 0);
    EXPECT_EQ(missing.get_error(), ENOENT);
}

// ------------------------------------------------------------ substitution

variable_list test_variables() {
    variable_list vars;
    vars.set("a", "1");
    vars.set("dir", "/opt/app");
    vars.set("loop", "$(a)");  // values are not substituted again
    vars.set("", "EMPTY");
    vars.set("caf\xC3\xA9", "latte");
    return vars;
}

TEST(token_input_channel, replaces_tokens_split_at_every_read_boundary) {
    const variable_list vars = test_variables();
    const std::string long_name(token_input_channel::max_name_length + 10, 'n');
    struct row {
        std::string input;
        std::string expected;
    };
    // A new "$(" inside an open name abandons the earlier start: in "$(a$(a)" the first "$(a"
    // passes through as text and only the second token becomes 1. The same holds after a name
    // longer than the limit. Tokens still open at the end come out unchanged.
    const row rows[] = {
        {"$(dir)/bin/$(a)", "/opt/app/bin/1"},
        {"no tokens at all", "no tokens at all"},
        {"$(a)$(a)$(dir)", "11/opt/app"},
        {"keep $(unknown) as is", "keep $(unknown) as is"},
        {"$$(a) $ a$", "$1 $ a$"},
        {"$(a$(a)", "$(a1"},
        {"$(loop)", "$(a)"},
        {"$()", "EMPTY"},
        {"$(caf\xC3\xA9) au lait", "latte au lait"},
        {"(a) $ (a) $a)", "(a) $ (a) $a)"},
        {"open at the end $(", "open at the end $("},
        {"open name at the end $(di", "open name at the end $(di"},
        {"dollar at the end $", "dollar at the end $"},
        {"$(" + long_name + "$(a)", "$(" + long_name + "1"},
        {"$(" + long_name + ")", "$(" + long_name + ")"},
    };
    for (const row& r : rows) {
        // The engine's whole-text substitution gives the same result.
        EXPECT_EQ(vars.substitute_variables(ustring(r.input)).to_mbcs(), r.expected) << r.input;
        for (int max_read = 1; max_read <= static_cast<int>(r.input.size()) + 1; ++max_read) {
            // Chunks of 1 and 2 are shorter than "/opt/app", so the channel has to carry the rest
            // of a replacement over to later reads.
            for (int chunk : {1, 2, 4096}) {
                token_input_channel t(source(r.input, max_read), &vars);
                EXPECT_EQ(read_all(t, chunk), r.expected) << r.input << " " << max_read;
                EXPECT_EQ(t.get_pending_state(), 0);
                EXPECT_EQ(t.get_error(), 0);
            }
        }
    }
}

TEST(token_input_channel, agrees_with_whole_text_substitution_on_random_input) {
    variable_list vars;
    vars.set("a", "1");
    vars.set("ab", "$(a)");
    vars.set("", "E");
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const char alphabet[] = "$()ab";
    for (int round = 0; round < 500; ++round) {
        std::string input;
        const size_t length = rng() % 60;
        // The array has a sixth element, the terminating null; the modulus of 5 keeps it out of
        // the input.
        for (size_t i = 0; i < length; ++i)
            input += alphabet[rng() % 5];
        const std::string expected = vars.substitute_variables(ustring(input)).to_mbcs();
        const int max_read = static_cast<int>(rng() % 7) + 1;
        token_input_channel t(source(input, max_read), &vars);
        EXPECT_EQ(read_all(t, static_cast<int>(rng() % 5) + 1), expected) << input;
    }
}

TEST(token_input_channel, pending_state_marks_bytes_held_inside_the_channel) {
    const variable_list vars = test_variables();
    struct row {
        std::string input;
        size_t fail_at;
        std::string delivered;
        bool pending;
    };
    // A failing source differs from one that ends: held bytes such as "$(di" stay inside and count
    // as pending instead of being flushed. In "ab$(dir)cd" the failure after 8 bytes comes just
    // behind the closing parenthesis, so the token is already replaced and nothing is held.
    const row rows[] = {
        {"ab$(di", 6, "ab", true},  // partial token held back
        {"ab$(dir)", 4, "ab", true}, {"ab$", 3, "ab", true}, {"ab$(dir)cd", 8, "ab/opt/app", false},
        {"abcd", 2, "ab", false},
    };
    for (const row& r : rows) {
        auto* s = source(r.input, 1);
        s->fail_after(r.fail_at, CHANNEL_NETWORK_ERROR);
        token_input_channel t(s, &vars);
        EXPECT_EQ(read_all(t), r.delivered) << r.input;
        EXPECT_EQ(t.get_error(), CHANNEL_NETWORK_ERROR) << r.input;
        EXPECT_EQ(t.get_pending_state() != 0, r.pending) << r.input;
    }

    // A replacement that does not fit the caller's buffer is pending too.
    token_input_channel t(source("$(dir)", 0), &vars);
    EXPECT_EQ(t.get_pending_state(), 0);
    // One byte of "/opt/app" is taken, which leaves seven waiting although the source has no more
    // input to give.
    EXPECT_EQ(t.read(), '/');
    EXPECT_NE(t.get_pending_state(), 0);
    EXPECT_EQ(read_all(t), "opt/app");
    EXPECT_EQ(t.get_pending_state(), 0);
}

TEST(token_input_channel, without_variables_nothing_is_replaced) {
    token_input_channel t(source("$(a) and $(b)", 2), nullptr);
    EXPECT_EQ(read_all(t), "$(a) and $(b)");
}

// ------------------------------------------------------------ both filters

using filter_factory = std::function<input_channel*(input_channel*)>;

const variable_list& shared_variables() {
    // Built on the first call and kept until the program exits, so filters can hold its address.
    static const variable_list vars = test_variables();
    return vars;
}

const std::pair<const char*, filter_factory> filters[] = {
    {"translate", [](input_channel* s) { return new translate_input_channel(s, "ISO-8859-1"); }},
    {"token", [](input_channel* s) { return new token_input_channel(s, &shared_variables()); }},
};

TEST(input_filters, own_their_source_unless_it_is_inhibited) {
    for (const auto& [name, make] : filters) {
        int destroyed = 0;
        auto* owned = source("abc", 0, &destroyed);
        delete make(owned);
        EXPECT_EQ(destroyed, 1) << name;

        destroyed = 0;
        memory_input_channel kept("abc", &destroyed);
        // Without this the filter would delete an object that lives on the stack.
        kept.inhibit(1);
        {
            std::unique_ptr<input_channel> filter(make(&kept));
            EXPECT_EQ(filter->read(), 'a') << name;
            filter->close();
        }
        // `kept` is still alive here, since only the filter's scope has ended, so a nonzero count
        // could come only from the filter.
        EXPECT_EQ(destroyed, 0) << name;
        EXPECT_EQ(kept.closes, 0) << name;
    }
}

TEST(input_filters, a_source_that_delivers_nothing_now_is_not_the_end) {
    for (const auto& [name, make] : filters) {
        auto* s = source("abcdef", 0);
        // The source gives "abc" and then returns 0. The filter must pass that 0 on, not -1, and
        // set no error. Direct reads are used because read_all() would spin until its bound.
        s->stall_at(3);
        std::unique_ptr<input_channel> filter(make(s));
        unsigned char buffer[16];
        EXPECT_EQ(filter->read(buffer, 16), 3) << name;
        EXPECT_EQ(filter->read(buffer, 16), 0) << name;
        EXPECT_EQ(filter->get_error(), 0) << name;
        // The largest size_t value puts the stall point out of reach, so the source resumes with
        // "def". The pointer is still valid because the filter that owns it is alive.
        s->stall_at(static_cast<size_t>(-1));
        EXPECT_EQ(read_all(*filter), "def") << name;
    }
}

TEST(input_filters, ignore_skips_filtered_bytes) {
    token_input_channel t(source("$(dir)/bin", 1), &shared_variables());
    // The count refers to output bytes: skipping 4 drops "/opt" from the replacement, not "$(di"
    // from the source.
    EXPECT_EQ(t.ignore(4), 4);
    EXPECT_EQ(read_all(t), "/app/bin");
    translate_input_channel tr(source(utf8_text, 1), "ISO-8859-1");
    EXPECT_EQ(tr.ignore(4), 4);  // "caf" and the one byte of "é"
    EXPECT_EQ(read_all(tr), latin1_text.substr(4));
    // At the end nothing can be skipped, and the result is 0 rather than -1.
    EXPECT_EQ(tr.ignore(10), 0);
}

}  // namespace
