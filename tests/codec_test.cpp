/*
 * Checks the codec from two sides: records sent through the encoder and back, and byte strings
 * assembled by small helpers and given straight to the decoder. The sample record encodes itself,
 * and the decoder rebuilds it by turning the class name in the stream into an object through
 * factories that the fixture registers before the first test. A shared counter of living samples
 * ties the tests together, since the fixture compares it with zero after each one. The hand-built
 * streams repeat the byte layout independently of the encoder, so a change of format shows up even
 * when encoder and decoder still agree with each other.
 */
#include "engine/codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec/codable.h"
#include "engine/codec/factory.h"
#include "engine/run/variable_list.h"

namespace {

// Raised by sample's constructor and lowered by its destructor. The unique_ptr member rules out
// copies, so no sample can come into being without being counted.
int live_samples = 0;

// A codable with one field of every kind; field numbers 1 to 6.
struct sample : codable {
    ustring text;
    int integer = 0;
    long long_value = 0;
    short short_value = 0;
    int flag = 0;
    std::unique_ptr<codable> child;
    // Stays -1 until decode_object runs, then holds the version read from the stream. It is
    // separate from version so that a test can tell a decoded number from the default 1.
    long version_seen = -1;
    long version = 1;

    sample() { ++live_samples; }
    ~sample() override { --live_samples; }

    const char* codable_name() const override { return "test.codec.Sample"; }
    long codable_version() const override { return version; }

    // The numbers and kinds here must match decode_object below, and the byte layout test also
    // depends on this order. A null child is still written, as field 6 with an empty payload.
    void encode_object(encoder& e) const override {
        e.encode_string_field(1, text);
        e.encode_integer_field(2, integer);
        e.encode_long_field(3, long_value);
        e.encode_short_field(4, short_value);
        e.encode_boolean_field(5, flag);
        e.encode_object_field(6, child.get());
    }
    // On failure this returns null without deleting itself, so whoever called the factory has to
    // destroy the half-filled object.
    codable* decode_object(decoder& d, long v) override {
        version_seen = v;
        d.decode_string_field(1, text);
        d.decode_integer_field(2, integer);
        d.decode_long_field(3, long_value);
        d.decode_short_field(4, short_value);
        d.decode_boolean_field(5, flag);
        // A raw pointer carries the new object out of the decoder and child takes ownership of it.
        // The reset depends on the field being present: a stored null clears child, while an
        // absent field leaves it as it was.
        codable* c = nullptr;
        if (d.decode_object_field(6, c))
            child.reset(c);
        return d.ok() ? this : nullptr;
    }
};

// Writes nothing and declines to be read back, like a record kept only in
// memory.
struct declining : codable {
    const char* codable_name() const override { return "test.codec.Declining"; }
    // Returns null without putting the decoder into its failed state. That lets a test tell an
    // object that declines from a stream that is broken.
    codable* decode_object(decoder&, long) override { return nullptr; }
};

// Encodes itself as its own child: an endless nesting.
struct cyclic : codable {
    const char* codable_name() const override { return "test.codec.Sample"; }
    // Passing this makes the encoder call encode_object again one level down, with nothing here to
    // end it. The recursion stops only if the encoder limits its own depth.
    void encode_object(encoder& e) const override { e.encode_object_field(6, this); }
};

// Takes its class name and its encoding from codable's defaults. The last test expects that
// default name to have no factory.
struct unnamed : codable {};

// Returns an owning raw pointer, the form the registry takes. The decoder's caller or the
// enclosing sample ends up owning the object.
codable* make_sample() {
    return new sample;
}
codable* make_declining() {
    return new declining;
}

class codec_test : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. Objects name themselves test.codec.Sample in
    // the stream while the factory is registered as make_Sample, so the look-up has to go from the
    // last part of the class name to the make_ form. Renaming one without the other turns the
    // round trips into unknown class errors.
    static void SetUpTestSuite() {
        factory_registry::instance().register_factory("make_Sample", make_sample);
        factory_registry::instance().register_factory("make_Declining", make_declining);
    }
    // GoogleTest calls this after the test body has returned, when its local samples are already
    // gone. Anything still counted was created by a decoder and not destroyed.
    void TearDown() override { EXPECT_EQ(live_samples, 0) << "decoded objects leaked"; }
};

