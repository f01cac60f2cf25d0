// Generated base/version pairs for the delta tests: the kinds of change a
// new release of a file makes (small edits, insertions, moved blocks,
// relocated addresses in a binary), each deterministic for its seed.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include <string>
#include <vector>

#include "tests/support/install_fixture.h"

struct delta_pair {
    std::string name;
    std::string base;
    std::string version;
    // A good delta of this pair is at most this many bytes (0: no bound).
    size_t good_size = 0;
};

inline std::string code_like(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 16);
    const char* opcodes[] = {"\x48\x8b\x05", "\xe8", "\x48\x8d\x3d", "\xff\x15", "\x0f\x84"};
    while (out.size() < size) {
        const char* op = opcodes[rng() % 5];
        out.append(op);
        const uint32_t address = 0x401000u + (rng() % 0x20000u) * 4;
        out.append(reinterpret_cast<const char*>(&address), 4);
        if (rng() % 4 == 0)
            out.push_back(static_cast<char>(rng()));
    }
    out.resize(size);
    return out;
}

inline std::vector<delta_pair> delta_pairs() {
    std::vector<delta_pair> pairs;
    const std::string base = random_bytes(200000, 7);

    {
        std::string v = base;
        std::mt19937 rng(1);
        for (int i = 0; i < 40; ++i)
            v[rng() % v.size()] ^= static_cast<char>(1 + rng() % 255);
        pairs.push_back({"small_edits", base, v, 2000});
    }
    {
        std::string v = base;
        const std::string piece = random_bytes(1000, 9);
        for (size_t at : {150000u, 90000u, 40000u, 10u})
            v.insert(at, piece.substr(0, 300 + at % 700));
        pairs.push_back({"insertions", base, v, 6000});
    }
    {
        // Blocks moved: the file cut in eight pieces put back in another
        // order.
        std::string v;
        const size_t piece = base.size() / 8;
        for (int i : {3, 0, 7, 1, 2, 6, 5, 4})
            v += base.substr(static_cast<size_t>(i) * piece, piece);
        pairs.push_back({"moved_blocks", base, v, 2000});
    }
    {
        // A binary relinked: every address moved by the same amount, some
        // code inserted.
        const std::string old = code_like(300000, 3);
        std::string v = old;
        for (size_t at = 0; at + 4 <= v.size(); at += 23) {
            uint32_t word;
            std::memcpy(&word, v.data() + at, 4);
            if ((word & 0xfff00000u) == 0x00400000u) {
                word += 0x40;
                std::memcpy(v.data() + at, &word, 4);
            }
        }
        v.insert(100000, code_like(5000, 11));
        pairs.push_back({"binary_relocated", old, v, 20000});
    }
    pairs.push_back({"identical", base, base, 200});
    pairs.push_back({"empty_base", "", base.substr(0, 5000), 5200});
    pairs.push_back({"empty_result", base.substr(0, 5000), "", 200});
    pairs.push_back({"both_empty", "", "", 200});
    pairs.push_back({"unrelated", base.substr(0, 30000), random_bytes(30000, 99), 31000});
    pairs.push_back({"one_byte", "a", "b", 200});
    {
        // Long runs: a file of zeros with a few changes.
        std::string z(100000, '\0');
        std::string v = z;
        v[500] = 'x';
        v.append(1000, '\0');
        pairs.push_back({"zeros", z, v, 300});
    }
    return pairs;
}
