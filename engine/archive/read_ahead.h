// read_ahead: reads, checks and compresses the files an archive writer is
// about to add, on worker threads, while the writer writes the entries one
// after the other in its own order.
//
// The files come as a plan, in the order the writer will ask for them.
// Each file is cut into blocks of block_size bytes (a multiple of the
// compressing channel's 4096-byte piece); a worker reads one block, takes
// its CRC-32 and, for a deflated entry, compresses it with the settings of
// compressor(-1, 0) in the pieces of compressing_channel.  A block after
// the first is primed with the 32 KB before it (compressor::set_dictionary)
// and the last one ends the stream, so the blocks of a file, put end to
// end, are byte for byte the stream one compressing_channel writes for the
// whole file.  The CRC-32 of the blocks joins to the file's.
// A block the writer waits for that no worker has taken yet is made on the
// writer's thread instead, the same way: the blocks do not depend on who
// made them.
//
// Memory stays bounded: blocks are read only while the blocks taken but not
// yet released by the writer hold at most max_bytes of input (at least one
// block is always in flight), and at most max_blocks of them.
//
// A file that cannot be opened, is no regular file or has another size
// than the plan says is marked unusable: the writer then adds it itself,
// as it would without read-ahead, and meets the same failure.  A block that
// cannot be read whole (the file shrank) carries CHANNEL_READ_ERROR.
//
// Every system call goes through the environment given at construction,
// from the worker threads (the seam's implementations are thread-safe).
// The destructor stops the workers and waits for them.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class env;

// Makes the elements a vector grows by without setting them: a buffer that
// is read into at once need not be zeroed first.
template <typename T>
struct uninitialized_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninitialized_allocator<U>;
    };
    uninitialized_allocator() = default;
    template <typename U>
    uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using byte_buffer = std::vector<unsigned char, uninitialized_allocator<unsigned char>>;

struct planned_file {
    std::string path;  // as the writer's add() will name it
    bool compress;     // deflated (method 8) or stored
    long long size;    // the size the file is expected to have
};

// The processors this process may run on (its affinity mask), at least 1.
int usable_processors();

class read_ahead {
  public:
    static constexpr size_t default_block_size = size_t{1} << 20;

    read_ahead(env* e, std::vector<planned_file> plan, int threads,
               size_t block_size = default_block_size, size_t max_bytes = size_t{64} << 20,
               size_t max_blocks = 4096);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // What the first block found of a file.
    struct facts {
        bool usable = false;
        mode_t mode = 0;
        time_t mtime = 0;
    };
    // One block, final once block() returns it.
    struct block {
        byte_buffer bytes;  // the entry's bytes: stored or deflated
        uint32_t crc = 0;   // CRC-32 of the block's input
        size_t length = 0;  // input bytes
        int error = 0;      // CHANNEL_READ_ERROR when it could not be read
    };

    // The plan's index of the next file if it is `path` with `compress`,
    // else -1.  Files of the plan before a later match are given up (their
    // blocks released), so that a writer that skipped a file does not stall
    // the window; a path the plan does not hold gives -1 and changes nothing.
    long next(const std::string& path, bool compress);
    // Waits for the first block of file `i` (from next()).
    facts wait_facts(long i);
    size_t block_count(long i) const;
    long long size_of(long i) const;
    // Waits for block `k` of file `i`; valid until release_block(i, k).
    const block& wait_block(long i, size_t k);
    void release_block(long i, size_t k);
    // The writer is done with file `i` (its remaining blocks are released).
    void release_file(long i);

  private:
    struct state;
    std::unique_ptr<state> _s;
};
