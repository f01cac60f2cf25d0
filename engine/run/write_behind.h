// write_behind: finishes the operations of a phase's commands on worker
// threads while the driver reads on in the package stream.
//
// An object that can leave the rest of its operation to a worker (a file
// whose data has been read whole from the package: writing it, setting its
// attributes, reading it back against its CRC-32) hands a deferred_work to
// the package's write_behind and answers RC_PENDING.  The driver takes the
// pieces of work back in the order they were posted and calls finish() on
// its own thread, where the object's messages and result join the run in
// sequence order.  At most window() pieces are unfinished at once; the
// driver sees to it before it runs the next command.
//
// Work runs with a failure_capture (engine/files/env.h), so the call that
// failed in it is kept for its command's report (failed()).  A piece that
// is destroyed without finish() (the run ended by an exception) has still
// run or never started; its destructor releases what it holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/env.h"

class deferred_work {
  public:
    virtual ~deferred_work();
    // On a worker thread: the rest of the operation.
    virtual void run() = 0;
    // On the driver's thread, after run(): what the operation gives, as the
    // object's add would have given it; the object's messages are its
    // package's again.
    virtual int finish() = 0;
    // What failed in run() (empty when nothing did).
    const env::failed_call& failed() const { return _failed; }

  private:
    friend class write_behind;
    env::failed_call _failed;
    std::atomic<bool> _done{false};
};

// What an object tells the driver before its command runs in a phase with
// a write_behind (an object that is no write_behind_object answers `none`).
class write_behind_object {
  public:
    enum mode {
        none,     // it may look at what earlier commands wrote: they finish first
        beside,   // it reads nothing earlier commands leave to the workers
        deferred  // as beside, and it may leave work of its own; `key` names
                  // what it writes, which no other unfinished work may write
    };
    virtual ~write_behind_object();
    virtual mode write_behind_mode(int phase, std::string& key) = 0;
};

class write_behind {
  public:
    // `threads` workers (at least one), at most `window` pieces unfinished.
    write_behind(unsigned threads, size_t window);
    // Stops the workers once the piece each runs is done; pieces not taken
    // back are destroyed.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    size_t window() const { return _window; }
    // Pieces posted and not yet taken back.
    size_t unfinished() const { return _posted.size(); }
    bool full() const { return _posted.size() >= _window; }
    // Queues `work` for a worker (the caller sees that it is not full()).
    void post(std::unique_ptr<deferred_work> work);
    // The oldest piece posted, once it has run; null when none is posted.
    std::unique_ptr<deferred_work> take_oldest();
    // Whether the oldest piece posted has run (take_oldest then does not
    // wait).
    bool oldest_done() const { return !_posted.empty() && _posted.front()->_done.load(); }

    // Workers for a run: none (0) when the trace is on or one processor is
    // all there is, else up to four, one processor left to the reader.
    static unsigned threads_for_run();

  private:
    void work();

    const size_t _window;
    std::mutex _mutex;
    std::condition_variable _wake;  // work to do, or stop
    std::condition_variable _ran;   // a piece has run
    // In order of posting, each until it is taken back (owned here).
    std::deque<std::unique_ptr<deferred_work>> _posted;
    size_t _next = 0;  // the first piece of _posted no worker took yet
    // Pieces are small: a worker with nothing to do and the thread waiting
    // for a piece look again for a while before they sleep, and are woken
    // only when asleep.
    std::atomic<size_t> _untaken{0};  // posted pieces no worker took yet
    int _sleeping = 0;                // workers asleep
    bool _waiting = false;            // take_oldest is asleep
    bool _stop = false;
    std::vector<std::thread> _threads;
};
