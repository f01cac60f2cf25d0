// fsdeploy installing, verifying and removing packages fetched over HTTP(S)
// from a local nginx, through a relay that breaks the transfers the way
// networks and servers do.  Every run ends in an install identical to the
// packed tree or in a clear error, never in a corrupt or partial file, and
// the bytes fetched twice are counted at the relay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/archive_helpers.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/package_layout.h"
#include "tests/support/scratch_dir.h"

namespace {

// Two versions of one tree: text that deflates, data that does not, small
// and empty files, and enough files for a manifest that can break inside.
void make_tree(const std::string& root, int version) {
    scratch_dir::make_dir(root);
    for (const char* d : {"/a", "/a/b", "/c", "/d"})
        scratch_dir::make_dir(root + d);
    scratch_dir::write(root + "/a/notes.txt", sample_data(90000, true, 3 + version));
    scratch_dir::write(root + "/a/b/data.bin", sample_data(160000, false, 5 + version), 0755);
    scratch_dir::write(root + "/d/more.bin", sample_data(50000, false, 7 + version));
    scratch_dir::write(root + "/c/small.txt", "small " + std::to_string(version) + "\n");
    scratch_dir::write(root + "/empty", "");
    for (int i = 0; i < 8; ++i)
        scratch_dir::write(root + "/c/f" + std::to_string(i) + ".txt",
                           sample_data(300 + 40 * i, true, 20 + i + version));
    if (version == 2)
        scratch_dir::write(root + "/c/added.txt", "only in the new version\n");
}

// Sets a file's modification time `seconds` from now (nginx's ETag is made
// of it and the size).
void set_mtime(const std::string& path, long seconds) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct timeval t[2] = {{now.tv_sec + seconds, 0}, {now.tv_sec + seconds, 0}};
    ::utimes(path.c_str(), t);
}

class http_install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Loopback is never reached through a proxy of the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        server = new nginx_server;
        if (!server->running())
            return;
        proxy = new fault_proxy(server->port());
        trees = new scratch_dir;
        make_tree(old_tree(), 1);
        make_tree(new_tree(), 2);
        for (const char* p : {"deflated", "stored", "new"}) {
            const std::string flags = std::string(p) == "stored" ? "-0 " : "";
            const std::string src = std::string(p) == "new" ? new_tree() : old_tree();
            const fsdeploy_result r =
                run_fsdeploy("pack --name app " + flags + package_file(p) + " " + src);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    static void TearDownTestSuite() {
        delete proxy;
        delete server;
        delete trees;
        proxy = nullptr;
        server = nullptr;
        trees = nullptr;
    }

    void SetUp() override {
        if (!server->running())
            GTEST_SKIP() << server->problem();
        proxy->plan({});
    }

    static std::string old_tree() { return *trees / "old"; }
    static std::string new_tree() { return *trees / "new"; }
    static std::string package_file(const std::string& name) {
        return server->root() + "/" + name + ".fsp";
    }
    static package_layout layout(const std::string& name) {
        return package_layout(scratch_dir::read(package_file(name)));
    }

    std::string common() const {
        return "--working-dir " + dir / "work" + " --staging-dir " + dir / "service" +
               " --retry-wait 0.01 --stall-timeout 5 ";
    }
    fsdeploy_result fsdeploy(const std::string& command, const std::string& url,
                             const std::string& extra = "") const {
        return run_fsdeploy(command + " " + common() + extra + " '" + url + "' " + target());
    }
    std::string target() const { return dir / "target"; }

    // "" when `target` holds exactly the tree `src`.
    static std::string difference(const std::string& src, const std::string& target) {
        std::string out;
        return run_command("diff -r " + src + " " + target, &out) == 0 ? "" : out;
    }
    // Every file in the target is whole: the same as in `src`.
    static std::string partial_files(const std::string& src, const std::string& target) {
        std::string list;
        run_command("cd " + target + " && find . -type f", &list);
        std::string bad;
        size_t from = 0;
        for (size_t at; (at = list.find('\n', from)) != std::string::npos; from = at + 1) {
            const std::string f = list.substr(from + 2, at - from - 2);
            if (scratch_dir::read(src + "/" + f) != scratch_dir::read(target + "/" + f))
                bad += f + " ";
        }
        return bad;
    }

    // Connection i breaks at offsets[i] (increasing).
    static std::vector<connection_plan> drops(const std::vector<long long>& offsets) {
        std::vector<connection_plan> plans;
        for (long long o : offsets) {
            connection_plan p;
            p.drop_at = o;
            plans.push_back(p);
        }
        return plans;
    }
    long long fetched_twice(const std::string& package) const {
        return proxy->body_bytes() - layout(package).size();
    }

    static nginx_server* server;
    static fault_proxy* proxy;
    static scratch_dir* trees;
    scratch_dir dir;
};

