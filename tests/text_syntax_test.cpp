// The syntax of text definitions: quoting that carries any text, the
// parser's grammar, and the errors (with their line) for what it refuses,
// hostile input included.

#include <gtest/gtest.h>

#include <string>

#include "engine/text/importer.h"
#include "engine/text/text_syntax.h"

namespace {

// Puts text_syntax through both directions and then through its user. Values are quoted and read
// back with unquote, whole definitions are parsed into a tree of sections and entries, and refused
// definitions are checked for the line and the wording of the error. The last test hands a broken
// definition to the importer, which has to pass the parser's error on as a message.
ustring from_units(std::u16string units) {
    return ustring(std::move(units));
}

// A literal counts as read back only when unquote leaves pos just past the closing quote, hence
// the comparison with the full size. The checks are EXPECT, not ASSERT, because an ASSERT returns
// without a value and so cannot stand in a function that returns one.
ustring read_back(const std::string& quoted) {
    size_t pos = 0;
    ustring out;
    std::string why;
    EXPECT_TRUE(text_syntax::unquote(quoted, pos, out, why)) << why << " in " << quoted;
    EXPECT_EQ(pos, quoted.size());
    return out;
}

TEST(text_quote, any_text_reads_back_exactly) {
    const ustring cases[] = {
        ustring(""),
        ustring("plain"),
        ustring("with blanks  and\ttabs"),
        ustring("quote \" backslash \\ hash # equals ="),
        ustring("line\nfeed and\rreturn"),
        ustring("caf\xC3\xA9 \xE6\x97\xA5"),
        // Bytes that are not UTF-8 (a Linux file name).
        ustring(std::string("a\xFF"
                            "b\x80\xC3",
                            5)),
        // Escapes that together would spell UTF-8, and lone surrogates.
        from_units(u"\xDCC3\xDCA9"),
        from_units(u"\xE9\xDCA9"),
        from_units(u"x\xD800y\xDFFF"),
        from_units(std::u16string(u"nul\0in", 6)),
        from_units(u"\x01\x7F\x85"),
    };
    for (const ustring& value : cases) {
        const std::string q = text_syntax::quote(value);
        // A line feed has to come out as an escape: parse refuses a quoted value that does not end
        // on its line.
        EXPECT_EQ(q.find('\n'), std::string::npos) << q;
        EXPECT_TRUE(read_back(q) == value) << q;
    }
}

TEST(text_quote, readable_forms) {
    EXPECT_EQ(text_syntax::quote(ustring("/opt/my app")), "\"/opt/my app\"");
    EXPECT_EQ(text_syntax::quote(ustring("a\"b\\c\nd")), "\"a\\\"b\\\\c\\nd\"");
    // The lone byte FF is no UTF-8, so it is written as a \x escape, while the valid pair C3 A9 in
    // the next check stays readable.
    EXPECT_EQ(text_syntax::quote(ustring(std::string("x\xFF", 2))), "\"x\\xFF\"");
    EXPECT_EQ(text_syntax::quote(ustring("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
    // \x bytes read as UTF-8 together; \u units as they stand.
    EXPECT_TRUE(read_back("\"\\xC3\\xA9\"") == ustring("\xC3\xA9"));
    EXPECT_TRUE(read_back("\"\\uDCC3\"") == from_units(u"\xDCC3"));
    // A plain word needs no quotes as a key. A key with a blank does, because parse refuses a bare
    // one, as in "a b = c".
    EXPECT_EQ(text_syntax::key_text(ustring("PREFIX")), "PREFIX");
    EXPECT_EQ(text_syntax::key_text(ustring("my var")), "\"my var\"");
}

TEST(text_parse, sections_entries_comments_and_bare_values) {
    const std::string text =
        "# header\n"
        "top = 1\r\n"
        "add_directory   # a comment\n"
        "  location = /src dir   # trailing comment\n"
        "  name = a#b\n"
        "  \"odd key\" = \"v # not a comment\"\n"
        "  empty =\n"
        "  add_file\n"
        "    name = \"x\"  \n"
        "  end\n"
        "end\n";
    text_syntax::section top;
    text_syntax::parse_error error;
    ASSERT_TRUE(text_syntax::parse(text, top, error)) << error.line << ": " << error.what;
    ASSERT_EQ(top.entries.size(), 1u);
    EXPECT_EQ(top.entries[0].line, 2);
    ASSERT_EQ(top.children.size(), 1u);
    const text_syntax::section& dir = *top.children[0];
    EXPECT_TRUE(dir.keyword == ustring("add_directory"));
    EXPECT_EQ(dir.line, 3);
    EXPECT_TRUE(dir.find(ustring("location"))->value == ustring("/src dir"));
    // A # inside a bare word belongs to the value; after blanks it starts a comment, and those
    // blanks go with it, so location above ends at "dir".
    EXPECT_TRUE(dir.find(ustring("name"))->value == ustring("a#b"));
    EXPECT_TRUE(dir.find(ustring("odd key"))->value == ustring("v # not a comment"));
    // A key with nothing after "=" still makes an entry, with an empty value; find must not come
    // back without one.
    EXPECT_TRUE(dir.find(ustring("empty"))->value.is_empty());
    ASSERT_EQ(dir.children.size(), 1u);
    EXPECT_TRUE(dir.children[0]->find(ustring("name"))->value == ustring("x"));
    EXPECT_EQ(dir.children[0]->find(ustring("name"))->line, 9);
}

TEST(text_parse, refusals_name_the_line) {
    // Each case gives the line to be reported and a fragment of the message, so the full wording
    // may change. An unclosed section is reported at the line that opened it, and a repeated key
    // at its second use.
    const struct {
        std::string text;
        int line;
        const char* says;
    } cases[] = {
        {"a = \"open\n", 1, "does not end on its line"},
        {"add_file\n  name = \"x\" y\nend\n", 2, "after the closing quote"},
        {"add_file\n name = \"\\q\"\nend\n", 2, "unknown escape"},
        {"add_file\n name = \"\\x4\"\nend\n", 2, "two hex digits"},
        {"add_file\n name = \"\\uD8\"\nend\n", 2, "four hex digits"},
        {"end\n", 1, "without an open section"},
        {"add_file\n", 1, "is not closed"},
        {"add_file\n  name = a\n  name = b\nend\n", 3, "given twice"},
        {"add file\n", 1, "expected \"=\""},
        {"9lives\n", 1, "neither a section keyword"},
        {"a b = c\n", 1, "expected \"=\""},
        {"k$y = c\n", 1, "not a valid key"},
        {"= c\n", 1, "needs a key"},
        {"\"quoted\"\n", 1, "needs \"= value\""},
        {"x = 1\n" + std::string(text_syntax::max_line_bytes + 1, 'a') + "\n", 2, "longer than"},
    };
    for (const auto& c : cases) {
        text_syntax::section top;
        text_syntax::parse_error error;
        EXPECT_FALSE(text_syntax::parse(c.text, top, error)) << c.says;
        EXPECT_EQ(error.line, c.line) << c.says << ": " << error.what;
        EXPECT_NE(error.what.find(c.says), std::string::npos) << error.what;
        EXPECT_TRUE(top.children.empty() && top.entries.empty());
    }
}

TEST(text_parse, nesting_is_bounded) {
    std::string ok;
    // Exactly max_depth open sections are still accepted; the limit itself is inside the range.
    for (int i = 0; i < text_syntax::max_depth; ++i)
        ok += "add_directory\n";
    for (int i = 0; i < text_syntax::max_depth; ++i)
        ok += "end\n";
    text_syntax::section top;
    text_syntax::parse_error error;
    EXPECT_TRUE(text_syntax::parse(ok, top, error)) << error.what;

    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "add_directory\n";
    EXPECT_FALSE(text_syntax::parse(deep, top, error));
    // Each line opens one more level, so the first one too many is on line max_depth + 1. That
    // line also shows that parsing stopped there and did not read on to report an unclosed
    // section.
    EXPECT_EQ(error.line, text_syntax::max_depth + 1);
    EXPECT_NE(error.what.find("nested more than"), std::string::npos);
}

TEST(text_parse, a_syntax_error_reaches_the_importer_as_message_600) {
    importer in("add_file\n  name = \"x\n");
    EXPECT_FALSE(in.parsed());
    EXPECT_EQ(in.get_status(), import_status_syntax);
    ASSERT_EQ(in.messages().count(), 1u);
    const message_entry& m = in.messages().entries()[0];
    EXPECT_EQ(m.number, 600);
    ASSERT_EQ(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], "2");
    EXPECT_NE(m.args[1].find("does not end on its line"), std::string::npos);
}

}  // namespace
