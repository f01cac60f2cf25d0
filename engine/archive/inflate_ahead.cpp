#include "engine/archive/inflate_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/archive/inflater.h"
#include "engine/archive/zip_format.h"

using namespace zip_format;

namespace {

// Bytes of the stream handed over by the reader, at their raw offset.
struct chunk {
    long long offset;
    std::shared_ptr<const std::vector<unsigned char>> bytes;
    long long end() const { return offset + static_cast<long long>(bytes->size()); }
};

// A copy of bytes handed over; null when there is no memory for it (the
// bytes are then not looked at ahead: the reader does without).
std::shared_ptr<const std::vector<unsigned char>> copy_of(const unsigned char* data, size_t n) {
    try {
        return std::make_shared<const std::vector<unsigned char>>(data, data + n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A read-only view of the chunks the thread took for one entry.
class window_view {
  public:
    window_view(std::vector<chunk> chunks, long long end) : _chunks(std::move(chunks)), _end(end) {}
    long long end() const { return _end; }
    // Copies `n` bytes at raw offset `at`; false when they are not all here.
    bool get(long long at, size_t n, unsigned char* out) const {
        if (at < 0 || at + static_cast<long long>(n) > _end)
            return false;
        for (const chunk& c : _chunks) {
            if (n == 0)
                return true;
            if (c.end() <= at || c.offset > at)
                continue;
            const size_t from = static_cast<size_t>(at - c.offset);
            const size_t take = std::min(n, c.bytes->size() - from);
            std::memcpy(out, c.bytes->data() + from, take);
            out += take;
            n -= take;
            at += static_cast<long long>(take);
        }
        return n == 0;
    }
    const std::vector<chunk>& chunks() const { return _chunks; }

  private:
    std::vector<chunk> _chunks;
    long long _end;
};

// What walking over one entry gave.
struct step {
    enum kind_t { need_more, stuck, skipped, inflated } kind = stuck;
    long long next = -1;  // the next header (skipped, inflated)
};

// Inflates the deflated data at `at` from the view into `out` (at most
// max_entry_size bytes); `compressed` is the exact length of the data.
step::kind_t inflate_from(inflater& decoder, const window_view& w, long long at,
                          std::vector<unsigned char>& out, uint64_t& compressed) {
    if (!decoder.reset())
        return step::stuck;
    size_t produced_total = 0;
    long long used_total = 0;
    long long pos = at;
    for (const chunk& c : w.chunks()) {
        if (c.end() <= pos)
            continue;
        if (c.offset > pos)
            return step::stuck;  // a gap: cannot happen, the chunks are contiguous
        const unsigned char* in = c.bytes->data() + (pos - c.offset);
        size_t in_size = static_cast<size_t>(c.end() - pos);
        while (in_size > 0) {
            if (out.size() == produced_total) {
                // More than the header said: room up to the bound.
                if (out.size() >= inflate_ahead::max_entry_size)
                    return step::stuck;
                out.resize(std::min(inflate_ahead::max_entry_size,
                                    std::max<size_t>(out.size() * 2, 65536)));
            }
            long used = 0;
            size_t produced = 0;
            const inflater::result rc = decoder.run(in, in_size, out.data() + produced_total,
                                                    out.size() - produced_total, used, produced);
            produced_total += produced;
            used_total += used;
            if (rc == inflater::corrupt)
                return step::stuck;
            if (rc == inflater::ended) {
                out.resize(produced_total);
                compressed = static_cast<uint64_t>(used_total);
                return step::inflated;
            }
            if (used < 0)
                return step::stuck;  // only an ended stream gives bytes back
            if (used == 0 && produced == 0)
                break;  // wants more input than this chunk has
            in += used;
            in_size -= static_cast<size_t>(used);
            pos += used;
        }
    }
    return step::need_more;
}

// Walks over the entry whose local header is at `at`.
step walk(inflater& decoder, const window_view& w, long long at, inflate_ahead::prepared& out) {
    step s;
    unsigned char h[local_header_size];
    if (!w.get(at, sizeof h, h))
        return {step::need_more, -1};
    if (get32(h) != local_signature)
        return s;
    const int flags = get16(h + 6);
    const int method = get16(h + 8);
    const uint32_t compressed32 = get32(h + 18);
    const uint32_t size32 = get32(h + 22);
    if ((flags & flag_encrypted) != 0 || compressed32 == 0xffffffffu || size32 == 0xffffffffu)
        return s;
    const bool descriptor = (flags & flag_descriptor) != 0;
    const long long data =
        at + static_cast<long long>(local_header_size) + get16(h + 26) + get16(h + 28);
    // The length of the descriptor at `end` of the data, 0 without one, -1
    // when its first bytes are not here yet.
    auto descriptor_at = [&](long long end) -> long long {
        if (!descriptor)
            return 0;
        unsigned char d[4];
        if (!w.get(end, sizeof d, d))
            return -1;
        const long long length = get32(d) == descriptor_signature ? 16 : 12;
        return end + length <= w.end() ? length : -1;
    };
    if (method == 0) {
        if (compressed32 != size32)
            return s;
        if (descriptor && size32 == 0) {
            // No size in the header: only an empty entry followed at once
            // by its descriptor is walked over.
            unsigned char d[descriptor_size];
            if (!w.get(data, sizeof d, d))
                return {step::need_more, -1};
            if (get32(d) != descriptor_signature || get32(d + 4) != 0 || get32(d + 8) != 0 ||
                get32(d + 12) != 0)
                return s;
            return {step::skipped, data + static_cast<long long>(descriptor_size)};
        }
        const long long end = data + size32;
        const long long length = descriptor_at(end);
        if (length < 0)
            return {step::need_more, -1};
        return {step::skipped, end + length};
    }
    if (method != 8 || size32 > inflate_ahead::max_entry_size)
        return s;
    if (data >= w.end())
        return {step::need_more, -1};
    out.data.clear();
    out.data.resize(std::min<size_t>(inflate_ahead::max_entry_size, size32 + 1));
    uint64_t compressed = 0;
    const step::kind_t k = inflate_from(decoder, w, data, out.data, compressed);
    if (k != step::inflated)
        return {k, -1};
    const long long end = data + static_cast<long long>(compressed);
    const long long length = descriptor_at(end);
    if (length < 0)
        return {step::need_more, -1};
    out.header_offset = at;
    out.data_offset = data;
    out.compressed = compressed;
    return {step::inflated, end + length};
}

}  // namespace

struct inflate_ahead::state {
    std::mutex mutex;
    std::condition_variable work;  // the thread waits here
    std::condition_variable done;  // the reader waits here
    std::thread thread;
    bool started = false;
    bool stop = false;

    std::deque<chunk> chunks;
    long long window_end = -1;  // past the last chunk
    size_t window_bytes = 0;
    long long next_header = -1;  // where the thread goes on (-1: nowhere)
    bool stuck = false;          // it cannot walk over next_header
    long long starved_at = -1;   // it needs bytes past this offset
    unsigned long generation = 0;
    long long working_on = -1;
    std::deque<prepared> results;
    size_t pending = 0;
    bool idle = false;  // the thread waits for work
    bool dead = false;  // the thread could not start its work

    // Whether a change the reader made gives the waiting thread work: only
    // then is it woken (a wake-up costs system calls on both sides).
    bool wake_needed() const { return idle && (stop || ready_to_walk()); }

    bool ready_to_walk() const {
        return !dead && next_header >= 0 && !stuck && pending < max_pending &&
               window_end > next_header && (starved_at < 0 || window_end > starved_at);
    }

    void trim() {
        while (!chunks.empty() && chunks.front().end() <= next_header) {
            window_bytes -= chunks.front().bytes->size();
            chunks.pop_front();
        }
    }

    void drop_results_before(long long offset) {
        while (!results.empty() && results.front().header_offset < offset) {
            pending -= results.front().data.size();
            results.pop_front();
        }
    }

    void clear() {
        chunks.clear();
        window_end = -1;
        window_bytes = 0;
        next_header = -1;
        stuck = false;
        starved_at = -1;
        ++generation;
        results.clear();
        pending = 0;
    }

    void run() {
        std::unique_ptr<inflater> decoder;  // one for every entry: it is large
        std::unique_lock<std::mutex> lock(mutex);
        try {
            decoder = std::make_unique<inflater>();
        } catch (const std::bad_alloc&) {
            dead = true;  // the reader inflates everything itself
            done.notify_all();
            return;
        }
        for (;;) {
            idle = true;
            work.wait(lock, [&] { return stop || ready_to_walk(); });
            idle = false;
            if (stop)
                return;
            try {
                walk_next(lock, *decoder);
            } catch (const std::bad_alloc&) {
                if (!lock.owns_lock())
                    lock.lock();
                working_on = -1;
                stuck = true;  // no memory: the reader inflates what follows itself
            }
            done.notify_all();
        }
    }

    // Walks over the entry at next_header (called and left with `lock` held).
    void walk_next(std::unique_lock<std::mutex>& lock, inflater& decoder) {
        const unsigned long walked_generation = generation;
        const long long at = next_header;
        const window_view view(std::vector<chunk>(chunks.begin(), chunks.end()), window_end);
        working_on = at;
        lock.unlock();
        prepared out;
        const step s = walk(decoder, view, at, out);
        lock.lock();
        working_on = -1;
        if (walked_generation != generation || next_header != at)
            return;  // the reader moved on meanwhile
        switch (s.kind) {
            case step::need_more:
                starved_at = view.end();
                break;
            case step::stuck:
                stuck = true;
                break;
            case step::inflated:
                if (out.compressed <= max_compressed) {
                    results.push_back(std::move(out));
                    pending += results.back().data.size();
                }
                [[fallthrough]];
            case step::skipped:
                next_header = s.next;
                starved_at = -1;
                trim();
                break;
        }
    }
};

inflate_ahead::inflate_ahead() : _s(std::make_unique<state>()) {
    try {
        _s->thread = std::thread([s = _s.get()] { s->run(); });
        _s->started = true;
    } catch (const std::system_error&) {
        _s->started = false;  // no thread: the reader inflates everything itself
    }
}

inflate_ahead::~inflate_ahead() {
    if (!_s->started)
        return;
    {
        std::lock_guard<std::mutex> lock(_s->mutex);
        _s->stop = true;
    }
    _s->work.notify_all();
    _s->thread.join();
}

bool inflate_ahead::usable() const {
    return _s->started;
}

void inflate_ahead::at_header(long long offset, const unsigned char* data, size_t n) {
    state& s = *_s;
    if (!s.started)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.next_header >= 0 && offset <= s.next_header)
            return;  // the thread is there or further on
        s.drop_results_before(offset);
        if (s.next_header >= 0 && offset > s.next_header && offset < s.window_end) {
            // The reader went past the thread: it goes on from here.
            s.next_header = offset;
            s.stuck = false;
            s.starved_at = -1;
            ++s.generation;
            s.trim();
        } else {
            s.clear();
            std::shared_ptr<const std::vector<unsigned char>> bytes = copy_of(data, n);
            if (!bytes)
                return;
            s.chunks.push_back({offset, std::move(bytes)});
            s.window_end = offset + static_cast<long long>(n);
            s.window_bytes = n;
            s.next_header = offset;
        }
        wake = s.wake_needed();
    }
    if (wake)
        s.work.notify_one();
}

void inflate_ahead::offer(long long offset, const unsigned char* data, size_t n) {
    state& s = *_s;
    if (!s.started || n == 0)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.next_header < 0 || offset != s.window_end || s.window_bytes + n > max_window)
            return;
        std::shared_ptr<const std::vector<unsigned char>> bytes = copy_of(data, n);
        if (!bytes)
            return;
        s.chunks.push_back({offset, std::move(bytes)});
        s.window_end += static_cast<long long>(n);
        s.window_bytes += n;
        wake = s.wake_needed();
    }
    if (wake)
        s.work.notify_one();
}

bool inflate_ahead::wants_bytes() const {
    state& s = *_s;
    if (!s.started)
        return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.dead && s.next_header >= 0 && !s.stuck && s.window_bytes < max_window;
}

void inflate_ahead::reset() {
    state& s = *_s;
    if (!s.started)
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clear();
}

bool inflate_ahead::take(long long header_offset, prepared& out) {
    state& s = *_s;
    if (!s.started)
        return false;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.drop_results_before(header_offset);
        if (!s.results.empty() && s.results.front().header_offset == header_offset) {
            out = std::move(s.results.front());
            s.results.pop_front();
            s.pending -= out.data.size();
            const bool wake = s.wake_needed();
            lock.unlock();
            if (wake)
                s.work.notify_one();
            return true;
        }
        // The thread walks in order: wait while it is on its way to the
        // entry with the bytes it needs, never while it waits for more.
        const bool on_its_way =
            (s.working_on >= 0 && s.working_on <= header_offset) ||
            (s.next_header >= 0 && s.next_header <= header_offset && s.ready_to_walk());
        if (!on_its_way)
            return false;
        s.done.wait(lock);
    }
}
