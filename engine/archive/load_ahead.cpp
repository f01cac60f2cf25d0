#include "engine/archive/load_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
        // A regular file that gives exactly the size its status said in
        // fewer bytes than asked for is at its end: no read to find that.
        // (A file that says it is empty, as those of /proc do, is read
        // until a read gives nothing.)
        const auto said = static_cast<long long>(out.status.st_size);
        long long got = 0;
        for (;;) {
            const ssize_t n = e->read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            crc = crc32_update(crc, buffer.data(), static_cast<size_t>(n));
            got += n;
            if (said > 0 && got == said && static_cast<size_t>(n) < buffer.size())
                break;
        }
        out.read_status_taken =
            e->fstat(fd, &out.read_status) == 0 && S_ISREG(out.read_status.st_mode);
        e->close(fd);
    }
    out.crc = crc;
}

}  // namespace

struct load_ahead::state {
    enum step : int { queued, running, done };
    struct slot {
        slot(const std::string& p, bool d) : path(p), descend(d) {}
        std::string path;
        bool descend;  // a directory's entries are planned too
        facts f;       // written by whoever claimed the slot, before `at` is done
        std::atomic<int> at{queued};
    };

    env* e = nullptr;
    std::mutex mutex;
    std::condition_variable work;   // batches queued, or stop
    std::condition_variable ready;  // the slot the walk waits for is done
    // Grown under the lock; an element stays where it is, so a worker or
    // the walk keeps a slot's address without the lock.
    std::deque<slot> slots;
    // The slots not yet taken, by path (under the lock), and the regular
    // files taken (the walk's own).
    std::unordered_map<std::string, size_t> index;
    std::unordered_map<std::string, identity> taken;
    // The listings the workers made of directories, until taken (under
    // the lock).
    std::unordered_map<std::string, std::vector<listed_entry>> listings;
    // The slots still to look at, by plan() call: [first, end) each.  The
    // walk goes depth first, so the newest batch (the directory it has just
    // entered) is the one it needs first, then the rest of the one before.
    std::vector<std::pair<size_t, size_t>> batches;
    std::atomic<size_t> awaited{SIZE_MAX};
    // Set by the walk when it had to wait for the slot a worker was at: the
    // workers then leave the next `skip` slots of the batch they are in to
    // the walk, and go on beyond them.  A walk that keeps up with the
    // workers would otherwise wait at every path (the worker one slot
    // ahead of it), paying a hand-over per path; with the gap, it looks at
    // a few paths itself while the workers get ahead again.
    std::atomic<bool> caught{false};
    static constexpr size_t skip = 16;
    // index.size(), for the workers to look at without the lock, and the
    // most paths planned ahead of the walk by the workers.
    std::atomic<size_t> index_size{0};
    static constexpr size_t max_waiting = size_t{1} << 16;
    std::vector<unsigned char> walk_buffer;  // take()'s own looks
    int idle = 0;
    bool stop = false;
    std::vector<std::thread> workers;

    // Queues the paths not planned yet as a batch (lock held).
    void queue(const std::vector<std::string>& paths, bool descend) {
        const size_t first = slots.size();
        // try_emplace: a path planned already (the workers plan what the
        // walk plans after them) costs a look-up, not a node.
        for (const std::string& p : paths) {
            if (index.try_emplace(p, slots.size()).second)
                slots.emplace_back(p, descend);
        }
        if (slots.size() == first)
            return;
        batches.emplace_back(first, slots.size());
        if (idle > 0)
            work.notify_one();
    }

    // The entries of the directory `path` as readdir gives them ("." and
    // ".." left out), into `out`.  False when it cannot be listed whole.
    bool list(const std::string& path, std::vector<listed_entry>& out) {
        DIR* dir = e->opendir(path.c_str());
        if (dir == nullptr)
            return false;
        bool whole = true;
        for (;;) {
            errno = 0;
            struct dirent* d = e->readdir(dir);
            if (d == nullptr) {
                whole = errno == 0;
                break;
            }
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                out.push_back({d->d_name, d->d_type, d->d_ino});
        }
        e->closedir(dir);
        return whole;
    }