// Hand-made streams for malformed input.
std::string u16le(uint16_t v) {
    // Low byte first: 1 becomes 01 00 and 0xfffd becomes fd ff. The braces build the string from
    // two characters, so a zero byte is kept as data.
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string u32le(uint32_t v) {
    std::string s;
    // Shifts by 0, 8, 16 and 24 bits, so 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}
std::string header() {
    // Six bytes: the four letters, then format version 1 as 01 00.
    return "FSDC" + u16le(1);
}
std::string field(uint32_t number, uint8_t kind, const std::string& payload) {
    // Nine bytes come before the payload: number (4), kind (1), length (4). The length is taken
    // from the payload itself, so a stream with a false length has to be spelled out without this
    // helper. The kinds used below are 1 string, 2 integer, 3 long, 4 short, 5 boolean and 6
    // object.
    return u32le(number) + static_cast<char>(kind) + u32le(static_cast<uint32_t>(payload.size())) +
           payload;
}
std::string object_payload(const std::string& name, int32_t version, const std::string& fields) {
    // The name has a 16-bit length and no terminator. The fields follow the version without a
    // count, so their end is known only from the length of the field around the object. For a
    // sample without fields this gives 2 + 17 + 4 = 23 bytes.
    return u16le(static_cast<uint16_t>(name.size())) + name +
           u32le(static_cast<uint32_t>(version)) + fields;
}
std::string sample_object(const std::string& fields) {
    return object_payload("test.codec.Sample", 1, fields);
}

std::unique_ptr<sample> as_sample(std::unique_ptr<codable> c) {
    // The cast comes before the release, so an object of another class is still owned by c and is
    // destroyed on return.
    auto* s = dynamic_cast<sample*>(c.get());
    if (s == nullptr)
        return nullptr;
    c.release();
    return std::unique_ptr<sample>(s);
}

std::unique_ptr<sample> round_trip(const sample& s) {
    const std::string data = encoder::encode(s);
    std::string error;
    auto decoded = as_sample(decoder::decode(data, &error));
    // An ASSERT cannot be used in a function that returns a value. The result may therefore be
    // null, and callers must test it before they use it.
    EXPECT_TRUE(decoded) << error;
    return decoded;
}

TEST_F(codec_test, every_kind_round_trips_including_limits) {
    struct values {
        const char16_t* text;
        int integer;
        long long_value;
        short short_value;
        int flag;
    };
    // The long column stops at the 32-bit limits because that is the width stored in the stream,
    // and the flags are 0 or 1 because other values come back changed. A later test covers what
    // lies outside. The lone surrogates would be lost if strings passed through strict UTF-8 or
    // UTF-16 conversion on the way.
    const values table[] = {
        {u"", 0, 0, 0, 0},
        {u"plain", 1, 1, 1, 1},
        {u"caf\u00e9 \u20ac \U0001F600", -1, -1, -1, 1},
        {u"lone \xDC80 and \xD800 surrogates", INT_MIN, INT32_MIN, SHRT_MIN, 0},
        {u"$(name) stays", INT_MAX, INT32_MAX, SHRT_MAX, 1},
    };
    for (const values& v : table) {
        sample s;
        // Built from a pointer that ends at the first zero unit, so embedded zeros cannot be
        // tested here; the test of code units below does that.
        s.text = ustring(std::u16string(v.text));
        s.integer = v.integer;
        s.long_value = v.long_value;
        s.short_value = v.short_value;
        s.flag = v.flag;
        auto d = round_trip(s);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, s.text);
        EXPECT_EQ(d->integer, v.integer);
        EXPECT_EQ(d->long_value, v.long_value);
        EXPECT_EQ(d->short_value, v.short_value);
        EXPECT_EQ(d->flag, v.flag);
        EXPECT_EQ(d->child, nullptr);
    }
}

TEST_F(codec_test, the_bytes_are_those_of_the_stream_layout_with_or_without_header) {
    // Every kind, a null object and a nested one, against the layout built
    // by hand; the fields-only encoder writes the same bytes after no header.
    const auto write = [](encoder& e) {
        // Expected as 61 00 e9 00: two bytes per code unit, with neither a count nor a terminator
        // inside the payload.
        e.encode_string_field(1, ustring(std::u16string(u"a\u00e9")));
        e.encode_integer_field(2, -2);
        e.encode_long_field(3, 0x12345678L);
        e.encode_short_field(4, -3);
        // Any true value is stored as the single byte 1, hence 7 here and '\1' in the expected
        // bytes.
        e.encode_boolean_field(5, 7);
        e.encode_object_field(6, nullptr);
        sample child;
        child.integer = 9;
        // The four bytes of this field number differ, so a wrong byte order cannot go unnoticed.
        // The child is destroyed when the lambda returns, before the bytes are compared, so the
        // encoder has to write it during this call.
        e.encode_object_field(0x01020304, &child);
    };
    // Fields at their default value are written too: the empty text as a payload of length 0, the
    // zeros at full width. The one-byte strings give an explicit count because a literal holding
    // just a zero would become an empty string.
    const std::string child_object =
        sample_object(field(1, 1, "") + field(2, 2, u32le(9)) + field(3, 3, u32le(0)) +
                      field(4, 4, u16le(0)) + field(5, 5, std::string(1, '\0')) + field(6, 6, ""));
    const std::string fields = field(1, 1, std::string("a\0\xe9\0", 4)) +
                               field(2, 2, u32le(0xfffffffeu)) + field(3, 3, u32le(0x12345678u)) +
                               field(4, 4, u16le(0xfffd)) + field(5, 5, std::string(1, '\1')) +
                               field(6, 6, "") + field(0x01020304, 6, child_object);
    encoder whole;
    write(whole);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.data(), header() + fields);
    encoder part(encoder::fields_only);
    // Reserving room must not show in the result, which is compared with exactly the same fields
    // as above.
    part.reserve(4096);
    write(part);
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part.take(), fields);
}

