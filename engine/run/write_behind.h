// write_behind: finishes the operations of a phase's commands on worker
// threads while the driver reads on in the package stream.
//
// An object that can leave the rest of its operation to a worker (a file
// whose data has been read whole from the package: opening its destination,
// writing it, setting its attributes, reading it back against its CRC-32)
// hands a deferred_work to the package's write_behind and answers
// RC_PENDING.  The driver takes the
// pieces of work back in the order they were posted and calls finish() on
// its own thread, where the object's messages and result join the run in
// sequence order.  At most window() pieces are unfinished at once; the
// driver sees to it before it runs the next command.
//
// Work runs with a failure_capture (engine/files/env.h), so the call that
// failed in it is kept for its command's report (failed()), and what the
// environment refused in it is recorded in the command's turn (refused()).
// A piece destroyed without finish() (the run ended by an exception) has
// run to its end or never started; its destructor releases what it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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
    // What failed in run() (empty when nothing did), and what the
    // environment refused in it, in order.
    const env::failed_call& failed() const { return _failed; }
    const std::vector<env::refused_call>& refused() const { return _refused; }
    // Whether what finish() gives is the refusal of a check the command
    // left to the work (reported as its check's refusal).
    bool in_check() const { return _in_check; }

  protected:
    void set_in_check() { _in_check = true; }
    // What finish() did on the driver's thread failed: its call stands for
    // the work's.
    void set_failed(const env::failed_call& f) {
        if (!f.call.empty())
            _failed = f;
    }

  private:
    friend class write_behind;
    env::failed_call _failed;
    std::vector<env::refused_call> _refused;
    std::atomic<bool> _done{false};
    size_t _bytes = 0;
    bool _in_check = false;
};

// What an object tells the driver before its command runs in a phase with
// a write_behind (an object that is no write_behind_object answers `none`).
class write_behind_object {
  public:
    enum mode {
        none,     // it may look at what earlier commands wrote: they finish first
        beside,   // it reads nothing earlier commands leave to the workers
        deferred  // as beside, and it may leave work of its own; `key` stands
                  // for what it writes (a hash of its path), which no other
                  // unfinished work may write: equal keys wait for each other
    };
    virtual ~write_behind_object();
    virtual mode write_behind_mode(int phase, size_t& key) = 0;
};

class write_behind {
  public:
    // `threads` workers (at least one); at most `window` pieces unfinished,
    // and no more once they hold `bytes` of data.
    write_behind(unsigned threads, size_t window, size_t bytes);
    // Stops the workers once the piece each runs is done; pieces not taken
    // back are destroyed.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    size_t window() const { return _window; }
    // Pieces posted and not yet taken back.
    size_t unfinished() const { return _posted.load() - _oldest; }
    bool full() const { return unfinished() >= _window || _bytes >= _byte_window; }
    // Queues `work`, which holds `bytes` of data, for a worker (the caller
    // sees that it is not full()).
    void post(std::unique_ptr<deferred_work> work, size_t bytes = 0);
    // The oldest piece posted, once it has run; null when none is posted.
    // Meanwhile the calling thread runs pieces no worker took yet.
    std::unique_ptr<deferred_work> take_oldest();
    // The piece posted last, while it is unfinished (the driver's thread).
    deferred_work* newest() const {
        return unfinished() == 0 ? nullptr : _ring[(_posted.load() - 1) % _window].get();
    }
    // Whether the oldest piece posted has run (take_oldest then does not
    // wait).
    bool oldest_done() const;

    // A buffer of at least `size` bytes for the data of a piece, from the
    // ones given back when one is large enough (the driver's thread only);
    // its contents are undefined.  `capacity` tells its size.
    std::unique_ptr<unsigned char[]> take_buffer(size_t size, size_t& capacity);
    // Keeps `buffer` for a later piece, while the ones kept stay small.
    void give_back(std::unique_ptr<unsigned char[]> buffer, size_t capacity);

    // Workers for a run: none (0) when the trace is on or one processor is
    // all the process may use, else up to three, one processor left to the
    // reader (four wrote a tree of small files no faster than three).
    static unsigned threads_for_run();

  private:
    void work();
    // Claims the oldest piece no worker took and runs it on this thread:
    // false when there is none.
    bool run_unclaimed();
    // Runs piece `number`, claimed, and marks it done.
    void run(size_t number);

    const size_t _window;
    const size_t _byte_window;
    size_t _bytes = 0;  // data the unfinished pieces hold
    // Piece number n (counted from 0 as posted) waits in _ring[n % window]
    // from its post until it is taken back; the driver's thread posts and
    // takes back, workers claim pieces by number.  Pieces are small: an
    // idle worker and the driver waiting for a piece look again for a
    // while before they sleep, and are woken only when asleep.
    std::vector<std::unique_ptr<deferred_work>> _ring;
    std::atomic<size_t> _posted{0};     // pieces posted
    std::atomic<size_t> _claimed{0};    // pieces workers took
    size_t _oldest = 0;                 // the oldest piece not taken back
    std::atomic<int> _sleeping{0};      // workers asleep
    std::atomic<bool> _waiting{false};  // take_oldest is asleep
    std::atomic<unsigned> _ran{0};      // raised to wake it when a piece ran
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
    struct spare {
        std::unique_ptr<unsigned char[]> data;
        size_t capacity = 0;
    };
    std::vector<spare> _spares;  // buffers given back (driver's thread only)
    size_t _spare_bytes = 0;
};
