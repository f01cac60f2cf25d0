// ustring: the byte-preserving UTF-8 form, pattern matching and the basic
// string operations.

#include "engine/strings/ustring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks that ustring, which holds UTF-16 units, can carry any byte string and give it back
// unchanged. A byte that is not part of valid UTF-8 is kept as the unit 0xDC00 plus the byte, so
// FF becomes DCFF. Tables and random input go from bytes to units and back, and from units to
// bytes and back. The later tests cover the cached encoded form, patterns, comparison, searching
// and editing. Bytes and units are printed in hex, so a failure shows what a terminal could not.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte is taken as unsigned because a plain char may be negative, and the shift would then
    // give an index in front of the digits. C3 splits into 12 and 3 and prints as "c3 ".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
        out.push_back(' ');
    }
    return out;
}

std::string hex16(const std::u16string& text) {
    // Four digits, a blank and the terminator take six of the eight bytes; a unit never needs more
    // than four digits.
    char buf[8];
    std::string out;
    for (char16_t u : text) {
        snprintf(buf, sizeof buf, "%04x ", unsigned(u));
        out += buf;
    }
    return out;
}

// Both members are strings with a length, not pointers, so a zero inside a case counts as content.
// In the table, a sequence that breaks off is escaped byte by byte and decoding goes on behind it:
// E2 82 followed by "x" gives DCE2, DC82 and a plain x.
struct decode_case {
    std::string bytes;
    std::u16string text;
};

