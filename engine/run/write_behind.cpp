#include "engine/run/write_behind.h"

#include <algorithm>
#include <chrono>

#include "engine/archive/read_ahead.h"
#include "engine/run/trace.h"

deferred_work::~deferred_work() = default;

write_behind_object::~write_behind_object() = default;

write_behind::write_behind(unsigned threads, size_t window, size_t bytes)
    : _window(std::max<size_t>(window, 1)), _byte_window(bytes), _ring(_window) {
    threads = std::max(threads, 1u);
    _threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        _threads.emplace_back([this] { work(); });
}

write_behind::~write_behind() {
    // A worker that wakes to the raised count finds the stop first.
    _stop.store(true);
    _posted.fetch_add(1);
    _posted.notify_all();
    for (std::thread& t : _threads)
        t.join();
}

namespace {

// How long a thread looks again before it sleeps: about what a few files
// take.  The clock is read every so many looks.
constexpr auto spin_time = std::chrono::microseconds(100);
constexpr int looks_per_clock = 64;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Looks at `ready` until it is true or the spin time is over.
template <typename Ready>
bool spin_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + spin_time;
    for (;;) {
        for (int i = 0; i < looks_per_clock; ++i) {
            if (ready())
                return true;
            spin_pause();
        }
        if (std::chrono::steady_clock::now() >= end)
            return ready();
    }
}

}  // namespace

void write_behind::post(std::unique_ptr<deferred_work> work, size_t bytes) {
    _bytes += bytes;
    work->_bytes = bytes;
    const size_t at = _posted.load();
    _ring[at % _window] = std::move(work);
    _posted.store(at + 1);
    if (_sleeping.load() > 0)
        _posted.notify_one();
}

std::unique_ptr<deferred_work> write_behind::take_oldest() {
    if (_oldest == _posted.load())
        return nullptr;
    std::unique_ptr<deferred_work>& slot = _ring[_oldest % _window];
    std::atomic<bool>& done = slot->_done;
    // Rather than wait for the workers, this thread runs the pieces none
    // of them took yet (the oldest first, when it is one of them).
    while (!done.load() && run_unclaimed()) {
    }
    if (!done.load() && !spin_until([&done] { return done.load(); })) {
        _waiting.store(true);
        for (;;) {
            const unsigned signal = _ran.load();
            if (done.load())
                break;
            _ran.wait(signal);
        }
        _waiting.store(false);
    }
    std::unique_ptr<deferred_work> taken = std::move(slot);
    ++_oldest;
    _bytes -= taken->_bytes;
    return taken;
}

bool write_behind::oldest_done() const {
    return _oldest != _posted.load() && _ring[_oldest % _window]->_done.load();
}

bool write_behind::run_unclaimed() {
    size_t claimed = _claimed.load();
    do {
        if (claimed >= _posted.load())
            return false;
    } while (!_claimed.compare_exchange_weak(claimed, claimed + 1));
    run(claimed);
    return true;
}

void write_behind::run(size_t number) {
    deferred_work* piece = _ring[number % _window].get();
    {
        failure_capture capture;
        piece->run();
        piece->_failed = capture.result();
        piece->_refused = std::move(capture.refused());
    }
    // The piece may be taken back and gone as soon as it is done.
    piece->_done.store(true);
    if (_waiting.load()) {
        _ran.fetch_add(1);
        _ran.notify_one();
    }
}

void write_behind::work() {
    for (;;) {
        // A piece no worker took yet, once there is one.
        size_t claimed = _claimed.load();
        if (claimed >= _posted.load() &&
            !spin_until([this] { return _claimed.load() < _posted.load() || _stop.load(); })) {
            _sleeping.fetch_add(1);
            const size_t posted = _posted.load();
            if (_claimed.load() >= posted && !_stop.load())
                _posted.wait(posted);
            _sleeping.fetch_sub(1);
        }
        if (_stop.load())
            return;
        claimed = _claimed.load();
        if (claimed >= _posted.load() || !_claimed.compare_exchange_weak(claimed, claimed + 1))
            continue;
        if (_stop.load())
            return;
        run(claimed);
    }
}

namespace {

// Buffers kept for later pieces: a window's worth of small files, a few
// large ones.
constexpr size_t spare_bytes_kept = 8 << 20;
constexpr size_t smallest_buffer = 64 << 10;

}  // namespace

std::unique_ptr<unsigned char[]> write_behind::take_buffer(size_t size, size_t& capacity) {
    for (size_t i = 0; i < _spares.size(); ++i) {
        if (_spares[i].capacity >= size) {
            spare taken = std::move(_spares[i]);
            _spares.erase(_spares.begin() + static_cast<std::ptrdiff_t>(i));
            _spare_bytes -= taken.capacity;
            capacity = taken.capacity;
            return std::move(taken.data);
        }
    }
    capacity = std::max(size, smallest_buffer);
    return std::make_unique_for_overwrite<unsigned char[]>(capacity);
}

void write_behind::give_back(std::unique_ptr<unsigned char[]> buffer, size_t capacity) {
    if (!buffer || _spare_bytes + capacity > spare_bytes_kept)
        return;
    _spare_bytes += capacity;
    _spares.push_back({std::move(buffer), capacity});
}

unsigned write_behind::threads_for_run() {
    if (trace::level() != 0)
        return 0;
    const unsigned cpus = static_cast<unsigned>(usable_processors());
    if (cpus < 2)
        return 0;
    return std::min(cpus - 1, 3u);
}
