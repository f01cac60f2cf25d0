// phase_scope: the length of one phase of a run, as objects may see it.
//
// The driver holds a phase_scope while it runs a phase: from before the
// first object's operation until every worker of the phase has finished.
// Code that keeps something from one object to the next (a file it reuses,
// say) and must not leave it behind the phase asks in_phase() before it
// keeps anything, and registers at_phase_end(owner, hook) to have it
// released: when the outermost scope ends, every hook registered since is
// called once, on the thread that ends the scope (so under the phase's
// environment), and dropped.  Outside every scope in_phase() is false, and
// nothing is to be kept.
//
// forget(owner) drops the hooks of an owner that goes away first (a
// plug-in that is unloaded).  A hook must not throw; one that does is
// passed over.  Safe to use from several threads.
#pragma once

#include <functional>

class phase_scope {
  public:
    phase_scope();
    ~phase_scope();
    phase_scope(const phase_scope&) = delete;
    phase_scope& operator=(const phase_scope&) = delete;

    static bool in_phase();
    // Registers (or replaces) `owner`'s hook for the end of the scope.
    static void at_phase_end(const void* owner, std::function<void()> hook);
    static void forget(const void* owner);
};