TEST_F(codec_test, strings_keep_embedded_nul_and_every_code_unit) {
    std::u16string all;
    // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0 and the
    // loop would not end. The text has 65536 units, which makes a payload of 131072 bytes.
    for (char32_t c = 0; c <= 0xFFFF; ++c)
        all.push_back(static_cast<char16_t>(c));
    sample s;
    s.text = ustring(all);
    auto d = round_trip(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text.text(), all);
}

TEST_F(codec_test, long_is_stored_as_signed_32_bit_and_booleans_as_flags) {
    sample s;
    s.long_value = 0x100000005L;  // only the low 32 bits are kept
    s.flag = 42;
    auto d = round_trip(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->long_value, 5);
    EXPECT_EQ(d->flag, 1);

    s.long_value = 0xFFFFFFFFL;  // an unsigned 32-bit value comes back negative
    d = round_trip(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->long_value, -1);
}

TEST_F(codec_test, nested_objects_come_back_through_the_registry_with_their_version) {
    sample root;
    root.text = "root";
    auto child = std::make_unique<sample>();
    child->text = "child";
    child->integer = 7;
    // Differs from the default 1 of the root and the grandchild, so the check below fails if a
    // nested object were given its parent's version.
    child->version = 3;
    auto grandchild = std::make_unique<sample>();
    grandchild->text = "grandchild";
    child->child = std::move(grandchild);
    root.child = std::move(child);

    auto d = round_trip(root);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, ustring("root"));
    EXPECT_EQ(d->version_seen, 1);
    auto* c = dynamic_cast<sample*>(d->child.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->text, ustring("child"));
    EXPECT_EQ(c->integer, 7);
    EXPECT_EQ(c->version_seen, 3);
    auto* g = dynamic_cast<sample*>(c->child.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->text, ustring("grandchild"));
    EXPECT_EQ(g->child, nullptr);
}

