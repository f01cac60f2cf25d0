// inflate_ahead: inflates the small deflated entries that follow the one an
// archive reader is at, on a thread of its own, while the reader's caller
// writes what it delivered.
//
// The thread works only on bytes the reader has read already and handed
// over (offer, at_header): it never reads the stream and makes no system
// call, so the reader's calls on its source stay what they were, in the same
// order.  It walks the local headers from the reader's position, skips
// stored entries whose sizes are known, and inflates each deflated entry
// whose data and data descriptor lie wholly in those bytes, up to
// max_entry_size bytes of output and max_compressed bytes of input.  What it
// cannot walk over (a header of another form, a stored entry of unknown
// size, a larger entry, corrupt data, the central directory) stops it until
// the reader reaches a header beyond that point.
//
// The reader takes a prepared entry (take) when it reaches its header and
// delivers it instead of inflating; it still checks the entry's CRC-32 and
// sizes against its descriptor itself, and an entry the thread did not
// prepare is inflated by the reader as before.  The prepared output held at
// once is bounded (max_pending bytes): the thread waits while the reader
// catches up.  The bytes handed over are bounded too (max_window): past
// that, wants_bytes() says that more are of no use until the next header.
//
// Thread use: one reader thread calls the members; the helper thread is
// started by the constructor and stopped by the destructor.  When no thread
// can be started, usable() is false and every member does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class inflate_ahead {
  public:
    static constexpr size_t max_entry_size = 1 << 20;
    static constexpr size_t max_compressed = 1 << 16;
    static constexpr size_t max_pending = 8 << 20;
    static constexpr size_t max_window = 4 << 20;

    inflate_ahead();
    ~inflate_ahead();
    inflate_ahead(const inflate_ahead&) = delete;
    inflate_ahead& operator=(const inflate_ahead&) = delete;

    bool usable() const;

    // The reader is at a local header at raw offset `offset` and holds the
    // `n` bytes from there at `data`.  The thread goes on from there (or
    // from where it is, when it is further on and has these bytes).
    void at_header(long long offset, const unsigned char* data, size_t n);
    // `n` bytes the reader has just read, at raw offset `offset`: used when
    // they continue the bytes handed over before.
    void offer(long long offset, const unsigned char* data, size_t n);
    // Whether the thread can use the bytes the reader reads next.
    bool wants_bytes() const;
    // Forgets everything: the reader's stream no longer continues the
    // bytes handed over.
    void reset();

    struct prepared {
        long long header_offset = -1;
        long long data_offset = -1;
        uint64_t compressed = 0;  // bytes of deflated data, descriptor not counted
        std::vector<unsigned char> data;
    };
    // The entry whose header is at `header_offset`, inflated: true when the
    // thread has it.  Waits while the thread is on its way to it with the
    // bytes it needs; false at once when it cannot get there.  Entries
    // before it are dropped.
    bool take(long long header_offset, prepared& out);

  private:
    struct state;
    std::unique_ptr<state> _s;
};
