// Calls a hook that may, while it runs, make its caller call it again.
#pragma once

#include <functional>

// Calls `hook` (when set) unless `running` says it is running already, so
// that a hook whose work leads back to the place that calls it is not
// entered twice.  `running` is cleared on every way out, a throw too.
inline void call_unless_running(const std::function<void()>& hook, bool& running) {
    if (!hook || running)
        return;
    running = true;
    struct clear {
        bool& flag;
        ~clear() { flag = false; }
    } guard{running};
    hook();
}