// Byte strings and the text they decode to.  Every one must also encode back
// to the same bytes.
const std::vector<decode_case> decode_cases = {
    {"", u""},
    {"plain/ascii name.txt", u"plain/ascii name.txt"},
    {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"\xc3\xa9", u"\u00e9"},
    {"\xe2\x82\xac", u"\u20ac"},
    {"\xef\xbf\xbf", u"\uffff"},
    {"\xf0\x9f\x98\x80", u"\U0001f600"},
    {"\xf4\x8f\xbf\xbf", u"\U0010ffff"},
    // Stray continuation bytes and bytes that never start a sequence.
    {"\x80", u"\xdc80"},
    {"\xbf", u"\xdcbf"},
    {"\xf5", u"\xdcf5"},
    {"\xff\xfe", u"\xdcff\xdcfe"},
    // Overlong forms.
    {std::string("\xc0\x80", 2), u"\xdcc0\xdc80"},
    {"\xc1\xbf", u"\xdcc1\xdcbf"},
    {"\xe0\x80\xaf", u"\xdce0\xdc80\xdcaf"},
    {"\xe0\x9f\xbf", u"\xdce0\xdc9f\xdcbf"},
    {"\xf0\x8f\xbf\xbf", u"\xdcf0\xdc8f\xdcbf\xdcbf"},
    // Above U+10FFFF.
    {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
    // Truncated sequences, at the end and before other text.
    {"\xc3", u"\xdcc3"},
    {"\xe2\x82", u"\xdce2\xdc82"},
    {"\xf0\x9f\x98", u"\xdcf0\xdc9f\xdc98"},
    {"\xe2\x82x", u"\xdce2\xdc82x"},
    {"\xf0\x9f\x98\xc3\xa9", u"\xdcf0\xdc9f\xdc98\u00e9"},
    // Surrogates written in three bytes: taken as the surrogate when that
    // encodes back the same way, escaped otherwise.
    {"\xed\xa0\x80", u"\xd800"},
    {"\xed\xa0\x80z", u"\xd800z"},
    {"\xed\xa0\x80\xed\xaf\xbf", u"\xd800\xdbff"},
    {"\xed\xb0\x80", u"\xdc00"},
    {"\xed\xbf\xbf", u"\xdfff"},
    {"\xed\xb2\x80", u"\xdced\xdcb2\xdc80"},  // would be the escape DC80
    {"\xed\xa0\x80\x80", u"\xdced\xdca0\xdc80\xdc80"},
    {"\xed\xa0\x80\xed\xb0\x80", u"\xdced\xdca0\xdc80\xdc00"},  // a pair in six bytes
    {"\xed\xa0\x80\xed\xa0\x80\xff", u"\xdced\xdca0\xdc80\xdced\xdca0\xdc80\xdcff"},
};

// The surrogate cases follow from the way back. ED B2 80 spells DC80, which would encode as the
// single byte 80, so its three bytes are escaped. ED A0 80 ED B0 80 would give the pair D800 DC00,
// which encodes as F0 90 80 80, so the first half is escaped. This can spread backwards: in the
// last case FF becomes DCFF, the D800 before it would pair with that and is escaped, and then the
// first D800 would pair with DCED and is escaped too.
TEST(ustring_mbcs, decodes_and_encodes_back_every_table_case) {
    for (const auto& c : decode_cases) {
        SCOPED_TRACE(hex(c.bytes));
        // The view carries the length, so the case with a zero byte is not cut short as it would
        // be from a plain pointer.
        const ustring s(std::string_view(c.bytes));
        EXPECT_EQ(hex16(s.text()), hex16(c.text));
        EXPECT_EQ(hex(s.to_mbcs()), hex(c.bytes));
    }
}

TEST(ustring_mbcs, mbcs_str_is_the_encoded_form) {
    const ustring s("\xff/\xc3\xa9");
    EXPECT_STREQ(s.mbcs_str(), "\xff/\xc3\xa9");
    // A null pointer of either character type makes an empty text. The casts pick the constructor.
    EXPECT_EQ(ustring(static_cast<const char*>(nullptr)).length(), 0u);
    EXPECT_EQ(ustring(static_cast<const char16_t*>(nullptr)).length(), 0u);
}

TEST(ustring_mbcs, lone_surrogates_that_are_not_escapes_survive_encode_then_decode) {
    // DC7F and DD00 lie near the escapes DC80 to DCFF but outside them, so they have to encode as
    // three bytes and not as one raw byte. A low surrogate before a high one, as in DFFF D800, is
    // no pair, and D800 before a whole pair stays alone.
    const std::vector<std::u16string> texts = {
        u"\xd800",
        u"\xdbff",
        u"\xdc00",
        u"\xdc7f",
        u"\xdd00",
        u"\xdfff",
        u"a\xd800"
        u"b",
        u"\xd800\xd801\xd802",
        u"\xdc00\xdc01",
        u"\xdfff\xd800",
        u"\xd800\U0001f600",
        u"\U0001f600\xdc00",
        u"\xd800\xdc00",  // the last is a pair
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(hex16(t));
        const std::string bytes = ustring::encode_mbcs(t);
        EXPECT_EQ(hex16(ustring::decode_mbcs(bytes)), hex16(t));
    }
}

// Bytes drawn mostly from the values where decoders go wrong: lead bytes,
// continuation bytes at the range limits, the surrogate lead 0xED and bytes
// that never occur in UTF-8.
std::string hostile_bytes(std::mt19937& gen, size_t n) {
    static const unsigned char pool[] = {0x00, 0x2f, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                         0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xbf, 0xc0, 0xc1,
                                         0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0,
                                         0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xfe, 0xff};
    // The upper bound belongs to the range, hence the minus one. The elements are single bytes, so
    // sizeof is also their number.
    std::uniform_int_distribution<int> pick(0, sizeof pool - 1);
    std::uniform_int_distribution<int> any(0, 255);
    // About four bytes in five come from the pool; the rest may have any value, so values missing
    // from the pool are tried as well.
    std::bernoulli_distribution from_pool(0.8);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(from_pool(gen) ? pool[pick(gen)] : any(gen));
    return s;
}

TEST(ustring_mbcs, random_byte_strings_round_trip) {
    // The seed is fixed so that a failure can be repeated with the same library.
    std::mt19937 gen(20240611);
    std::uniform_int_distribution<size_t> len(0, 24);
    for (int i = 0; i < 200000; ++i) {
        const std::string bytes = hostile_bytes(gen, len(gen));
        const std::u16string text = ustring::decode_mbcs(bytes);
        const std::string back = ustring::encode_mbcs(text);
        // A plain comparison keeps the passing rounds cheap, and the return stops at the first
        // failure, which prints the bytes, the text and the bytes that came back.
        if (back != bytes) {
            ADD_FAILURE() << "bytes " << hex(bytes) << "-> text " << hex16(text) << "-> bytes "
                          << hex(back);
            return;
        }
    }
}

TEST(ustring_mbcs, random_text_without_escapes_round_trips) {
    std::mt19937 gen(7);
    // No unit from DC80 to DCFF is in the pool, because those need not come back: DCC3 DCA9
    // encodes as C3 A9, which decodes as the single unit 00E9. High and low surrogates are both
    // present, so pairs and lone halves arise by chance, and the repeated DBFF and DC00 make them
    // likelier.
    static const char16_t pool[] = {u'a',   u'/',   0,      0x7f,   0x80,   0x7ff,  0x800,
                                    0xd7ff, 0xd800, 0xdbff, 0xdc00, 0xdc7f, 0xdd00, 0xdfff,
                                    0xe000, 0xfffd, 0xffff, 0xdbff, 0xdc00, 0xd83d};
    // These elements are wider than a byte, so the size is divided by that of one element.
    std::uniform_int_distribution<int> pick(0, sizeof pool / sizeof pool[0] - 1);
    std::uniform_int_distribution<size_t> len(0, 12);
    for (int i = 0; i < 100000; ++i) {
        std::u16string text(len(gen), u'\0');
        for (char16_t& u : text)
            u = pool[pick(gen)];
        const std::u16string back = ustring::decode_mbcs(ustring::encode_mbcs(text));
        if (back != text) {
            ADD_FAILURE() << "text " << hex16(text) << "-> " << hex16(back);
            return;
        }
    }
}

// Each step asks for the encoded form before the next change, so a change that failed to renew it
// would show the text of the step before.
TEST(ustring_mbcs, cached_form_follows_every_change) {
    ustring s("abc");
    EXPECT_STREQ(s.mbcs_str(), "abc");
    s.append(u'\u00e9');
    EXPECT_STREQ(s.mbcs_str(), "abc\xc3\xa9");
    s.remove(0, 1);
    EXPECT_STREQ(s.mbcs_str(), "bc\xc3\xa9");
    s += ustring("!");
    EXPECT_STREQ(s.mbcs_str(), "bc\xc3\xa9!");
    s = ustring("x");
    EXPECT_STREQ(s.mbcs_str(), "x");
    ustring other("moved");
    // The result is not used. The call gives the source an encoded form of its own before the
    // move, while s still has the one for "x"; afterwards s must show "moved".
    other.mbcs_str();
    s = std::move(other);
    EXPECT_STREQ(s.mbcs_str(), "moved");
    s.clear();
    EXPECT_STREQ(s.mbcs_str(), "");
}

// ASCII runs of every length around the sixteen units encoded at once,
// followed by each kind of unit that ends the run, and the cached form
// reused by a longer and then a shorter text.
TEST(ustring_mbcs, encodes_ascii_runs_of_every_length_before_other_units) {
    struct {
        std::u16string unit;
        std::string bytes;
    } enders[] = {
        {u"", ""},
        {u"\u00e9", "\xc3\xa9"},
        {std::u16string(1, char16_t(0xDCFF)), "\xff"},          // an escaped raw byte
        {u"\U0001F600", "\xf0\x9f\x98\x80"},                    // a surrogate pair
        {std::u16string(1, char16_t(0xD800)), "\xed\xa0\x80"},  // a lone high surrogate
    };
    // Lengths 0 to 40 include 15, 16 and 17, and two full blocks of sixteen with up to eight units
    // left over.
    for (size_t length = 0; length <= 40; ++length) {
        std::u16string run;
        std::string run_bytes;
        for (size_t k = 0; k < length; ++k) {
            // The characters change along the run, so a block copied twice or to the wrong place
            // is noticed, which equal characters would hide. The remainder keeps them within
            // printable ASCII, from ! to z.
            run.push_back(char16_t(u'!' + k % 90));
            run_bytes.push_back(char('!' + k % 90));
        }
        for (const auto& e : enders) {
            // The tail shows that encoding goes on correctly behind the special unit. It also
            // keeps D800 alone, since "/" cannot complete a pair.
            const std::u16string text = run + e.unit + u"/tail";
            const std::string bytes = run_bytes + e.bytes + "/tail";
            EXPECT_EQ(hex(ustring::encode_mbcs(text)), hex(bytes)) << length;
            EXPECT_EQ(std::string(ustring(text).mbcs_str()), bytes) << length;
        }
    }
    ustring s(std::u16string(40, u'a'));
    EXPECT_EQ(std::string(s.mbcs_str()), std::string(40, 'a'));
    // The encoded lengths go from 40 to 22 (two bytes for the first unit and twenty for the rest)
    // and then to 5. If the end were not set anew each time, letters of the longer text would
    // follow.
    s = ustring(std::u16string(u"\u00e9") + std::u16string(20, u'b'));
    EXPECT_EQ(std::string(s.mbcs_str()), "\xc3\xa9" + std::string(20, 'b'));
    s = ustring("short");
    EXPECT_STREQ(s.mbcs_str(), "short");
}

struct pattern_case {
    const char* text;
    const char* pattern;
    int ignore_case;
    bool matches;
};

TEST(ustring_pattern, matches_table) {
    const pattern_case cases[] = {
        {"", "", 0, true},
        {"", "*", 0, true},
        {"", "?", 0, false},
        {"a", "", 0, false},
        {"abc", "abc", 0, true},
        {"abc", "ab", 0, false},
        {"abc", "abcd", 0, false},
        {"abc", "a?c", 0, true},
        {"ac", "a?c", 0, false},
        {"abc", "*", 0, true},
        {"abc", "a*", 0, true},
        {"abc", "*c", 0, true},
        {"abc", "*b*", 0, true},
        {"abc", "*d*", 0, false},
        {"abc", "a**c", 0, true},
        {"abcbc", "a*bc", 0, true},  // the star must take "bc" once
        {"abcbd", "a*bc", 0, false},
        {"mississippi", "m*iss*ppi", 0, true},
        {"mississippi", "m*iss*iss*ppi", 0, true},
        {"mississippi", "m*iss*iss*iss*ppi", 0, false},
        {"setup.exe", "*.exe", 0, true},
        {"SETUP.EXE", "*.exe", 0, false},
        {"SETUP.EXE", "*.exe", 1, true},
        {"Lib.Dll", "*.dll", 1, true},
        {"a.txt.bak", "*.txt", 0, false},
        {"a*b", "a*b", 0, true},                // '*' in the text is an ordinary character
        {"\xc3\xa9t\xc3\xa9", "?t?", 0, true},  // '?' takes one character, not one byte
        {"\xc3\x89", "\xc3\xa9", 1, false},     // only ASCII letters fold
    };
    // A pattern has to cover the whole text, so "ab" does not match "abc". A star may take
    // nothing, while ? needs a character, so "a?c" fails on "ac". In "mississippi", "iss" occurs
    // twice: the pattern with two of them matches, with the last star taking the "i" before "ppi",
    // and the one with three cannot.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
        EXPECT_EQ(ustring(c.text).matches_pattern(ustring(c.pattern), c.ignore_case), c.matches);
    }
}