nginx_server* http_install::server = nullptr;
fault_proxy* http_install::proxy = nullptr;
scratch_dir* http_install::trees = nullptr;

TEST_F(http_install, broken_connections_resume_to_an_identical_install) {
    using part = package_part;
    struct break_case {
        const char* package;
        const char* mode;
        std::vector<part> breaks;
        bool in_reply_head;  // the first connection also breaks inside its reply's header
    };
    const break_case cases[] = {
        {"deflated", "", {part::first_entry}, false},
        {"deflated", "", {part::local_header, part::deflated_data}, false},
        {"stored",
         "--transactional",
         {part::first_entry, part::stored_data, part::central_directory},
         false},
        {"stored", "", {part::stored_data, part::local_header, part::stored_data}, false},
        {"deflated",
         "--transactional",
         {part::deflated_data, part::deflated_data, part::deflated_data},
         false},
        {"deflated", "", {part::deflated_data}, true},
    };
    unsigned seed = 1;
    for (const break_case& c : cases) {
        std::mt19937 random(seed++);
        const package_layout places = layout(c.package);
        std::vector<long long> offsets;
        for (part p : c.breaks)
            offsets.push_back(places.inside(p, random));
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        std::string where;
        for (size_t i = 0; i < c.breaks.size(); ++i)
            where += std::string(part_name(c.breaks[i])) + " ";
        for (long long o : offsets)
            where += std::to_string(o) + " ";
        SCOPED_TRACE(std::string(c.package) + " " + c.mode + ": breaks in " + where);
        std::vector<connection_plan> plans = drops(offsets);
        if (c.in_reply_head) {
            connection_plan head;
            head.drop_in_head = true;
            plans.insert(plans.begin(), head);
        }
        proxy->plan(plans);
        run_command("rm -rf " + target());

        const fsdeploy_result r =
            fsdeploy("install", proxy->url(std::string(c.package) + ".fsp"), c.mode);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(difference(old_tree(), target()), "");
        EXPECT_EQ(proxy->connections(), static_cast<int>(plans.size()) + 1);
        const long long twice = fetched_twice(c.package);
        EXPECT_LE(twice, 4096LL * static_cast<long long>(offsets.size()));
        EXPECT_NE(r.output.find(std::to_string(plans.size()) + " reconnections, " +
                                std::to_string(twice) + " bytes fetched twice"),
                  std::string::npos)
            << r.output;
    }

    // verify and remove read the package from a URL too.
    std::mt19937 random(seed);
    proxy->plan(drops({layout("deflated").inside(part::first_entry, random)}));
    fsdeploy_result r = fsdeploy("verify", proxy->url("deflated.fsp"));
    EXPECT_EQ(r.status, 0) << r.output;
    scratch_dir::write(target() + "/c/small.txt", "changed, and longer\n");
    r = fsdeploy("verify", server->url("deflated.fsp"));
    EXPECT_EQ(r.status, 1) << r.output;
    r = fsdeploy("remove", server->url("moved/deflated.fsp"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(scratch_dir::present(target() + "/a/notes.txt")) << r.output;
}

TEST_F(http_install, the_package_drivers_own_resume_works_over_ranges) {
    // Breaks that the stream does not see (simulated above it) make the
    // driver reconnect at its own offsets, which become range requests.
    const fsdeploy_result r =
        fsdeploy("install", server->url("deflated.fsp"), "--break-at 700,60000,150000,250000");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(difference(old_tree(), target()), "");
    EXPECT_NE(r.output.find("reconnections"), std::string::npos) << r.output;
}

TEST_F(http_install, a_server_that_ignores_ranges_sends_the_package_again) {
    const long long at = layout("deflated").find("a/notes.txt")->data + 1000;
    std::vector<connection_plan> plans = drops({at});
    plans.emplace_back().ignore_range = true;
    proxy->plan(plans);
    const fsdeploy_result r = fsdeploy("install", proxy->url("deflated.fsp"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(difference(old_tree(), target()), "");
    EXPECT_EQ(fetched_twice("deflated"), at);
    EXPECT_NE(r.output.find(std::to_string(at) + " bytes fetched twice"), std::string::npos)
        << r.output;
    EXPECT_EQ(proxy->records()[1].status, 200);
}

TEST_F(http_install, a_package_replaced_on_the_server_starts_over_or_fails_cleanly) {
    struct replace_case {
        const char* mode;
        bool in_first_entry;  // the break comes while the manifest is read
        int status;
    };
    const replace_case cases[] = {
        {"", true, 0},                  // nothing changed yet: the new package is installed
        {"--transactional", false, 0},  // only staged: the new package is installed
        {"", false, 3},                 // files were installed: a clean failure
    };
    for (const replace_case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.in_first_entry ? " in the first entry" : " later"));
        run_command("rm -rf " + target());
        const std::string served = package_file("swap");
        run_command("cp " + package_file("deflated") + " " + served);
        const package_layout places = layout("deflated");
        const long long at = c.in_first_entry ? places.entries()[0].data + 20
                                              : places.find("d/more.bin")->data + 5000;
        std::vector<connection_plan> plans = drops({at});
        plans.emplace_back().before = [served] {
            // A new version arrives between two attempts.
            run_command("cp " + package_file("new") + " " + served + ".tmp && mv " + served +
                        ".tmp " + served);
            set_mtime(served, 100);
        };
        proxy->plan(plans);
        const fsdeploy_result r = fsdeploy("install", proxy->url("swap.fsp"), c.mode);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find("changed on the server"), std::string::npos) << r.output;
        if (c.status == 0) {
            EXPECT_EQ(difference(new_tree(), target()), "") << r.output;
        } else {
            EXPECT_EQ(partial_files(old_tree(), target()), "") << r.output;
            EXPECT_FALSE(scratch_dir::present(target() + "/c/added.txt"));
        }
    }
}

TEST_F(http_install, bad_replies_are_retried_or_fail_by_their_crc) {
    const package_layout deflated = layout("deflated"), stored = layout("stored");
    const long long at = deflated.find("a/notes.txt")->data + 3000;
    struct reply_case {
        const char* what;
        const char* package;
        std::vector<connection_plan> plans;
        bool installs;
        const char* damaged;  // the file that must not be installed
        const char* mode = "";
    };
    std::vector<reply_case> cases;
    {
        std::vector<connection_plan> p = drops({at});
        p.emplace_back().shift_range = 7;
        cases.push_back({"Content-Range at a wrong offset", "deflated", p, true, ""});
    }
    cases.push_back({"a reply with its header only", "deflated", drops({at, at}), true, ""});
    {
        std::vector<connection_plan> p(1);
        p[0].garble_at = stored.find("a/b/data.bin")->data + 777;
        cases.push_back({"a garbled stored byte", "stored", p, false, "a/b/data.bin"});
    }
    {
        std::vector<connection_plan> p(1);
        p[0].garble_at = deflated.find("a/notes.txt")->data + 300;
        cases.push_back({"a garbled deflated byte", "deflated", p, false, "a/notes.txt"});
        cases.push_back({"a garbled deflated byte, staged", "deflated", p, false, "a/notes.txt",
                         "--transactional"});
    }
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_command("rm -rf " + target());
        proxy->plan(c.plans);
        const fsdeploy_result r =
            fsdeploy("install", proxy->url(std::string(c.package) + ".fsp"), c.mode);
        if (c.installs) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(difference(old_tree(), target()), "") << r.output;
        } else {
            EXPECT_EQ(r.status, 3) << r.output;
            EXPECT_FALSE(scratch_dir::present(target() + "/" + c.damaged)) << r.output;
            EXPECT_NE(r.output.find("error "), std::string::npos) << r.output;
            // Staged, nothing reaches the target.
            if (std::string(c.mode) == "--transactional") {
                EXPECT_EQ(scratch_dir::names(target()), "") << r.output;
            }
        }
    }
}

