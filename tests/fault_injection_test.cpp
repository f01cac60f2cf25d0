// A transactional install under injected system-call failures: for every
// call of a clean run, the same install is run again with just that call
// failing.  Whatever fails, each destination must hold its old or its new
// content (never a partial file, never lost when it existed), the result
// must be a defined code, and a rerun without faults must install the
// package and leave nothing behind in the service area or the service
// control file.
//
// The sweep runs three ways: on the plain environment, confined to the
// run's roots (every path resolved beneath its root through openat2), and
// confined on a kernel without openat2 (the O_NOFOLLOW walk), so that each
// call the confinement adds is failed in its turn too.
//
// The test stops at the first failing case; with FSD_FAULT_ALL set it runs
// every case and also lists the failed runs that logged no message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/package_driver.h"
#include "objects/phases.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/transaction_driver.h"

namespace {

using strings = std::vector<std::string>;

struct planned_file {
    const char* relative;
    const char* old_content;  // null: the destination does not exist yet
    const char* new_content;
};

const planned_file plan[] = {
    {"dest/config.txt", "old settings\n", "new settings, one line longer\nsecond\n"},
    {"dest/bin/tool", nullptr, "tool bytes\n"},
    {"dest/share/doc/readme", nullptr, "read me\n"},
};

void make_package(archive_package& p, service_sandbox& sandbox, int run) {
    for (const planned_file& f : plan)
        p.add(sandbox.path(f.relative), f.new_content);
    p.open(sandbox.path("package-" + std::to_string(run) + ".zip"));
}

bool defined_result(int rc) {
    static const std::set<int> codes = {RC_OK,     RC_NETWORK_ERROR, RC_NOT_REMOVED,
                                        RC_LOCKED, RC_FAILED,        RC_BAD_PHASE};
    return codes.count(rc) != 0;
}

// Runs the install with call `n` failing (0: no fault).  Returns the number
// of calls the run made and whether a fault was injected.
struct faulted_run {
    run_result result;
    long calls = 0;
    bool injected = false;
    std::string failed_op;
    size_t messages = 0;
    std::string lines;  // what the driver reported
};

enum class confinement { none, openat2, walk };

faulted_run install_with_fault(service_sandbox& sandbox, long n, int err, confinement how) {
    archive_package p("pkg", "1.0");
    make_package(p, sandbox, 0);
    fault_env faults;
    if (n > 0)
        faults.fail_at(n, err);
    if (how == confinement::walk)
        faults.fail_calls_of("openat2", ENOSYS);
    run_roots roots;
    roots.add(sandbox.path("dest").to_mbcs(), root_kind::target);
    roots.add(sandbox.work().to_mbcs(), root_kind::working);
    roots.add(sandbox.area().to_mbcs(), root_kind::staging);
    confined_env confined(roots, &faults);
    faulted_run out;
    {
        scoped_env use(how == confinement::none ? static_cast<env*>(&faults) : &confined);
        // The package driver that ships, with its rules for a failed stage.
        std::vector<cm_object*> objects;
        for (const auto& f : p.files())
            objects.push_back(f.get());
        std::ostringstream lines;
        package_driver driver(p.package(), objects, nullptr, lines);
        const package_driver::outcome o = driver.install_transactional();
        out.result.rc = o.ok() ? RC_OK : (o.rc != RC_OK ? o.rc : RC_FAILED);
        out.result.phase = o.phase;
        out.result.index = o.index;
        out.result.in_check = o.in_check;
        out.lines = lines.str() + o.archive_error;
    }
    EXPECT_TRUE(confined.refusals().empty()) << confined.refusals()[0].path;
    out.calls = faults.calls();
    out.injected = faults.fail_at_fired();
    out.failed_op = faults.last_failed_op();
    out.messages = p.package().get_messages().count();
    return out;
}

void prepare_destinations(service_sandbox& sandbox) {
    for (const planned_file& f : plan) {
        if (f.old_content != nullptr)
            service_sandbox::write(sandbox.path(f.relative), f.old_content);
    }
}

class fault_injection_test : public ::testing::TestWithParam<confinement> {};

TEST_P(fault_injection_test, every_single_failing_call_leaves_old_or_new_files_and_a_clean_rerun) {
    long clean_calls = 0;
    {
        service_sandbox sandbox;
        prepare_destinations(sandbox);
        const faulted_run clean = install_with_fault(sandbox, 0, 0, GetParam());
        ASSERT_EQ(clean.result.rc, RC_OK);
        clean_calls = clean.calls;
    }
    ASSERT_GT(clean_calls, 0);

    std::map<std::string, int> by_operation;
    std::map<int, int> by_result;
    std::map<std::string, int> silent;  // failed runs that logged no message, by operation
    long covered = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        service_sandbox sandbox;
        prepare_destinations(sandbox);
        const faulted_run run =
            install_with_fault(sandbox, n, n % 2 == 0 ? EIO : ENOSPC, GetParam());
        if (!run.injected) {
            // The run made fewer than n calls: every call has had its turn.
            EXPECT_EQ(run.result.rc, RC_OK);
            break;
        }
        ++covered;
        ++by_operation[run.failed_op];
        ++by_result[run.result.rc];
        // A failed run names what failed: a message in the package log, or
        // a line of the driver with the system's reason.
        const std::string reason = std::strerror(n % 2 == 0 ? EIO : ENOSPC);
        if (run.result.rc != RC_OK && run.messages == 0 &&
            run.lines.find(reason) == std::string::npos) {
            ADD_FAILURE() << "call " << n << " (" << run.failed_op
                          << ") failed the run without a word: " << run.lines;
            ++silent[run.failed_op];
            if (std::getenv("FSD_FAULT_ALL") != nullptr) {
                std::cout << "silent: call " << n << " " << run.failed_op << " phase "
                          << run.result.phase << " file " << run.result.index
                          << (run.result.in_check ? " check" : " add") << "\n";
            }
        }
        EXPECT_TRUE(defined_result(run.result.rc)) << run.result.rc;

        for (const planned_file& f : plan) {
            const std::string now = service_sandbox::read(sandbox.path(f.relative));
            if (run.result.rc == RC_OK) {
                // A run that reports success has installed everything.
                EXPECT_EQ(now, f.new_content) << f.relative << " after " << run.failed_op;
            } else if (f.old_content != nullptr) {
                EXPECT_TRUE(now == f.old_content || now == f.new_content)
                    << f.relative << " holds '" << now << "' after " << run.failed_op;
            } else {
                EXPECT_TRUE(now == "<missing>" || now == f.new_content)
                    << f.relative << " holds '" << now << "' after " << run.failed_op;
            }
        }

        // The same package again, nothing failing.
        archive_package again("pkg", "1.0");
        make_package(again, sandbox, 1);
        const run_result rerun = run_phases(again.files(), transactional_phases);
        ASSERT_EQ(rerun.rc, RC_OK) << "rerun after " << run.failed_op << " failed in phase "
                                   << rerun.phase << " on file " << rerun.index;
        for (const planned_file& f : plan) {
            EXPECT_EQ(service_sandbox::read(sandbox.path(f.relative)), f.new_content) << f.relative;
        }
        EXPECT_EQ(service_sandbox::tree(sandbox.area()), strings{}) << "after " << run.failed_op;
        EXPECT_EQ(sandbox.control_lines(), strings{}) << "after " << run.failed_op;
        if (std::getenv("FSD_FAULT_ALL") == nullptr && HasFailure())
            break;
    }
    EXPECT_GE(covered, clean_calls);

    std::cout << "clean run: " << clean_calls << " system calls; " << covered
              << " runs with one failing call\n  by operation:";
    for (const auto& [op, count] : by_operation)
        std::cout << " " << op << "=" << count;
    std::cout << "\n  by result:";
    for (const auto& [rc, count] : by_result)
        std::cout << " " << rc << "=" << count;
    std::cout << "\n  failed without a message:";
    for (const auto& [op, count] : silent)
        std::cout << " " << op << "=" << count;
    std::cout << "\n";
    RecordProperty("injection_points", static_cast<int>(covered));
}

INSTANTIATE_TEST_SUITE_P(environments, fault_injection_test,
                         ::testing::Values(confinement::none, confinement::openat2,
                                           confinement::walk),
                         [](const ::testing::TestParamInfo<confinement>& info) {
                             switch (info.param) {
                                 case confinement::none:
                                     return std::string("plain");
                                 case confinement::openat2:
                                     return std::string("confined");
                                 case confinement::walk:
                                     return std::string("confined_without_openat2");
                             }
                             return std::string();
                         });

}  // namespace
