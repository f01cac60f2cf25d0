// What it costs to make a transactional commit durable, on 8,000 small
// staged files (1 KiB each, 40 directories of 200) replacing existing files
// on the same file system.
//
// Cases, each one commit of all 8,000 files:
//   rename_only   rename every staged file onto its destination (not durable)
//   fsync_each    per file: fsync of the staged file, rename, fsync of the
//                 destination's directory
//   sync_first    fsync of every staged file first, then every rename, then
//                 one fsync per destination directory
//   deferred_dirs per file: fsync of the staged file and rename, the
//                 destination's directory recorded (defer_directory_sync);
//                 at the end every recorded directory synced once, as
//                 commit_cleanup does
//   syncfs        one syncfs(2) of the file system before the renames and one
//                 after them (a system call the runtime's seam does not
//                 offer; measured to see what a file-system-wide flush buys)
//   cm_file       add(PHASE_COMMIT) of one cm_file per file, as the engine
//                 runs the commit phase, then the deferred directory syncs
//                 that the end of the commit performs: one sync of the file
//                 system for all staged data, the renames, the attributes,
//                 one fsync per destination directory
//
// Before each iteration, outside the timing, the page cache is written back
// (sync) and the staged files are written afresh, so every iteration starts
// with the staged data dirty, as right after the staging phase.  The tree
// lives in $FSD_BENCH_DIR, else $TMPDIR, else /tmp: fsync costs depend on the
// file system and the device (tmpfs makes them free).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "file/cm_file.h"
#include "service/directory_sync.h"

namespace {

constexpr int kDirectories = 40;
constexpr int kFilesPerDirectory = 200;
constexpr size_t kFileSize = 1024;

struct tree {
    std::string root;
    std::vector<pathname> staged;
    std::vector<pathname> destinations;
};

tree& the_tree() {
    static tree t = [] {
        tree made;
        const char* base = std::getenv("FSD_BENCH_DIR");
        if (base == nullptr || *base == '\0')
            base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0')
            base = "/tmp";
        std::string pattern = std::string(base) + "/fsd-commit-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        made.root = pattern;
        const pathname root(made.root);
        for (int d = 0; d < kDirectories; ++d) {
            std::string dir = "d";
            dir += std::to_string(d);
            file(root.join("area/SP/" + dir)).mk_tree();
            file(root.join("dest/" + dir)).mk_tree();
            for (int f = 0; f < kFilesPerDirectory; ++f) {
                const std::string name = dir + "/f" + std::to_string(f);
                made.staged.push_back(root.join("area/SP/" + name));
                made.destinations.push_back(root.join("dest/" + name));
                std::ofstream(made.destinations.back().to_mbcs()) << "old";
            }
        }
        return made;
    }();
    return t;
}

// Writes every staged file afresh after writing back what earlier
// iterations left in the page cache.
void stage_all(const tree& t) {
    ::sync();
    const std::string data(kFileSize, 'x');
    for (const pathname& p : t.staged) {
        std::ofstream out(p.to_mbcs(), std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // What staging records: the data written here is not synced yet.
    note_staged_write(pathname(t.root));
}

void report(benchmark::State& state) {
    state.counters["files"] = static_cast<double>(the_tree().staged.size());
    state.counters["per_file"] = benchmark::Counter(
        static_cast<double>(the_tree().staged.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_rename_only(benchmark::State& state) {
    tree& t = the_tree();
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        state.ResumeTiming();
        for (size_t i = 0; i < t.staged.size(); ++i) {
            if (!file(t.staged[i]).rename_to(t.destinations[i], 0))
                state.SkipWithError("rename");
        }
    }
    report(state);
}

void BM_fsync_each(benchmark::State& state) {
    tree& t = the_tree();
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        state.ResumeTiming();
        for (size_t i = 0; i < t.staged.size(); ++i) {
            if (!file(t.staged[i]).sync())
                state.SkipWithError("fsync");
            if (!file(t.staged[i]).rename_to(t.destinations[i], 0))
                state.SkipWithError("rename");
            if (!file(t.destinations[i].get_parent()).sync())
                state.SkipWithError("directory fsync");
        }
    }
    report(state);
}

void BM_sync_first(benchmark::State& state) {
    tree& t = the_tree();
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        state.ResumeTiming();
        for (const pathname& p : t.staged) {
            if (!file(p).sync())
                state.SkipWithError("fsync");
        }
        std::set<pathname> directories;
        for (size_t i = 0; i < t.staged.size(); ++i) {
            if (!file(t.staged[i]).rename_to(t.destinations[i], 0))
                state.SkipWithError("rename");
            directories.insert(t.destinations[i].get_parent());
        }
        for (const pathname& d : directories) {
            if (!file(d).sync())
                state.SkipWithError("directory fsync");
        }
    }
    report(state);
}

void BM_deferred_dirs(benchmark::State& state) {
    tree& t = the_tree();
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        state.ResumeTiming();
        int error = 0;
        for (size_t i = 0; i < t.staged.size(); ++i) {
            if (!file(t.staged[i]).sync())
                state.SkipWithError("fsync");
            if (!file(t.staged[i]).rename_to(t.destinations[i], 0))
                state.SkipWithError("rename");
            defer_directory_sync(t.destinations[i].get_parent());
        }
        if (!sync_deferred_directories(error))
            state.SkipWithError("directory fsync");
    }
    report(state);
}

void BM_syncfs(benchmark::State& state) {
    tree& t = the_tree();
    const int fd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        state.ResumeTiming();
        if (::syncfs(fd) != 0)
            state.SkipWithError("syncfs");
        for (size_t i = 0; i < t.staged.size(); ++i) {
            if (!file(t.staged[i]).rename_to(t.destinations[i], 0))
                state.SkipWithError("rename");
        }
        if (::syncfs(fd) != 0)
            state.SkipWithError("syncfs");
    }
    ::close(fd);
    report(state);
}

void BM_cm_file(benchmark::State& state) {
    tree& t = the_tree();
    const pathname root(t.root);
    base_configuration::set_var("working_dir", root.join("work"));
    file(root.join("work")).mk_tree();
    cm_package package;
    package.set_name("bench");
    package.set_version("1");
    std::vector<std::unique_ptr<cm_file>> files;
    for (const pathname& d : t.destinations) {
        auto f = std::make_unique<cm_file>();
        f->set_destination(d);
        f->set_package(&package);
        f->set_unix_attributes(file::mode_to_mask(0644));
        files.push_back(std::move(f));
    }
    for (auto _ : state) {
        state.PauseTiming();
        stage_all(t);
        for (size_t i = 0; i < files.size(); ++i)
            files[i]->set_service_path(t.staged[i]);
        state.ResumeTiming();
        for (auto& f : files) {
            if (f->add(PHASE_COMMIT) != RC_OK)
                state.SkipWithError("commit");
        }
        int error = 0;
        if (!sync_deferred_directories(error))
            state.SkipWithError("directory fsync");
    }
    report(state);
}

BENCHMARK(BM_rename_only)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fsync_each)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sync_first)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_deferred_dirs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_syncfs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cm_file)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(the_tree().root, ignored);
    return 0;
}
