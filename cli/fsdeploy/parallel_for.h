// parallel_for: runs work(0, slot) ... work(count - 1, slot) on a few
// threads, for work
// on many paths that is independent from path to path (reading their facts
// from the disk).
//
// The calling thread works too; the call returns when every index is done.
// `slot` tells the threads apart (0 to the number of threads - 1): what one
// thread keeps for its work (a scratch object) is kept in its slot.
// Each index runs once, on some thread, in no set order: `work` must not
// touch what another index touches, and it calls the environment in use
// (env::current()), which must be safe to call from several threads (the
// run's confinement is).  An exception thrown by `work` ends the work that
// was not started yet and is thrown again here, once every thread stopped.
// Threads are started only for enough work and where the process may use
// more than one processor; one that cannot be started leaves its share to
// the others.
#pragma once

#include <cstddef>
#include <functional>

// The threads at most that parallel_for uses (the calling one included).
inline constexpr unsigned parallel_for_threads = 4;

// The threads parallel_for would use for `count` indices, when each needs
// `at_least` of them to pay for a thread.
unsigned parallel_threads_for(size_t count, size_t at_least);

// Returns the number of threads that did the work (1: the calling one only).
unsigned parallel_for(size_t count, size_t at_least,
                      const std::function<void(size_t index, unsigned slot)>& work);
