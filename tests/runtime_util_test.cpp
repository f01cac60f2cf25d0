// vector ownership, $(name) substitution and the number helpers.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine/codec/vector.h"
#include "engine/run/variable_list.h"
#include "engine/strings/util.h"

namespace {

// Adds its tag to a shared log when destroyed.
class tracked : public codable {
  public:
    tracked(std::string* log, char tag) : _log(log), _tag(tag) {}
    ~tracked() override { _log->push_back(_tag); }

  private:
    // Not owned: the string must outlive each tracked object, which is why the tests declare it
    // outside the block that holds the vectors.
    std::string* _log;
    char _tag;
};

TEST(runtime_vector, owns_its_elements) {
    std::string destroyed;
    {
        vector v;
        v.push_back(new tracked(&destroyed, 'a'));
        v.push_back(std::make_unique<tracked>(&destroyed, 'b'));
        // A null is an element like the others and counts towards the size.
        v.push_back(nullptr);
        v.push_back(new tracked(&destroyed, 'c'));
        EXPECT_EQ(v.count(), 4u);
        EXPECT_EQ(v[2], nullptr);

        v.pop_back();  // destroys c
        EXPECT_EQ(destroyed, "c");
        v.pop_back();  // the null: nothing to destroy
        EXPECT_EQ(destroyed, "c");
        EXPECT_EQ(v.count(), 2u);

        // release hands the element to the caller, who must delete it, and leaves a null in its
        // slot, so the later elements keep their index. An index past the end gives null.
        codable* taken = v.release(0);
        EXPECT_EQ(v[0], nullptr);
        EXPECT_EQ(v.release(99), nullptr);
        delete taken;
        EXPECT_EQ(destroyed, "ca");

        v.resize(4);  // grows with nulls: [null, b, null, null]
        EXPECT_EQ(v.count(), 4u);
        EXPECT_EQ(v.elements()[3], nullptr);
        v.push_back(new tracked(&destroyed, 'd'));
        // Five elements shrink to one: d, null, null and b go from the back, which turns "ca" into
        // "cadb". What stays is the null that release left in slot 0.
        v.resize(1);  // drops d, two nulls and b, last first
        EXPECT_EQ(destroyed, "cadb");
        EXPECT_EQ(v.count(), 1u);
        v.push_back(new tracked(&destroyed, 'e'));
    }
    EXPECT_EQ(destroyed, "cadbe");  // the vector's end takes what is left
}

TEST(runtime_vector, destruction_and_move_release_everything_once) {
    std::string destroyed;
    {
        vector a;
        a.push_back(new tracked(&destroyed, 'x'));
        a.push_back(new tracked(&destroyed, 'y'));
        vector b;
        b.push_back(new tracked(&destroyed, 'z'));
        // The assignment destroys what b held before it takes over the elements of a, and leaves a
        // empty, so that a cannot destroy x and y a second time.
        b = std::move(a);  // z goes, x and y now belong to b
        EXPECT_EQ(destroyed, "z");
        EXPECT_EQ(b.count(), 2u);
        EXPECT_EQ(a.count(), 0u);
        // At the end of the block only c still holds elements; it destroys y and then x, which
        // gives "zyx" after the earlier z.
        vector c(std::move(b));
        EXPECT_EQ(c.count(), 2u);
        EXPECT_EQ(b.count(), 0u);
        vector empty;
        empty.pop_back();  // nothing happens on an empty vector
    }
    // Each element exactly once, last first.
    EXPECT_EQ(destroyed, "zyx");
}

TEST(runtime_variables, substitution_table) {
    variable_list vars;
    vars.set(ustring("dir"), ustring("/opt/app"));
    vars.set(ustring("ver"), ustring("1.2"));
    vars.set(ustring("self"), ustring("$(dir)"));  // a value is not substituted again
    vars.set(ustring("empty"), ustring(""));
    // The name is given as UTF-8 bytes, to show that names outside ASCII are found too.
    vars.set(ustring("\xc3\xa9t\xc3\xa9"), ustring("summer"));
    // A reference ends at the first closing parenthesis, and one that names no variable stays as
    // text. In "$(unknown $(ver)" the name read first is "unknown $(ver", which is not set; the
    // search then goes on inside that text and still finds $(ver).
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"no references", "no references"},
        {"$(dir)", "/opt/app"},
        {"$(dir)/lib-$(ver).so", "/opt/app/lib-1.2.so"},
        {"$(dir)$(ver)", "/opt/app1.2"},
        {"$(self)", "$(dir)"},
        {"[$(empty)]", "[]"},
        {"$(\xc3\xa9t\xc3\xa9)", "summer"},
        {"$(unknown)/x", "$(unknown)/x"},
        {"$()", "$()"},
        {"$(DIR)", "$(DIR)"},  // names are case-sensitive
        {"$$(ver)", "$1.2"},
        {"$ (ver)", "$ (ver)"},
        {"$(ver", "$(ver"},
        {"tail $(", "tail $("},
        {"$(ver)$(", "1.2$("},
        {"$(unknown $(ver)", "$(unknown 1.2"},  // an unknown name does not hide what follows
        {"$(ver))", "1.2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vars.substitute_variables(ustring(c.in)).to_mbcs(), c.out) << c.in;
}

TEST(runtime_variables, set_find_remove) {
    variable_list vars;
    EXPECT_EQ(vars.find(ustring("a")), nullptr);
    vars.set(ustring("a"), ustring("1"));
    // Setting a name again replaces its value instead of adding a second entry, so the count below
    // stays 1.
    vars.set(ustring("a"), ustring("2"));
    ASSERT_NE(vars.find(ustring("a")), nullptr);
    EXPECT_EQ(*vars.find(ustring("a")), ustring("2"));
    EXPECT_EQ(vars.count(), 1u);
    vars.remove(ustring("a"));
    EXPECT_EQ(vars.substitute_variables(ustring("$(a)")).to_mbcs(), "$(a)");
}

TEST(runtime_util, itoa_table) {
    // Only radix 10 writes a minus sign; the others show the bits of the value as an unsigned
    // 64-bit number. LONG_MIN is then 2^63, or 8^21, which in radix 8 is a 1 and 21 zeros. A radix
    // outside 2 to 36 gives an empty string. The expected texts need a 64-bit long.
    const struct {
        long value;
        int radix;
        const char* text;
    } cases[] = {
        {0, 10, "0"},
        {7, 10, "7"},
        {-7, 10, "-7"},
        {1234567890, 10, "1234567890"},
        {LONG_MAX, 10, "9223372036854775807"},
        {LONG_MIN, 10, "-9223372036854775808"},
        {255, 16, "ff"},
        {35, 36, "z"},
        {5, 2, "101"},
        {-1, 16, "ffffffffffffffff"},
        {-1, 2, "1111111111111111111111111111111111111111111111111111111111111111"},
        {LONG_MIN, 8, "1000000000000000000000"},
        {5, 1, ""},
        {5, 37, ""},
    };
    for (const auto& c : cases) {
        // The longest text is -1 in radix 2: 64 digits and the closing zero, so the buffer needs
        // at least 65 characters.
        char buffer[itoa_buffer_size];
        EXPECT_STREQ(itoa(c.value, buffer, c.radix), c.text) << c.value << " radix " << c.radix;
    }
    EXPECT_EQ(dec(-42), "-42");
    // LONG_MIN is the edge case, because its positive counterpart does not fit in a long.
    EXPECT_EQ(dec(LONG_MIN), "-9223372036854775808");
}

TEST(runtime_util, time_stamp_format) {
    const std::string stamp = get_time_stamp().to_mbcs();
    // Each d stands for any digit and the other characters for themselves, so the test checks the
    // form of the stamp and not the time it shows.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // The sizes must agree before the loop, which reads stamp at each index of shape.
    ASSERT_EQ(stamp.size(), shape.size()) << stamp;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd')
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        else
            EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
}

}  // namespace
