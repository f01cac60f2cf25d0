// The delta services as a command for bench/delta_bench.sh, and a few
// in-memory benchmarks of the matched method.
//
//   delta_bench make BASE VERSION DELTA   HPCPDeltaAlgo::delta_compression
//   delta_bench apply BASE TARGET DELTA   Reconstruct::delta_reconstruction
//   delta_bench [benchmark options]       the Google Benchmark cases
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/archive/crc.h"
#include "engine/delta/delta_algo.h"
#include "engine/delta/delta_decoder.h"
#include "engine/delta/delta_encoder.h"
#include "engine/delta/reconstruct.h"

namespace {

// Returns `size` bytes that depend only on `seed`, so every run measures the same data. The mask
// leaves values 0 to 63, six random bits per byte. Zero bytes occur, so the length must come from
// size(), not from a terminator.
std::string noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng() & 0x3f);  // compressible, like text
    return out;
}

// A version that differs from `base` by scattered edits and an insertion.
std::string edited(const std::string& base) {
    std::string v = base;
    std::mt19937 rng(3);
    // One edit per 5000 bytes: a 1 MiB base gets 1048576 / 5000 = 209. XOR with 1 changes the byte
    // at the drawn position, though a position drawn twice gets its old value back. Below 5000
    // bytes the loop does not run, which also keeps the modulo away from an empty string.
    for (size_t i = 0; i < v.size() / 5000; ++i)
        v[rng() % v.size()] ^= 1;
    // Inserts 1% of new bytes in the middle, 10485 for 1 MiB, so the second half holds base
    // content at shifted offsets. Seed 4 differs from the base's seed 1, so the insertion does not
    // repeat the start of the base.
    v.insert(v.size() / 2, noise(v.size() / 100, 4));
    return v;
}

void bm_encode_matched(benchmark::State& state) {
    const std::string base = noise(static_cast<size_t>(state.range(0)), 1);
    const std::string version = edited(base);
    for (auto _ : state) {
        // A new sink per iteration keeps output from piling up across runs.
        fsdelta::memory_sink out;
        std::string detail;
        fsdelta::encode_matched(reinterpret_cast<const uint8_t*>(base.data()), base.size(),
                                reinterpret_cast<const uint8_t*>(version.data()), version.size(),
                                {}, out, detail);
        benchmark::DoNotOptimize(out.data().size());
    }
    // The rate counts bytes of the version, not of the smaller base or the delta.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * version.size()));
}
BENCHMARK(bm_encode_matched)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void bm_apply_matched(benchmark::State& state) {
    const std::string base = noise(static_cast<size_t>(state.range(0)), 1);
    const std::string version = edited(base);
    fsdelta::memory_sink delta;
    std::string detail;
    fsdelta::encode_matched(reinterpret_cast<const uint8_t*>(base.data()), base.size(),
                            reinterpret_cast<const uint8_t*>(version.data()), version.size(), {},
                            delta, detail);
    // Computed once here and handed to apply_delta, so this pass over the base stays out of the
    // timing.
    const uint32_t crc = crc32_update(crc32_initial, base.data(), base.size());
    for (auto _ : state) {
        // Rebuilt each time because the header and then the delta body are read from the same
        // input, in that order.
        fsdelta::memory_input in(delta.data().data(), delta.data().size());
        fsdelta::header h;
        fsdelta::read_delta_header(in, h, detail);
        fsdelta::memory_sink out;
        fsdelta::apply_delta(h, reinterpret_cast<const uint8_t*>(base.data()), base.size(), crc, in,
                             out, UINT64_MAX, detail);
        benchmark::DoNotOptimize(out.data().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * version.size()));
}
BENCHMARK(bm_apply_matched)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

// A command needs exactly three paths after its name; any other argument list goes on to the
// benchmarks.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
        HPCPDeltaAlgo algo;
        if (algo.delta_compression(pathname(argv[2]), pathname(argv[3]), pathname(argv[4])) != 0) {
            std::string text;
            const long code = algo.get_error(text);
            std::fprintf(stderr, "delta_bench: error %ld: %s\n", code, text.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "apply") == 0) {
        Reconstruct rebuild;
        const auto start = std::chrono::steady_clock::now();
        const int size =
            rebuild.delta_reconstruction(pathname(argv[2]), pathname(argv[3]), pathname(argv[4]));
        // The reconstruction alone, without starting the process.
        std::printf(
            "seconds %.6f\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Only a negative size is a failure, so an empty result of 0 bytes succeeds.
        if (size < 0) {
            std::string text;
            const long code = rebuild.get_error(text);
            std::fprintf(stderr, "delta_bench: error %ld: %s\n", code, text.c_str());
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
