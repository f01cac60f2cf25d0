// Installing package archives with cm_file against `unzip -o` of the same
// archives into an empty directory.
//
// Four archives are built in $TMPDIR (or /tmp) before the runs: one 1 GiB
// file, and every regular file of /usr/include (about 8,000), each stored
// and deflated.  Each case runs a fixed number of iterations into a fresh
// empty directory (removed outside the iteration_times).  An install reads the
// archive as the package stream and runs add(PHASE_EXECUTE) of one cm_file
// per entry, in archive order, as the engine does.  After the runs the
// ratios install / unzip of the best and of the mean iteration times are
// printed (goal: not above 1.0).
//
// The same installs run confined as well, as fsdeploy runs them: every path
// resolved beneath the target or the working directory (confined_env); the
// ratios confined / plain are printed (goal: not above 1.05).
//
// FSD_INSTALL_BENCH_ITERATIONS=N runs each case N times instead of 3.
// FSD_INSTALL_BENCH_SMALL=1 replaces the 1 GiB file by 64 MiB (a quick run).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/iteration_times.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/channels/package_stream.h"
#include "engine/files/confined_env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "file/cm_file.h"

namespace {

struct archive_case {
    std::string name;
    pathname path;
    std::vector<std::string> entries;  // entry names in archive order
};

std::string g_dir;
std::vector<archive_case> g_cases;
std::map<std::string, iteration_times> g_install, g_confined, g_unzip;

// A generated big file: 64 KiB blocks of one letter each, with the block
// number every 4096 bytes (compresses well, but is not all zeros).
void write_big_file(const pathname& path, long long size) {
    file_output_channel out(path, 0);
    unsigned char block[65536];
    for (long long n = 0; n * static_cast<long long>(sizeof block) < size; ++n) {
        std::memset(block, 'a' + static_cast<int>(n % 26), sizeof block);
        for (size_t at = 0; at + sizeof n <= sizeof block; at += 4096)
            std::memcpy(block + at, &n, sizeof n);
        out.write(block, static_cast<int>(sizeof block));
    }
    out.close();
}

archive_case build(const std::string& name,
                   const std::vector<std::pair<pathname, std::string>>& files, int compress) {
    archive_case c{name, pathname(g_dir + "/" + name + ".zip"), {}};
    file_output_channel out(c.path, 0);
    zipping_channel zip(&out);
    for (const auto& [path, entry] : files) {
        if (zip.add(path, compress, ustring(entry)) == 0) {
            std::fprintf(stderr, "cannot add %s\n", path.mbcs_str());
            std::exit(1);
        }
        c.entries.push_back(entry);
    }
    zip.close();
    out.close();
    if (zip.get_error() != 0 || out.get_error() != 0) {
        std::fprintf(stderr, "cannot write %s\n", c.path.mbcs_str());
        std::exit(1);
    }
    return c;
}

void setup() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fsd-install-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_dir = pattern;
    // Check files are written to the working directory, as in a real run.
    const pathname work(g_dir + "/work");
    file(work).mk_tree();
    base_configuration::set_var("working_dir", work);
    const bool small = std::getenv("FSD_INSTALL_BENCH_SMALL") != nullptr;
    const pathname big(g_dir + "/big.bin");
    write_big_file(big, small ? (64LL << 20) : (1LL << 30));

    std::vector<std::pair<pathname, std::string>> headers;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/usr/include", std::filesystem::directory_options::none, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            const std::string p = it->path().string();
            headers.emplace_back(pathname(p), p.substr(1));
        }
    }
    g_cases.push_back(build("big_stored", {{big, "big.bin"}}, 0));
    g_cases.push_back(build("big_deflated", {{big, "big.bin"}}, 1));
    g_cases.push_back(build("include_stored", headers, 0));
    g_cases.push_back(build("include_deflated", headers, 1));
    file(big).remove(0);
    std::printf("archives in %s; /usr/include: %zu files\n", g_dir.c_str(), headers.size());
}

