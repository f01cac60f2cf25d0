// The HTTP package stream under the archive reader and the package driver:
// a break is mended below the reader, so even a file installed with
// variable substitution goes on where it stopped; the stream reconnects at
// any offset the driver asks for; and a package that changed on the server
// is never spliced onto the one being read.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channels/channel.h"
#include "engine/net/http_package_stream.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_driver.h"
#include "file/cm_file.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/install_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/package_layout.h"
#include "tests/support/scratch_dir.h"

namespace {

class http_stream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        server = new nginx_server;
        if (server->running())
            proxy = new fault_proxy(server->port());
    }
    static void TearDownTestSuite() {
        delete proxy;
        delete server;
        proxy = nullptr;
        server = nullptr;
    }
    void SetUp() override {
        if (!server->running())
            GTEST_SKIP() << server->problem();
        proxy->plan({});
    }

    static http_options quick() {
        http_options o;
        o.retries = 3;
        o.retry_wait = 0.01;
        o.stall_timeout = 5;
        return o;
    }
    // Reads the stream to its end or its failure.
    static std::string read_all(http_package_stream& s) {
        std::string out;
        unsigned char buf[7000];
        int n;
        while ((n = s.read(buf, sizeof buf)) > 0)
            out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return out;
    }

    static nginx_server* server;
    static fault_proxy* proxy;
};

nginx_server* http_stream::server = nullptr;
fault_proxy* http_stream::proxy = nullptr;

TEST_F(http_stream, a_break_inside_a_substituted_file_goes_on_below_the_reader) {
    install_sandbox sandbox;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i) + " greets $(NAME) " + sample_data(150, true, i) + "\n";
    const std::vector<archive_member> members = {
        {"subst.txt", text, 0},
        {"data.bin", random_bytes(100000, 4), 8},
        {"after.txt", "the end\n", 0},
    };
    const std::string served = server->root() + "/subst.zip";
    write_archive(pathname(served), members);
    const package_layout places(scratch_dir::read(served));
    // Well past the first replaced variable.
    std::vector<connection_plan> plans(1);
    plans[0].drop_at = places.find("subst.txt")->data + static_cast<long long>(text.size() / 2);
    proxy->plan(plans);

    cm_package package;
    package.get_variables().set("NAME", "world");
    auto raw = std::make_unique<http_package_stream>(proxy->url("subst.zip"), quick());
    http_package_stream* stream = raw.get();
    ASSERT_TRUE(stream->start()) << stream->failure();
    package.set_raw_stream(std::move(raw));
    start_reader(package);
    package.set_connected(1);

    std::vector<std::unique_ptr<cm_file>> files;
    std::vector<cm_object*> objects;
    for (const archive_member& m : members) {
        auto f = std::make_unique<cm_file>();
        f->set_destination(sandbox.path("target/" + m.name));
        f->set_compression_method(static_cast<int16_t>(m.method));
        f->set_file_size(static_cast<int32_t>(m.data.size()));
        f->set_create_dirs(1);
        f->set_substitute_variables(m.name == "subst.txt" ? 1 : 0);
        f->set_package(&package);
        objects.push_back(f.get());
        files.push_back(std::move(f));
    }
    std::ostringstream lines;
    package_driver driver(package, objects, stream, lines);
    const package_driver::outcome result = driver.install_direct();
    EXPECT_TRUE(result.ok()) << lines.str() << result.archive_error;

    std::string expected = text;
    for (size_t at; (at = expected.find("$(NAME)")) != std::string::npos;)
        expected.replace(at, 7, "world");
    EXPECT_TRUE(read_file(sandbox.path("target/subst.txt")) == expected);
    EXPECT_TRUE(read_file(sandbox.path("target/data.bin")) == members[1].data);
    EXPECT_EQ(read_file(sandbox.path("target/after.txt")), "the end\n");
    // The driver never saw the break; the stream mended it without
    // fetching a byte twice.
    EXPECT_EQ(driver.reconnects(), 0);
    EXPECT_EQ(stream->reconnections(), 1);
    EXPECT_EQ(stream->bytes_fetched_twice(), 0);
    EXPECT_EQ(proxy->body_bytes(), places.size());
}

TEST_F(http_stream, reconnects_at_any_offset_the_driver_asks_for) {
    const std::string served = server->root() + "/plain.bin";
    const std::string bytes = random_bytes(300000, 8);
    scratch_dir::write(served, bytes);
    http_package_stream s(server->url("plain.bin"), quick());
    ASSERT_TRUE(s.start()) << s.failure();
    EXPECT_EQ(s.size(), static_cast<long long>(bytes.size()));
    unsigned char buf[5000];
    ASSERT_EQ(s.read(buf, sizeof buf), 5000);
    // At the offset it is at, the transfer under way goes on.
    ASSERT_EQ(s.reconnect(5000), 1);
    EXPECT_EQ(s.requests(), 1);
    // Back to an earlier byte: a range request from there.
    ASSERT_EQ(s.reconnect(1000), 1);
    EXPECT_EQ(s.get_offset(), 1000);
    const std::string rest = read_all(s);
    EXPECT_EQ(s.get_error(), 0) << s.failure();
    EXPECT_TRUE(rest == bytes.substr(1000));
    EXPECT_EQ(s.requests(), 2);
    EXPECT_GE(s.bytes_fetched_twice(), 4000);
    // And forward past the end of what it read.
    ASSERT_EQ(s.reconnect(290000), 1);
    EXPECT_TRUE(read_all(s) == bytes.substr(290000));
}

TEST_F(http_stream, a_package_that_changed_on_the_server_is_never_spliced) {
    const std::string served = server->root() + "/changing.bin";
    const std::string before = random_bytes(200000, 11), after = random_bytes(200000, 12);
    scratch_dir::write(served, before);
    std::vector<connection_plan> plans(2);
    plans[0].drop_at = 60000;
    plans[1].before = [served, after] {
        scratch_dir::write(served + ".new", after);
        run_command("touch -d '+1 hour' " + served + ".new && mv " + served + ".new " + served);
    };
    proxy->plan(plans);
    http_package_stream s(proxy->url("changing.bin"), quick());
    ASSERT_TRUE(s.start());
    const std::string got = read_all(s);
    EXPECT_TRUE(got == before.substr(0, 60000)) << got.size();
    EXPECT_EQ(s.get_error(), CHANNEL_NETWORK_ERROR);
    EXPECT_TRUE(s.changed());
    EXPECT_NE(s.failure().find("changed on the server"), std::string::npos) << s.failure();
    EXPECT_EQ(s.reconnect(0), 0) << "a stream that failed for good stays failed";
    // The second request carried the first reply's validator.
    ASSERT_EQ(proxy->connections(), 2);
    EXPECT_NE(proxy->records()[1].request.find("Range: bytes=60000-"), std::string::npos)
        << proxy->records()[1].request;
    EXPECT_NE(proxy->records()[1].request.find("If-Range: \""), std::string::npos);
}

}  // namespace