TEST_F(http_install, a_server_that_is_down_is_retried_a_bounded_number_of_times) {
    const long long at = layout("deflated").find("a/notes.txt")->data + 100;
    struct down_case {
        const char* what;
        bool after_a_break;
        int refusals;
        int status;
        const char* says;
    };
    const down_case cases[] = {
        {"down for as many attempts as retries", false, 2, 0, "installed"},
        {"down for one more", false, 3, 3, "gave up after 3 attempts"},
        {"down after a break, one more", true, 3, 3, "gave up after 3 attempts to continue at"},
    };
    for (const down_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_command("rm -rf " + target());
        std::vector<connection_plan> plans = c.after_a_break ? drops({at}) : drops({});
        for (int i = 0; i < c.refusals; ++i)
            plans.emplace_back().refuse = true;
        proxy->plan(plans);
        const fsdeploy_result r = fsdeploy("install", proxy->url("deflated.fsp"), "--retries 2");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(partial_files(old_tree(), target()), "") << r.output;
    }
}

TEST_F(http_install, a_stalled_connection_times_out_and_resumes) {
    std::vector<connection_plan> plans(1);
    plans[0].stall_at = layout("stored").find("a/notes.txt")->data + 5000;
    proxy->plan(plans);
    const fsdeploy_result r = run_fsdeploy("install " + common() + "--stall-timeout 0.3 " +
                                           proxy->url("stored.fsp") + " " + target());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(difference(old_tree(), target()), "");
    EXPECT_EQ(proxy->connections(), 2);
    EXPECT_EQ(fetched_twice("stored"), 0);
}

