// base_configuration: defaults, values set in the process and values loaded
// from a "name = value" file.

#include "engine/run/configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// The configuration is static and shared by the whole process. Resetting it before and after keeps
// values from leaking between these tests and others.
class configuration_test : public ::testing::Test {
  protected:
    void SetUp() override { base_configuration::reset(); }
    void TearDown() override { base_configuration::reset(); }
};

TEST_F(configuration_test, defaults_and_set_values) {
    EXPECT_EQ(base_configuration::get_var("working_dir").to_mbcs(), "/var/lib/fsdeploy");
    EXPECT_EQ(base_configuration::get_var("staging_dir").to_mbcs(), ".fsdeploy-service");
    EXPECT_EQ(base_configuration::get_var("trace_level").to_mbcs(), "0");
    EXPECT_EQ(base_configuration::get_var("trace_tags").to_mbcs(), "common");
    // A variable with an empty default and an unknown one look alike to the caller: both come back
    // empty.
    EXPECT_TRUE(base_configuration::get_var("trace_file").is_empty());
    EXPECT_TRUE(base_configuration::get_var("unknown").is_empty());

    base_configuration::set_var("working_dir", "/tmp/w");
    base_configuration::set_var("mine", "v");
    EXPECT_EQ(base_configuration::get_var("working_dir").to_mbcs(), "/tmp/w");
    EXPECT_EQ(base_configuration::get_var("mine").to_mbcs(), "v");
    base_configuration::reset();
    EXPECT_EQ(base_configuration::get_var("working_dir").to_mbcs(), "/var/lib/fsdeploy");
}

TEST_F(configuration_test, load_file) {
    scratch_dir d;
    // Covers a comment, a blank line, a space inside a value, indentation with a carriage return,
    // an empty value, and a last line without a newline. The split is at the first equals sign, so
    // "trace_tags = a=b" yields "a=b".
    scratch_dir::write(d / "conf",
                       "# engine settings\n"
                       "\n"
                       "working_dir = /srv/work dir\n"
                       "  staging_dir=.svc  \r\n"
                       "empty =\n"
                       "trace_tags = a=b");
    std::string error;
    ASSERT_EQ(base_configuration::load(pathname(d / "conf"), &error), 1) << error;
    EXPECT_EQ(base_configuration::get_var("working_dir").to_mbcs(), "/srv/work dir");
    EXPECT_EQ(base_configuration::get_var("staging_dir").to_mbcs(), ".svc");
    EXPECT_EQ(base_configuration::get_var("empty").to_mbcs(), "");
    EXPECT_EQ(base_configuration::get_var("trace_tags").to_mbcs(), "a=b");
}

TEST_F(configuration_test, malformed_or_missing_file_changes_nothing) {
    scratch_dir d;
    // The valid first line must not take effect when the second fails, so values are applied only
    // once the whole file has been parsed.
    scratch_dir::write(d / "conf", "working_dir = /x\nno equals sign\n");
    std::string error;
    EXPECT_EQ(base_configuration::load(pathname(d / "conf"), &error), 0);
    // The message carries the number of the offending line between colons.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    EXPECT_EQ(base_configuration::get_var("working_dir").to_mbcs(), "/var/lib/fsdeploy");

    // An empty name is an error, whereas an empty value is accepted.
    scratch_dir::write(d / "conf2", " = value\n");
    EXPECT_EQ(base_configuration::load(pathname(d / "conf2"), &error), 0);
    EXPECT_NE(error.find(":1:"), std::string::npos) << error;

    EXPECT_EQ(base_configuration::load(pathname(d / "missing"), &error), 0);
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    // The error argument may be left out.
    EXPECT_EQ(base_configuration::load(pathname(d / "missing")), 0);
}

}  // namespace
