/*
 * Counts the open scopes of the whole process and keeps one list of end hooks, both behind one
 * mutex. The destructor that brings the count to zero takes the list and runs it after unlocking.
 */
#include "engine/run/phase_scope.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct scopes {
    std::mutex mutex;
    int open = 0;
    std::vector<std::pair<const void*, std::function<void()>>> hooks;
};

scopes& state() {
    static scopes s;
    return s;
}

}  // namespace

phase_scope::phase_scope() {
    scopes& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.open;
}

phase_scope::~phase_scope() {
    scopes& s = state();
    std::vector<std::pair<const void*, std::function<void()>>> due;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // With two scopes open, the first to end leaves the count at 1 and returns, so the hooks
        // wait for the last.
        if (--s.open > 0)
            return;
        due.swap(s.hooks);
    }
    // Outside the lock: a hook may ask in_phase() or register again.
    for (auto& [owner, hook] : due) {
        (void)owner;
        // An exception leaving a destructor would terminate the program; catching around each hook
        // also lets the remaining ones run.
        try {
            hook();
        } catch (...) {
        }
    }
}

bool phase_scope::in_phase() {
    scopes& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.open > 0;
}

void phase_scope::at_phase_end(const void* owner, std::function<void()> hook) {
    scopes& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [o, h] : s.hooks)
        if (o == owner) {
            h = std::move(hook);
            return;
        }
    s.hooks.emplace_back(owner, std::move(hook));
}

void phase_scope::forget(const void* owner) {
    scopes& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hooks.erase(std::remove_if(s.hooks.begin(), s.hooks.end(),
                                 [owner](const auto& h) { return h.first == owner; }),
                  s.hooks.end());
}