    // The paths of the entries of `path` ("path/name"), in name order.
    static std::vector<std::string> paths_of(const std::string& path,
                                             const std::vector<listed_entry>& entries) {
        std::vector<std::string> out;
        out.reserve(entries.size());
        for (const listed_entry& d : entries)
            out.push_back(path + "/" + d.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Looks at `s` unless someone else claimed it.  True when it did.  A
    // worker (`entries` given) lists a directory whose entries are planned
    // too before it says the slot is done, so that the walk, once it has
    // the directory's facts, finds its listing (take_listing) instead of
    // listing it again; the paths to plan go to `entries`.
    bool claim_and_look(slot& s, std::vector<unsigned char>& buffer,
                        std::vector<std::string>* entries) {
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
        // A directory's entries are planned before the walk gets there
        // (the walk's own plan then finds them), while not too many wait to
        // be taken.
        if (entries != nullptr && s.descend && s.f.status_error == 0 &&
            S_ISDIR(s.f.status.st_mode) && index_size.load() < max_waiting) {
            try {
                std::vector<listed_entry> listed;
                const bool whole = list(s.path, listed);
                *entries = paths_of(s.path, listed);
                if (whole) {
                    std::lock_guard<std::mutex> lock(mutex);
                    listings[s.path] = std::move(listed);
                }
            } catch (const std::exception&) {
                // Out of memory: the walk lists and plans the directory.
                entries->clear();
            }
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
                if (caught.exchange(false))
                    top.first += std::min(skip, top.second - top.first - 1);
                i = top.first++;
                if (top.first == top.second)
                    batches.pop_back();
                // Each worker that finds more to do wakes the next, so the
                // walk does not pay for waking them all.
                if (!batches.empty() && idle > 0)
                    work.notify_one();
                s = &slots[i];
            }
            std::vector<std::string> entries;
            if (!claim_and_look(*s, buffer, &entries))
                continue;
            if (awaited.load() == i) {
                std::lock_guard<std::mutex> lock(mutex);
                ready.notify_one();
            }
            if (!entries.empty()) {
                try {
                    std::lock_guard<std::mutex> lock(mutex);
                    queue(entries, true);
                    index_size.store(index.size());
                } catch (const std::exception&) {
                    // Out of memory: the walk plans the directory itself.
                }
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

void load_ahead::plan(const std::vector<std::string>& paths, bool descend) {
    state& s = *_s;
    if (s.workers.empty() || paths.empty())
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue(paths, descend);
    s.index_size.store(s.index.size());
}

bool load_ahead::take(const std::string& path, facts& out) {
    state& s = *_s;
    state::slot* found = nullptr;
    size_t i = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto at = s.index.find(path);
        if (at == s.index.end())
            return false;
        i = at->second;
        s.index.erase(at);
        s.index_size.store(s.index.size());
        found = &s.slots[i];
    }
    state::slot& slot = *found;
    // No worker has reached it yet: looking here is quicker than waiting.
    if (!s.claim_and_look(slot, s.walk_buffer, nullptr) && slot.at.load() != state::done) {
        // A worker is at it: most files take it a few microseconds, less
        // than sleeping and being woken would.
        s.caught.store(true);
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
        s.taken[path] = {out.status.st_dev, out.status.st_ino, out.status.st_nlink, false, 0};
    return true;
}

bool load_ahead::take_listing(const std::string& path, std::vector<listed_entry>& out) {
    std::lock_guard<std::mutex> lock(_s->mutex);
    const auto at = _s->listings.find(path);
    if (at == _s->listings.end())
        return false;
    out = std::move(at->second);
    _s->listings.erase(at);
    return true;
}

void load_ahead::keep_crc(const std::string& path, uint32_t crc) {
    const auto at = _s->taken.find(path);
    if (at == _s->taken.end())
        return;
    at->second.crc_kept = true;
    at->second.crc = crc;
}

bool load_ahead::taken_identity(const std::string& path, identity& out) const {
    const auto at = _s->taken.find(path);
    if (at == _s->taken.end())
        return false;
    out = at->second;
    return true;
}

load_ahead::taken_count load_ahead::taken_files() const {
    taken_count out;
    out.files = _s->taken.size();
    for (const auto& [path, id] : _s->taken)
        out.several_names += id.links > 1 ? 1 : 0;
    return out;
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
