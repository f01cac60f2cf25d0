// compressor: a raw deflate stream (no zlib or gzip wrapper) with fixed
// settings.
//
// compressor(-1, 0) is the package writer's setting: the package level
// (package_level), the default strategy, a 32 KB window and memory level 8.  zlib is
// deterministic, so the same input fed with the same flush points gives the
// same bytes; the restart arithmetic of interrupted transfers relies on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class compressor {
  public:
    // The level -1 stands for: 7, one above zlib's default.  Packages are
    // written in 4096-byte pieces, each ending with a flush point that costs
    // some compression; level 7 wins about as much back (0.4 % on C
    // sources) at the speed of zlib's default.
    static constexpr int package_level = 7;

    // `level` -1 (the package level) or 0..9; `strategy` a zlib strategy
    // (0 default).
    compressor(int level, int strategy);
    ~compressor();
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    // False when zlib could not be set up or a call failed.
    bool ok() const;
    int get_level() const { return _level; }
    int get_strategy() const { return _strategy; }

    // Flush modes of compress().
    enum mode { no_flush = 0, sync_flush = 2, finish = 4 };

    // Compresses `size` bytes of `data` with `mode` and appends the output to
    // `out`.  With finish the stream ends; later calls fail.  1 or 0.
    int compress(const unsigned char* data, size_t size, mode m, std::vector<unsigned char>& out);
    // Starts a new stream with the same settings.  1 or 0.
    int reset();
    // Primes a stream that was just started (or reset) with the `size`
    // bytes that precede its input (their last 32 KB count): matches may
    // reach back into them.  A stream that continues a stream at a flush
    // point, primed with what came before that point, writes exactly the
    // bytes the one stream writes after it.  1 or 0.
    int set_dictionary(const unsigned char* data, size_t size);
    bool is_finished() const { return _finished; }
    // Totals since construction or reset().
    uint64_t total_in() const;
    uint64_t total_out() const;

  private:
    struct state;
    std::unique_ptr<state> _s;
    int _level;
    int _strategy;
    bool _finished = false;
};
