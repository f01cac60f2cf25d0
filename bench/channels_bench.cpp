// Throughput of the buffered file channels and of CRC32 against their
// baselines: a file copy through buffered channels in 4096-byte pieces against
// `cat SRC > DST`, and CRC32 in 4096-byte pieces against one crc32_update call
// over the whole buffer.
//
// The source file (256 MiB) is made in $TMPDIR (or /tmp) before the runs and
// removed afterwards with its copy.  After the runs the ratios of the best and
// of the mean iteration times are printed; the verdict goes by the mean
// (targets: copy within 1.3x cat, CRC32 within 1.1x the single call).  The copy writes
// 20480-byte blocks where cat writes far larger ones, so on a journaling file
// system, where every write call has a fixed cost, the ratio is higher than on
// tmpfs (TMPDIR=/dev/shm).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/iteration_times.h"
#include "engine/archive/crc.h"
#include "engine/channels/file_channel.h"
#include "streams/buffered_input_channel.h"
#include "streams/buffered_output_channel.h"
#include "streams/crc32.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr int kBuffer = 20480;
constexpr int kPiece = 4096;

std::string g_source;
std::string g_copy;

iteration_times g_channel_copy, g_cat_copy, g_crc_pieces, g_crc_whole;

// Fills `data` with cheap pseudo-random bytes (xorshift64).
void fill_pattern(unsigned char* data, size_t size, uint64_t seed) {
    uint64_t x = seed;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b)
            data[i + b] = static_cast<unsigned char>(x >> (8 * b));
    }
}

bool make_source_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string templ =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/channels_bench_XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    g_source = name.data();
    g_copy = g_source + ".copy";
    std::vector<unsigned char> chunk(size_t{1} << 20);
    bool ok = true;
    for (size_t done = 0; ok && done < kFileSize; done += chunk.size()) {
        fill_pattern(chunk.data(), chunk.size(), done + 1);
        ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    // Written back now, so that the write-back does not run into the first runs.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_channel_copy(benchmark::State& state) {
    std::vector<unsigned char> piece(kPiece);
    for (auto _ : state) {
        // Every copy starts with no write-back pending from the runs before
        // it, so both sides meet the same page cache (outside the timing).
        ::sync();
        auto start = std::chrono::steady_clock::now();
        file_output_channel destination(pathname(g_copy), 0);
        {
            buffered_input_channel in(new file_input_channel(pathname(g_source)), kBuffer);
            buffered_output_channel out(&destination, kBuffer);
            for (int n; (n = in.read(piece.data(), kPiece)) != -1;)
                out.write(piece.data(), n);
            out.close();
            if (in.get_error() != 0 || out.get_error() != 0) {
                state.SkipWithError("channel copy failed");
                break;
            }
        }
        g_channel_copy.add(seconds_since(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_cat_copy(benchmark::State& state) {
    const std::string command = "cat '" + g_source + "' > '" + g_copy + "'";
    for (auto _ : state) {
        ::sync();
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cat failed");
            break;
        }
        g_cat_copy.add(seconds_since(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The data for the checksum runs, made once.
const std::vector<unsigned char>& crc_data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kFileSize);
        fill_pattern(d.data(), d.size(), 42);
        return d;
    }();
    return data;
}

void BM_crc32_pieces(benchmark::State& state) {
    auto* data = const_cast<unsigned char*>(crc_data().data());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        CRC32 crc;
        for (size_t at = 0; at < kFileSize; at += kPiece)
            crc.update(data + at, kPiece);
        benchmark::DoNotOptimize(crc.get_value());
        g_crc_pieces.add(seconds_since(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_crc32_whole(benchmark::State& state) {
    const unsigned char* data = crc_data().data();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const uint32_t value = crc32_update(crc32_initial, data, kFileSize);
        benchmark::DoNotOptimize(value);
        g_crc_whole.add(seconds_since(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_channel_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_cat_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_crc32_pieces)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_crc32_whole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void report_ratio(const char* what, const iteration_times& ours, const iteration_times& base,
                  double target) {
    if (!ours.measured() || !base.measured())
        return;
    double best = ours.best / base.best;
    double mean = ours.mean() / base.mean();
    std::printf(
        "%-26s best %7.1f ms vs %7.1f ms: %.3f, mean %7.1f ms vs %7.1f ms: %.3f"
        " (target <= %.1f) %s\n",
        what, ours.best * 1e3, base.best * 1e3, best, ours.mean() * 1e3, base.mean() * 1e3, mean,
        target, mean <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!make_source_file()) {
        std::fprintf(stderr, "cannot make the source file %s\n", g_source.c_str());
        if (!g_source.empty())
            std::remove(g_source.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_copy.c_str());
    std::remove(g_source.c_str());

    std::printf("\nIteration times (ours vs baseline):\n");
    report_ratio("channel copy / cat", g_channel_copy, g_cat_copy, 1.3);
    report_ratio("CRC32 pieces / whole", g_crc_pieces, g_crc_whole, 1.1);
    return 0;
}
