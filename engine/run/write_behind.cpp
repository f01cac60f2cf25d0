#include "engine/run/write_behind.h"

#include <algorithm>
#include <chrono>

#include "engine/run/trace.h"

deferred_work::~deferred_work() = default;

write_behind_object::~write_behind_object() = default;

write_behind::write_behind(unsigned threads, size_t window, size_t bytes)
    : _window(std::max<size_t>(window, 1)), _byte_window(bytes) {
    threads = std::max(threads, 1u);
    _threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        _threads.emplace_back([this] { work(); });
}

write_behind::~write_behind() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _stopping.store(true);
    }
    _wake.notify_all();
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
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _posted.push_back(std::move(work));
        _untaken.fetch_add(1);
        wake = _sleeping > 0;
    }
    if (wake)
        _wake.notify_one();
}

std::unique_ptr<deferred_work> write_behind::take_oldest() {
    if (_posted.empty())
        return nullptr;
    deferred_work* oldest = _posted.front().get();
    spin_until([oldest] { return oldest->_done.load(); });
    std::unique_lock<std::mutex> lock(_mutex);
    if (!oldest->_done.load()) {
        _waiting = true;
        _ran.wait(lock, [oldest] { return oldest->_done.load(); });
        _waiting = false;
    }
    std::unique_ptr<deferred_work> taken = std::move(_posted.front());
    _posted.pop_front();
    --_next;
    _bytes -= taken->_bytes;
    return taken;
}

void write_behind::work() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (!_stop && _next >= _posted.size()) {
            lock.unlock();
            spin_until([this] { return _untaken.load() != 0 || _stopping.load(); });
            lock.lock();
            ++_sleeping;
            _wake.wait(lock, [this] { return _stop || _next < _posted.size(); });
            --_sleeping;
        }
        if (_stop)
            return;
        deferred_work* piece = _posted[_next++].get();
        _untaken.fetch_sub(1);
        lock.unlock();
        env::failed_call failed;
        {
            failure_capture capture;
            piece->run();
            failed = capture.result();
        }
        lock.lock();
        piece->_failed = std::move(failed);
        piece->_done.store(true);
        if (_waiting)
            _ran.notify_one();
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
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 2)
        return 0;
    return std::min(cpus - 1, 4u);
}