TEST_F(codec_test, null_objects_and_declining_objects_decode_as_present_null) {
    encoder e;
    e.encode_object_field(1, nullptr);
    declining dec;
    e.encode_object_field(2, &dec);
    const std::string data = e.data();
    decoder d(data);
    // The marker is compared but not dereferenced. It shows that the decoder really writes null: a
    // target left untouched would still hold the marker.
    codable* value = reinterpret_cast<codable*>(&e);  // any non-null marker
    EXPECT_TRUE(d.decode_object_field(1, value));
    EXPECT_EQ(value, nullptr);
    value = reinterpret_cast<codable*>(&e);
    EXPECT_TRUE(d.decode_object_field(2, value));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(d.ok());

    // A whole stream whose root is null has no object to give.
    encoder n;
    // The root of a whole stream is the object in field 0. A null there is well formed as a field,
    // yet decode has nothing to return and has to say so in error.
    n.encode_object_field(0, nullptr);
    std::string error;
    EXPECT_EQ(decoder::decode(n.data(), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(codec_test, absent_fields_leave_targets_unchanged_and_are_not_errors) {
    encoder e;
    // The one stored field lies between the absent numbers asked for below, so the look-up misses
    // on both sides of it.
    e.encode_integer_field(5, 55);
    const std::string data = e.data();
    decoder d(data);
    ustring text("old");
    int i = 9, b = 1;
    long l = 8;
    short s = 7;
    codable* o = reinterpret_cast<codable*>(&e);
    EXPECT_FALSE(d.decode_string_field(1, text));
    EXPECT_FALSE(d.decode_integer_field(2, i));
    EXPECT_FALSE(d.decode_long_field(3, l));
    EXPECT_FALSE(d.decode_short_field(4, s));
    EXPECT_FALSE(d.decode_boolean_field(6, b));
    EXPECT_FALSE(d.decode_object_field(7, o));
    EXPECT_EQ(text, ustring("old"));
    EXPECT_EQ(i, 9);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(o, reinterpret_cast<codable*>(&e));
    EXPECT_TRUE(d.ok());
    // Fields can be read in any order and more than once.
    EXPECT_TRUE(d.decode_integer_field(5, i));
    // Repeating the call shows that reading a field does not use it up.
    EXPECT_TRUE(d.decode_integer_field(5, i));
    EXPECT_EQ(i, 55);
}

TEST_F(codec_test, fields_are_found_whatever_order_they_are_asked_in) {
    // A table with gaps (every third number, 3 to 90) read in order, in
    // reverse, with long jumps, and with absent numbers between, each
    // pattern on a fresh decoder and then all of them on one.
    encoder e;
    for (int n = 3; n <= 90; n += 3)
        e.encode_integer_field(n, n * 10);
    const std::string data = e.data();
    std::vector<int> ascending, descending, jumps, mixed;
    for (int n = 1; n <= 92; ++n)
        ascending.push_back(n);
    descending.assign(ascending.rbegin(), ascending.rend());
    // Goes from the last field to the first and back, steps through the absent 46 and 47 to 48,
    // asks beyond both ends with 1 and 92, and repeats 30 so that the field just read is asked for
    // again.
    jumps = {90, 3, 87, 6, 45, 46, 47, 48, 90, 1, 92, 30, 30, 33};
    // Pairs a rising number with a falling one: 1, 92, 8, 85 and so on to 92, 1. Successive
    // requests change direction each time.
    for (int n = 1; n <= 92; n += 7)
        mixed.push_back(n), mixed.push_back(93 - n);
    // Keeps whatever position it remembers from one pattern to the next, while fresh starts anew.
    // A fault that depends on earlier look-ups shows in this one.
    decoder shared(data);
    for (const std::vector<int>* order : {&ascending, &descending, &jumps, &mixed}) {
        decoder fresh(data);
        for (int n : *order) {
            for (decoder* d : {&fresh, &shared}) {
                // Stored values run from 30 to 900, so -1 can only mean that the target was left
                // alone.
                int value = -1;
                const bool present = n % 3 == 0 && n <= 90;
                EXPECT_EQ(d->decode_integer_field(n, value), present) << "field " << n;
                EXPECT_EQ(value, present ? n * 10 : -1) << "field " << n;
            }
        }
        EXPECT_TRUE(fresh.ok()) << fresh.error();
    }
    EXPECT_TRUE(shared.ok()) << shared.error();
}

TEST_F(codec_test, fields_stored_out_of_order_are_found) {
    // Another writer may store its fields in any order: descending, and
    // ascending runs that restart (a base class's fields after its own).
    const std::vector<std::vector<int>> orders = {
        {9, 7, 5, 3, 1}, {5, 6, 7, 1, 2, 3}, {2, 1}, {1, 8, 2, 9, 3}};
    for (const std::vector<int>& order : orders) {
        encoder e;
        for (int n : order)
            e.encode_integer_field(n, n * 100);
        decoder d(e.data());
        // Asks from 0 to 10, one past the smallest and largest stored numbers, so that misses
        // outside the range are covered along with the gaps.
        for (int n = 0; n <= 10; ++n) {
            int value = -1;
            const bool present = std::find(order.begin(), order.end(), n) != order.end();
            EXPECT_EQ(d.decode_integer_field(n, value), present) << "field " << n;
            EXPECT_EQ(value, present ? n * 100 : -1) << "field " << n;
        }
        EXPECT_TRUE(d.ok()) << d.error();
    }
}

TEST_F(codec_test, unknown_fields_and_kinds_are_skipped) {
    // A newer writer: extra numbers, an unknown kind, an unknown nested class
    // that nobody asks for, all between the known fields.
    const std::string fields = field(100, 2, u32le(1)) + field(1, 1, u16le('h') + u16le('i')) +
                               field(101, 99, "whatever") +
                               field(102, 6, object_payload("no.such.Class", 1, "")) +
                               field(2, 2, u32le(42));
    // The unknown kind 99 can be stepped over because its length, 8 for "whatever", stands before
    // the payload. The class no.such.Class does no harm as its name is looked up only when that
    // field is decoded, and sample does not ask for field 102.
    const std::string data = header() + field(0, 6, sample_object(fields));
    std::string error;
    auto d = as_sample(decoder::decode(data, &error));
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->text, ustring("hi"));
    EXPECT_EQ(d->integer, 42);
}

TEST_F(codec_test, reading_a_field_as_another_kind_fails_the_decoder) {
    encoder e;
    e.encode_integer_field(1, 5);
    e.encode_string_field(2, "x");
    const std::string data = e.data();
    decoder d(data);
    ustring text;
    EXPECT_FALSE(d.decode_string_field(1, text));
    EXPECT_FALSE(d.ok());
    // The message has to name the field number, the one clue to where in the record the mismatch
    // lies.
    EXPECT_NE(d.error().find("field 1"), std::string::npos) << d.error();
    // Every later call answers false, even for a field that is fine.
    EXPECT_FALSE(d.decode_string_field(2, text));
    // A refused read leaves its target alone; text has been passed to two failing calls by now.
    EXPECT_TRUE(text.is_empty());
}

TEST_F(codec_test, string_processing_switch) {
    variable_list vars;
    vars.set("dir", "/opt/app");
    encoder e;
    e.encode_string_field(1, "$(dir)/bin $(unknown)");
    const std::string data = e.data();
    // Substitution needs both a variable list and the switch, so only the first row changes
    // $(dir). The unknown name stays as written in the three rows.
    struct row {
        bool hand_variables;
        int process;
        const char* expected;
    };
    const row rows[] = {
        {true, 1, "/opt/app/bin $(unknown)"},
        {true, 0, "$(dir)/bin $(unknown)"},
        {false, 1, "$(dir)/bin $(unknown)"},
    };
    for (const row& r : rows) {
        decoder d(data);
        if (r.hand_variables)
            d.set_variables(&vars);
        d.process_strings = r.process;
        ustring value;
        ASSERT_TRUE(d.decode_string_field(1, value));
        // A failing row prints its two settings as digits: 10 means variables were given and
        // processing was off.
        EXPECT_EQ(value, ustring(r.expected)) << r.hand_variables << r.process;
    }
    // The switch is read at each string: flipping it between fields works.
    decoder d(data);
    d.set_variables(&vars);
    ustring a, b;
    d.process_strings = 0;
    d.decode_string_field(1, a);
    d.process_strings = 1;
    d.decode_string_field(1, b);
    EXPECT_EQ(a, ustring("$(dir)/bin $(unknown)"));
    EXPECT_EQ(b, ustring("/opt/app/bin $(unknown)"));
}

// One decoder substitutes many strings and keeps the name it found last:
// each must come back as the variable list itself would substitute it,
// whatever the string before asked for.
TEST_F(codec_test, strings_are_substituted_as_the_variable_list_does) {
    variable_list vars;
    vars.set("target", "/opt/app");
    vars.set("t", "T");
    // A variable with an empty name is legal here and gives $() something to find.
    vars.set("", "empty");
    vars.set("x", "$(t)");  // substituted once: its own reference stays
    // The order matters, since one decoder reads them in sequence. Names that are a little shorter
    // or longer than target follow texts that use target itself, so a comparison of only part of
    // the remembered name would substitute the wrong value.
    const char* texts[] = {
        "$(target)/bin",
        "$(target)/lib/$(target)",
        "$(t)$(target)$(t)",
        "$(targe)/x",            // unknown: kept, and looked at again after "$("
        "$(targetx)",            // a longer name than the one kept
        "$($(t))",               // unknown name "$(t": its "$(" is kept
        "a $(unclosed",          // the rest stays as it is
        "$(target) $(unclosed",  //
        "$()",                   // the empty name
        "$(x)",                  //
        "$(target",              //
        "$$(t)",                 //
        "$(t)$",                 //
        "no reference",          //
    };
    encoder e;
    for (size_t i = 0; i < std::size(texts); ++i)
        e.encode_string_field(static_cast<int>(i) + 1, texts[i]);
    const std::string data = e.data();
    decoder d(data);
    d.set_variables(&vars);
    for (size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        ustring value;
        ASSERT_TRUE(d.decode_string_field(static_cast<int>(i) + 1, value));
        // The expected text comes from the variable list, not from a literal. The test holds the
        // two implementations together, so a change to the rules has to be made in both.
        EXPECT_EQ(value, vars.substitute_variables(ustring(texts[i])));
    }
}

TEST_F(codec_test, every_truncated_prefix_is_rejected) {
    sample root;
    root.text = "some text";
    root.integer = -5;
    auto child = std::make_unique<sample>();
    child->text = "nested";
    root.child = std::move(child);
    const std::string data = encoder::encode(root);
    ASSERT_FALSE(data.empty());
    // Stops one short of the full length, which is checked as valid at the end. Cuts below 6 bytes
    // break the header, 6 bytes leave a stream without a root, and longer ones leave the root's
    // stated length pointing past the end.
    for (size_t n = 0; n < data.size(); ++n) {
        const std::string prefix = data.substr(0, n);
        std::string error;
        EXPECT_EQ(decoder::decode(prefix, &error), nullptr) << "prefix " << n;
        EXPECT_FALSE(error.empty()) << "prefix " << n;
    }
    EXPECT_NE(decoder::decode(data), nullptr);
}

// Builds from the inside out: the first pass makes a sample without fields, and each later pass
// wraps the result as field 6 of a new one. So nested(1) is a root alone and nested(2) a root with
// one child.
std::string nested(int depth) {
    std::string inner;
    for (int i = 0; i < depth; ++i)
        inner = sample_object(inner.empty() ? std::string() : field(6, 6, inner));
    return header() + field(0, 6, inner);
}

TEST_F(codec_test, malformed_streams_are_rejected) {
    // A valid root placed after a faulty header or field, so that the fault in front of it is the
    // thing the decoder can object to.
    const std::string good_root = field(0, 6, sample_object(field(2, 2, u32le(1))));
    // error_part is a piece of the expected message. It ties a row to the check meant to catch it,
    // where a bare null result could come from some other failure.
    struct row {
        const char* name;
        std::string data;
        const char* error_part;
    };
    // The two length rows write their bytes by hand because field() would compute a true length. A
    // length of 0xFFFFFFFF also catches a bounds check whose 32-bit sum wraps around. Field number
    // 0x80000000 is negative when read as a signed 32-bit value. The second duplicate row stores
    // 4, 2, 3, 4, so comparing neighbours is not enough to find the repeated number.
    const row rows[] = {
        {"empty", "", "magic"},
        {"bad magic", "FSDX" + u16le(1) + good_root, "magic"},
        {"newer format version", "FSDC" + u16le(2) + good_root, "version"},
        {"huge payload length",
         header() + u32le(0) + '\x06' + u32le(0xFFFFFFFFu) + sample_object(""), "past the end"},
        {"nested length beyond its object",
         header() + field(0, 6, sample_object(u32le(1) + '\x01' + u32le(1000) + "ab")),
         "past the end"},
        {"negative field number", header() + field(0x80000000u, 2, u32le(1)) + good_root, "number"},
        {"duplicate field",
         header() + field(0, 6, sample_object(field(2, 2, u32le(1)) + field(2, 2, u32le(2)))),
         "duplicate"},
        {"duplicate field among fields out of order",
         header() + field(0, 6,
                          sample_object(field(4, 2, u32le(1)) + field(2, 2, u32le(2)) +
                                        field(3, 2, u32le(3)) + field(4, 2, u32le(4)))),
         "duplicate"},
        {"integer of 3 bytes", header() + field(0, 6, sample_object(field(2, 2, "abc"))),
         "wrong size"},
        {"boolean of 2 bytes", header() + field(0, 6, sample_object(field(5, 5, "ab"))),
         "wrong size"},
        {"string of odd length", header() + field(0, 6, sample_object(field(1, 1, "abc"))), "odd"},
        {"class name beyond the payload", header() + field(0, 6, u16le(500) + "short"),
         "object header"},
        {"object without version", header() + field(0, 6, u16le(1) + "x" + "ab"), "object header"},
        {"unknown class", header() + field(0, 6, object_payload("no.such.Class", 1, "")),
         "unknown class"},
        {"unnamed class", header() + field(0, 6, object_payload("", 1, "")), "unknown class"},
        {"root of another kind", header() + field(0, 2, u32le(1)), "read as object"},
        {"nested object of another kind",
         header() + field(0, 6, sample_object(field(6, 2, u32le(1)))), "read as object"},
        {"too deep", nested(codec_max_depth + 1), "deeper"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_EQ(decoder::decode(r.data, &error), nullptr) << r.name;
        EXPECT_NE(error.find(r.error_part), std::string::npos) << r.name << ": " << error;
    }
    // The deepest allowed nesting is fine.
    EXPECT_NE(decoder::decode(nested(codec_max_depth)), nullptr);
}

TEST_F(codec_test, deep_nesting_fails_without_leaking_the_outer_objects) {
    // The error is found at the innermost level; every object created on the
    // way in must be destroyed on the way out (TearDown checks).
    std::string error;
    // When the error occurs, the outer samples are still inside decode_object and have not stored
    // a child yet. Each then returns null, so the decoder has to destroy them one by one as it
    // unwinds.
    EXPECT_EQ(decoder::decode(nested(codec_max_depth * 4), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(codec_test, encoder_refuses_cycles_and_names_it_cannot_store) {
    cyclic c;
    // An empty string is the sign of failure here; a successful stream has at least its header.
    // The encoder object used next reports the same refusal through ok().
    EXPECT_EQ(encoder::encode(c), "");
    encoder e;
    e.encode_object_field(1, &c);
    EXPECT_FALSE(e.ok());

    // An object without a class identifier is written but cannot be read back.
    unnamed u;
    // Encoding does not check whether a name can be resolved. The problem appears at decoding,
    // when no factory matches.
    const std::string data = encoder::encode(u);
    ASSERT_FALSE(data.empty());
    std::string error;
    EXPECT_EQ(decoder::decode(data, &error), nullptr);
    EXPECT_NE(error.find("unknown class"), std::string::npos);
}

}  // namespace