pathname fresh_dir(const char* kind) {
    pathname dir(g_dir + "/" + kind);
    file(dir).remove(1);
    file(dir).mk_tree();
    return dir;
}

int install(const archive_case& c, const pathname& dir) {
    cm_package package;
    package.set_raw_stream(std::make_unique<file_package_stream>(c.path));
    package.set_reader(std::make_unique<unzipping_channel>(package.get_raw_stream()));
    // The objects here are built from the archive's names alone and declare
    // no sizes.
    package.set_bounded_entries(0);
    env::current()->forget_resolutions();  // as the run's driver does per phase
    for (const std::string& name : c.entries) {
        cm_file f;
        f.set_package(&package);
        f.set_destination(dir.join(ustring(name)));
        if (f.add(PHASE_EXECUTE) != RC_OK)
            return 1;
    }
    return 0;
}

void bm_install(benchmark::State& state, const archive_case* c) {
    for (auto _ : state) {
        state.PauseTiming();
        const pathname dir = fresh_dir("install");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (install(*c, dir) != 0)
            state.SkipWithError("install failed");
        const auto t1 = std::chrono::steady_clock::now();
        g_install[c->name].add(std::chrono::duration<double>(t1 - t0).count());
    }
}

void bm_install_confined(benchmark::State& state, const archive_case* c) {
    for (auto _ : state) {
        state.PauseTiming();
        const pathname dir = fresh_dir("install");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        run_roots roots;
        roots.add(dir.to_mbcs(), root_kind::target);
        roots.add(g_dir + "/work", root_kind::working);
        roots.allow_read(c->path.to_mbcs());
        confined_env confined(roots);
        int rc;
        {
            scoped_env use(&confined);
            rc = install(*c, dir);
        }
        if (rc != 0 || !confined.refusals().empty())
            state.SkipWithError("confined install failed");
        const auto t1 = std::chrono::steady_clock::now();
        g_confined[c->name].add(std::chrono::duration<double>(t1 - t0).count());
    }
}

void bm_unzip(benchmark::State& state, const archive_case* c) {
    const std::string command =
        "unzip -o -qq '" + c->path.to_mbcs() + "' -d '" + g_dir + "/unzip' > /dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fresh_dir("unzip");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("unzip failed");
        const auto t1 = std::chrono::steady_clock::now();
        g_unzip[c->name].add(std::chrono::duration<double>(t1 - t0).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    // FSD_INSTALL_BENCH_ITERATIONS=N runs each case N times (default 3).
    const char* iterations_text = std::getenv("FSD_INSTALL_BENCH_ITERATIONS");
    const int iterations = iterations_text != nullptr ? std::max(1, std::atoi(iterations_text)) : 3;
    for (const archive_case& c : g_cases) {
        benchmark::RegisterBenchmark(("install/" + c.name).c_str(), bm_install, &c)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("install_confined/" + c.name).c_str(), bm_install_confined,
                                     &c)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("unzip/" + c.name).c_str(), bm_unzip, &c)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-18s %10s %10s %8s %8s\n", "archive", "install s", "unzip s", "best", "mean");
    for (const archive_case& c : g_cases) {
        const iteration_times& i = g_install[c.name];
        const iteration_times& u = g_unzip[c.name];
        if (i.runs == 0 || u.runs == 0)
            continue;
        std::printf("%-18s %10.3f %10.3f %7.2fx %7.2fx\n", c.name.c_str(), i.mean(), u.mean(),
                    i.best / u.best, i.mean() / u.mean());
    }
    std::printf("\n%-18s %10s %10s %8s %8s\n", "archive", "plain s", "confined s", "best", "mean");
    for (const archive_case& c : g_cases) {
        const iteration_times& i = g_install[c.name];
        const iteration_times& k = g_confined[c.name];
        if (i.runs == 0 || k.runs == 0)
            continue;
        std::printf("%-18s %10.3f %10.3f %7.3fx %7.3fx\n", c.name.c_str(), i.mean(), k.mean(),
                    k.best / i.best, k.mean() / i.mean());
    }
    file(pathname(g_dir)).remove(1);
    return 0;
}
