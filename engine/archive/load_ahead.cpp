#include "engine/archive/load_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/archive/crc.h"
#include "engine/files/env.h"

namespace {

load_ahead* in_effect = nullptr;

constexpr size_t read_size = size_t{1} << 17;

// Looks at `path`: its status, and the CRC-32 of a regular file's content.
void look_at(env* e, const std::string& path, std::vector<unsigned char>& buffer,
             load_ahead::facts& out) {
    if (e->lstat(path.c_str(), &out.status) != 0) {
        out.status_error = errno != 0 ? errno : EIO;
        return;
    }
    if (!S_ISREG(out.status.st_mode))
        return;
    out.crc_taken = true;
    uint32_t crc = crc32_initial;
    const int fd = e->open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd >= 0) {
        if (buffer.size() < read_size)
            buffer.resize(read_size);
        for (;;) {
            const ssize_t n = e->read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            crc = crc32_update(crc, buffer.data(), static_cast<size_t>(n));
        }
        e->close(fd);
    }
    out.crc = crc;
}

}  // namespace

struct load_ahead::state {
    enum step : int { queued, running, done };
    struct slot {
        explicit slot(const std::string& p) : path(p) {}
        std::string path;
        facts f;  // written by whoever claimed the slot, before `at` is done
        std::atomic<int> at{queued};
    };

    env* e = nullptr;
    std::mutex mutex;
    std::condition_variable work;   // batches queued, or stop
    std::condition_variable ready;  // the slot the walk waits for is done
    // Grown by the walk only (plan), under the lock; an element stays where
    // it is, so a worker keeps its slot's address without the lock.
    std::deque<slot> slots;
    // The walk's own: the slots not yet taken, by path, and the regular
    // files taken.
    std::unordered_map<std::string, size_t> index;
    std::unordered_map<std::string, identity> taken;
    // The slots still to look at, by plan() call: [first, end) each.  The
    // walk goes depth first, so the newest batch (the directory it has just
    // entered) is the one it needs first, then the rest of the one before.
    std::vector<std::pair<size_t, size_t>> batches;
    std::atomic<size_t> awaited{SIZE_MAX};
    std::vector<unsigned char> walk_buffer;  // take()'s own looks
    int idle = 0;
    bool stop = false;
    std::vector<std::thread> workers;

    // Looks at `s` unless someone else claimed it.  True when it did.
    bool claim_and_look(slot& s, std::vector<unsigned char>& buffer) {
        int expected = queued;
        if (!s.at.compare_exchange_strong(expected, running))
            return false;
        try {
            look_at(e, s.path, buffer, s.f);
        } catch (const std::exception&) {
            // Out of memory for the buffer: the walk looks itself.
            s.f = facts{};
            s.f.status_error = ENOMEM;
        }
        s.at.store(done);
        return true;
    }

    void run() {
        std::vector<unsigned char> buffer;
        for (;;) {
            slot* s = nullptr;
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++idle;
                work.wait(lock, [this] { return stop || !batches.empty(); });
                --idle;
                if (stop)
                    return;
                std::pair<size_t, size_t>& top = batches.back();
                i = top.first++;
                if (top.first == top.second)
                    batches.pop_back();
                // Each worker that finds more to do wakes the next, so the
                // walk does not pay for waking them all.
                if (!batches.empty() && idle > 0)
                    work.notify_one();
                s = &slots[i];
            }
            if (claim_and_look(*s, buffer) && awaited.load() == i) {
                std::lock_guard<std::mutex> lock(mutex);
                ready.notify_one();
            }
        }
    }
};

load_ahead::load_ahead(env* e, int threads) : _s(std::make_unique<state>()) {
    _s->e = e;
    state& s = *_s;
    try {
        for (int t = 0; t < (threads > 0 ? threads : 1); ++t)
            s.workers.emplace_back([&s] { s.run(); });
    } catch (const std::exception&) {
        // Fewer workers than asked for; with none, take() finds nothing.
    }
}

load_ahead::~load_ahead() {
    {
        std::lock_guard<std::mutex> lock(_s->mutex);
        _s->stop = true;
    }
    _s->work.notify_all();
    for (std::thread& t : _s->workers)
        t.join();
}

void load_ahead::plan(const std::vector<std::string>& paths) {
    state& s = *_s;
    if (s.workers.empty() || paths.empty())
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    const size_t first = s.slots.size();
    for (const std::string& p : paths) {
        if (s.index.emplace(p, s.slots.size()).second)
            s.slots.emplace_back(p);
    }
    if (s.slots.size() == first)
        return;
    s.batches.emplace_back(first, s.slots.size());
    if (s.idle > 0)
        s.work.notify_one();
}

bool load_ahead::take(const std::string& path, facts& out) {
    state& s = *_s;
    const auto at = s.index.find(path);
    if (at == s.index.end())
        return false;
    const size_t i = at->second;
    s.index.erase(at);
    state::slot& slot = s.slots[i];
    // No worker has reached it yet: looking here is quicker than waiting.
    if (!s.claim_and_look(slot, s.walk_buffer) && slot.at.load() != state::done) {
        // A worker is at it: most files take it a few microseconds, less
        // than sleeping and being woken would.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (slot.at.load() != state::done && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (slot.at.load() != state::done) {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.awaited.store(i);
            s.ready.wait(lock, [&slot] { return slot.at.load() == state::done; });
            s.awaited.store(SIZE_MAX);
        }
    }
    out = slot.f;
    if (out.status_error == 0 && S_ISREG(out.status.st_mode))
        s.taken[path] = {out.status.st_dev, out.status.st_ino, out.status.st_nlink};
    std::string().swap(slot.path);
    return true;
}

bool load_ahead::taken_identity(const std::string& path, identity& out) const {
    const auto at = _s->taken.find(path);
    if (at == _s->taken.end())
        return false;
    out = at->second;
    return true;
}

load_ahead* load_ahead::current() {
    return in_effect;
}

load_ahead::scope::scope(load_ahead* ahead) : _previous(in_effect) {
    in_effect = ahead;
}

load_ahead::scope::~scope() {
    in_effect = _previous;
}
