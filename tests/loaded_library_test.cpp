// A library opened when first needed: functions resolve, and what cannot be
// opened or found is named.
#include "engine/run/loaded_library.h"

#include <gtest/gtest.h>

TEST(loaded_library, resolves_functions_and_names_what_is_missing) {
    loaded_library z("libz.so.1");
    ASSERT_TRUE(z.ok()) << z.why();
    const char* (*version)() = nullptr;
    ASSERT_TRUE(z.resolve("zlibVersion", version));
    EXPECT_NE(version(), nullptr);

    int (*missing)() = nullptr;
    EXPECT_FALSE(z.resolve("no_such_function_here", missing));
    EXPECT_EQ(missing, nullptr);
    EXPECT_FALSE(z.ok());
    EXPECT_NE(z.why().find("libz.so.1: no function no_such_function_here"), std::string::npos)
        << z.why();

    loaded_library none("libno-such-library.so.9");
    EXPECT_FALSE(none.ok());
    EXPECT_NE(none.why().find("cannot load libno-such-library.so.9"), std::string::npos)
        << none.why();
    EXPECT_FALSE(none.resolve("zlibVersion", version));
}
