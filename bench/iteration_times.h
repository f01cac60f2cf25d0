// Best and mean wall time of the iterations of one measured case, for the
// ratio summaries the benchmarks print after their runs.
#pragma once

#include <limits>

struct iteration_times {
    double best = std::numeric_limits<double>::infinity();
    double total = 0;
    long runs = 0;
    void add(double seconds) {
        if (seconds < best)
            best = seconds;
        total += seconds;
        ++runs;
    }
    double mean() const { return runs > 0 ? total / static_cast<double>(runs) : 0; }
    bool measured() const { return runs > 0; }
};