TEST_F(http_install, refusals_end_the_run_with_a_clear_error_and_secure_ones_succeed) {
    if (server->tls_port() == 0)
        GTEST_SKIP() << "openssl could not make a certificate";
    struct refusal_case {
        std::string url;
        std::string extra;
        int status;
        const char* says;
    };
    const refusal_case cases[] = {
        {server->url("missing.fsp"), "", 3, "404 Not Found"},
        {server->url("forbidden/deflated.fsp"), "", 3, "403 Forbidden"},
        {server->url("loop/deflated.fsp"), "", 3, "redirect"},
        {server->tls_url("deflated.fsp"), "", 3, "certificate"},
        {server->tls_url("deflated.fsp"), "--cacert " + server->cert_file(), 0, "installed"},
        {server->tls_url("deflated.fsp"), "--insecure", 0, "installed"},
        {server->url("moved/deflated.fsp"), "", 0, "installed"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.extra);
        run_command("rm -rf " + target());
        const fsdeploy_result r = fsdeploy("install", c.url, c.extra);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        if (c.status == 0) {
            EXPECT_EQ(difference(old_tree(), target()), "");
        }
    }
}

TEST_F(http_install, standard_input_installs_and_a_break_there_fails_cleanly) {
    const std::string install = fsdeploy_binary() + " install " + common() + " - " + target() +
                                " 2>&1 < " + package_file("deflated");
    fsdeploy_result r = run_shell(install);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(difference(old_tree(), target()), "");

    run_command("rm -rf " + target());
    const long long at = layout("deflated").find("d/more.bin")->data + 2000;
    r = run_shell(fsdeploy_binary() + " install " + common() + "--break-at " + std::to_string(at) +
                  " - " + target() + " 2>&1 < " + package_file("deflated"));
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("standard input cannot be read again"), std::string::npos) << r.output;
    EXPECT_EQ(partial_files(old_tree(), target()), "") << r.output;
}

TEST_F(http_install, credentials_reach_the_server_and_nothing_else) {
    const std::string trace = dir / "trace.txt";
    const std::string url =
        "http://joe:hunter2@127.0.0.1:" + std::to_string(proxy->port()) + "/missing.fsp";
    const fsdeploy_result r =
        fsdeploy("install", url,
                 "-v --trace 9 --trace-file " + trace +
                     " --header 'Authorization: Bearer s3cr3t-token' --header 'X-Request: 42'");
    EXPECT_EQ(r.status, 3) << r.output;
    const std::string traced = scratch_dir::read(trace);
    for (const std::string& text : {r.output, traced}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos) << text;
    }
    EXPECT_NE(r.output.find("http://***@127.0.0.1"), std::string::npos) << r.output;
    EXPECT_NE(traced.find("Authorization: (hidden)"), std::string::npos) << traced;
    EXPECT_NE(traced.find("X-Request: 42"), std::string::npos) << traced;
    ASSERT_EQ(proxy->connections(), 1);
    EXPECT_NE(proxy->records()[0].request.find("Authorization: Bearer s3cr3t-token"),
              std::string::npos);
}

TEST_F(http_install, a_proxy_from_the_environment_is_used) {
    const fsdeploy_result r =
        run_shell("http_proxy=http://127.0.0.1:" + std::to_string(proxy->port()) +
                  " no_proxy= NO_PROXY= " + fsdeploy_binary() + " install " + common() +
                  " http://packages.invalid/deflated.fsp " + target() + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(difference(old_tree(), target()), "");
    ASSERT_GE(proxy->connections(), 1);
    EXPECT_EQ(proxy->records()[0].request.rfind("GET http://packages.invalid/deflated.fsp", 0), 0u);
}

TEST(http_options, bad_values_are_usage_errors_and_help_lists_them) {
    struct option_case {
        const char* args;
        const char* says;
    };
    const option_case cases[] = {
        {"install --retries many http://h/p.fsp t", "--retries wants a count"},
        {"install --retries -1 http://h/p.fsp t", "--retries wants a count"},
        {"install --retry-wait soon http://h/p.fsp t", "--retry-wait wants seconds"},
        {"install --stall-timeout 0 http://h/p.fsp t", "--stall-timeout wants seconds"},
        {"install --header NoColon http://h/p.fsp t", "--header"},
        {"install --header 'Bad Name: x' http://h/p.fsp t", "--header"},
        {"pack --insecure p s", "--insecure does not apply to pack"},
    };
    for (const option_case& c : cases) {
        const fsdeploy_result r = run_fsdeploy(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    const fsdeploy_result help = run_fsdeploy("install --help");
    for (const char* o : {"--retries N", "--retry-wait SECONDS", "--stall-timeout SECONDS",
                          "--header", "--cacert FILE", "--insecure", "https://"})
        EXPECT_NE(help.output.find(o), std::string::npos) << o;
}

}  // namespace
