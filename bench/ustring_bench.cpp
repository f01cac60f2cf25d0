// Cost of the UTF-8 <-> UTF-16 conversions and of pattern matching.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/strings/pathname.h"
#include "engine/strings/ustring.h"

namespace {

// Builds exactly `n` ASCII bytes by repeating a 38-character path and cutting the excess: for 64
// it appends two copies, 76 bytes, and trims them to 64.
std::string ascii_path(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "/usr/share/doc/package-name/README.txt";
    s.resize(n);
    return s;
}

// The seed is fixed, so each run decodes the same bytes and timings can be compared. The low eight
// bits of each draw are kept, so bytes above 0x7F occur and the text is not plain ASCII.
std::string random_bytes(size_t n) {
    std::mt19937 gen(1);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

void BM_decode_ascii(benchmark::State& state) {
    // The input is built before the loop, which keeps its cost out of the timing.
    const std::string bytes = ascii_path(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ustring::decode_mbcs(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_decode_ascii)->Arg(64)->Arg(4096);

void BM_decode_random_bytes(benchmark::State& state) {
    const std::string bytes = random_bytes(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ustring::decode_mbcs(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_decode_random_bytes)->Arg(4096);

void BM_encode_ascii(benchmark::State& state) {
    const std::u16string text = ustring::decode_mbcs(ascii_path(size_t(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(ustring::encode_mbcs(text));
    // Each ASCII character is one UTF-16 unit and one UTF-8 byte, so the argument is also the
    // number of bytes encoded per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_encode_ascii)->Arg(64)->Arg(4096);

void BM_match_typical(benchmark::State& state) {
    const ustring name("libsomething-1.2.3.so.dll");
    const ustring pattern("*.dll");
    for (auto _ : state)
        benchmark::DoNotOptimize(name.matches_pattern(pattern, 1));
}
BENCHMARK(BM_match_typical);

// Many stars against a long run of one letter that never matches the end:
// the worst case of the matcher, length x pattern length.
void BM_match_hostile(benchmark::State& state) {
    const ustring text(std::string(size_t(state.range(0)), 'a'));
    const ustring pattern("*a*a*a*a*a*a*a*a*a*a*a*a*b");
    for (auto _ : state)
        benchmark::DoNotOptimize(text.matches_pattern(pattern));
    // Complexity() fits a growth curve to the times against this length; the three lengths grow by
    // a factor of 16 each.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_match_hostile)->Arg(256)->Arg(4096)->Arg(65536)->Complexity();

void BM_volume_of_existing_path(benchmark::State& state) {
    const pathname p("/usr/share/doc");
    for (auto _ : state)
        benchmark::DoNotOptimize(p.get_volume());
}
BENCHMARK(BM_volume_of_existing_path);

}  // namespace

BENCHMARK_MAIN();
