// verify_ahead: compares the files of a package with the disk on several
// threads before verify reports them one by one.
//
// Each file and directory object (classes CmFile and CmDirectory) is
// compared on a copy of its own that belongs to a package of the worker's,
// so the objects themselves, their package and its message list are never
// touched off the calling thread.  What the workers find only spares work:
// identical(i) is true for an object whose copy existed, was identical to
// the disk and added no message.  For every other object (a link, a file or
// directory that differs, is missing or whose comparison said anything)
// verify asks the object itself, in
// package order, as it would without the workers, so that its lines, its
// messages and their order stay as they are.
//
// The workers run only where they are safe and can pay: the trace is off
// (its lines are written through shared buffers), the process may use more
// than one processor, and the package has enough files and directories.  The environment in
// use (the run's confinement) must be safe to call from several threads.
#pragma once

#include <cstddef>
#include <vector>

class cm_object;

class verify_ahead {
  public:
    // Compares `objects` (null entries and objects of other classes are
    // passed over) with the disk, on worker threads and the calling one,
    // and returns when all are done.
    explicit verify_ahead(const std::vector<cm_object*>& objects);
    verify_ahead(verify_ahead&&) = default;
    verify_ahead& operator=(verify_ahead&&) = default;

    // Object `index` (of the vector given) was found identical to the disk
    // without a message: verify may count it as such without asking again.
    bool identical(size_t index) const {
        return index < _identical.size() && _identical[index] != 0;
    }
    // How many threads compared the objects (1: none was started).
    unsigned threads() const { return _threads; }

  private:
    std::vector<char> _identical;
    unsigned _threads = 1;
};
