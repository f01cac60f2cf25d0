#include "engine/run/write_behind.h"

#include <algorithm>

#include "engine/run/trace.h"

deferred_work::~deferred_work() = default;

write_behind_object::~write_behind_object() = default;

write_behind::write_behind(unsigned threads, size_t window) : _window(std::max<size_t>(window, 1)) {
    threads = std::max(threads, 1u);
    _threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        _threads.emplace_back([this] { work(); });
}

write_behind::~write_behind() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread& t : _threads)
        t.join();
}

namespace {

// How often a thread looks again before it sleeps: some tens of
// microseconds, about what one file takes.
constexpr int spins = 4000;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void write_behind::post(std::unique_ptr<deferred_work> work) {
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
    for (int i = 0; i < spins && !oldest->_done.load(); ++i)
        spin_pause();
    std::unique_lock<std::mutex> lock(_mutex);
    if (!oldest->_done.load()) {
        _waiting = true;
        _ran.wait(lock, [oldest] { return oldest->_done.load(); });
        _waiting = false;
    }
    std::unique_ptr<deferred_work> taken = std::move(_posted.front());
    _posted.pop_front();
    --_next;
    return taken;
}

void write_behind::work() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (!_stop && _next >= _posted.size()) {
            lock.unlock();
            for (int i = 0; i < spins && _untaken.load() == 0; ++i)
                spin_pause();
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

unsigned write_behind::threads_for_run() {
    if (trace::level() != 0)
        return 0;
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 2)
        return 0;
    return std::min(cpus - 1, 4u);
}