TEST(ustring_pattern, hostile_pattern_finishes_with_the_right_answer) {
    // Exponential backtracking would not finish on these.
    const ustring text(std::string(20000, 'a'));
    // There is no b in the text, so every way of sharing out the letters among the stars fails. It
    // is enough to move the latest star forward after a mismatch, since an earlier one could only
    // leave less text. That keeps the work near text length times pattern length.
    EXPECT_FALSE(text.matches_pattern(ustring("*a*a*a*a*a*a*a*a*a*a*a*a*b")));
    EXPECT_TRUE(text.matches_pattern(ustring("*a*a*a*a*a*a*a*a*a*a*a*a*a")));
    EXPECT_FALSE(text.matches_pattern(ustring("a*a*a*a*a*a*a*a*a*a*a*a*?b")));
}

TEST(ustring_ops, compare_orders_by_units_and_folds_ascii_only) {
    // Ignoring case turns the order of "B" and "a" round: 42 is below 61, but b comes after a. "["
    // stays below "a", which shows that letters fold to lower case; folded to upper case, A (41)
    // would come before "[" (5B). In the last case the emoji starts with D83D, which is below
    // FFFF.
    struct {
        const char* a;
        const char* b;
        int ignore_case;
        int sign;
    } cases[] = {
        {"", "", 0, 0},
        {"a", "", 0, 1},
        {"", "a", 0, -1},
        {"abc", "abd", 0, -1},
        {"abd", "abc", 0, 1},
        {"ab", "abc", 0, -1},
        {"B", "a", 0, -1},
        {"B", "a", 1, 1},
        {"ABC", "abc", 1, 0},
        {"ABC", "abc", 0, -1},
        {"[", "a", 1, -1},  // '[' lies between 'Z' and 'a'
        {"\xc3\x89", "\xc3\xa9", 1, -1},
        {"\xef\xbf\xbf", "\xf0\x9f\x98\x80", 0, 1},  // by UTF-16 unit, not code point
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        const int r = ustring(c.a).compare(ustring(c.b), c.ignore_case);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
        // check.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(ustring_ops, find_and_rfind) {
    const ustring s("a/b/c.txt");
    EXPECT_EQ(s.find(u'/'), 1u);
    // The start index itself is searched too. A start beyond the end finds nothing and is no
    // error, as the check with 100 shows.
    EXPECT_EQ(s.find(u'/', 2), 3u);
    EXPECT_EQ(s.find(u'/', 4), ustring::npos);
    EXPECT_EQ(s.find(u'/', 100), ustring::npos);
    EXPECT_EQ(s.find(ustring("c.t")), 4u);
    EXPECT_EQ(s.find(ustring("C.T")), ustring::npos);
    EXPECT_EQ(s.find(ustring("")), 0u);
    EXPECT_EQ(s.rfind(u'/'), 3u);
    // The second argument is the last index looked at: going back from 2, the slash at 1 is found
    // and the one at 3 is not.
    EXPECT_EQ(s.rfind(u'/', 2), 1u);
    EXPECT_EQ(s.rfind(u'q'), ustring::npos);
    EXPECT_TRUE(s.starts_with(ustring("a/b")));
    EXPECT_TRUE(s.ends_with(ustring(".txt")));
    // The suffix is longer than the text, 11 units against 9. The lengths have to be compared
    // first, because their unsigned difference would wrap.
    EXPECT_FALSE(s.ends_with(ustring("x.a/b/c.txt")));
}

TEST(ustring_ops, remove_and_substr_clamp_to_the_string) {
    // A count past the end is cut to what is left, and a start at or past the end removes nothing.
    // With npos as the count, start plus count would overflow, so the limit has to come from the
    // remaining length.
    struct {
        size_t pos;
        size_t count;
        const char* left;
    } cases[] = {
        {0, 1, "bcdef"},  {2, 2, "abef"},     {4, 100, "abcd"}, {3, ustring::npos, "abc"},
        {6, 1, "abcdef"}, {100, 1, "abcdef"}, {0, 0, "abcdef"},
    };
    for (const auto& c : cases) {
        ustring s("abcdef");
        s.remove(c.pos, c.count);
        EXPECT_EQ(s, ustring(c.left)) << c.pos << "," << c.count;
    }
    const ustring s("abcdef");
    EXPECT_EQ(s.substr(2, 3), ustring("cde"));
    EXPECT_EQ(s.substr(4), ustring("ef"));
    EXPECT_EQ(s.substr(6), ustring(""));
    // A start past the end gives an empty text, where substr of a standard string would throw.
    EXPECT_EQ(s.substr(100, 2), ustring(""));
}

TEST(ustring_ops, append_and_concatenation) {
    ustring s("a");
    // append returns the string itself, so calls can be chained.
    s.append(ustring("b")).append(u'c');
    s += u'd';
    EXPECT_EQ(s, ustring("abcd"));
    // The raw byte FF keeps its escape unit when texts are joined, so the encoded form below ends
    // in the same byte.
    EXPECT_EQ(ustring("x") + ustring("\xff"), ustring("x\xff"));
    EXPECT_STREQ((ustring("x") + ustring("\xff")).mbcs_str(), "x\xff");
}

}  // namespace
