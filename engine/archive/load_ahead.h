// load_ahead: looks at the files of a tree walk on worker threads ahead of
// the walk: the status of each path (lstat) and, for a regular file, the
// CRC-32 of its content.  The walk hands over the entries of a directory
// when it lists them (the workers may have listed it already) and takes
// each one's facts when it reaches it, so the workers read the files of a
// directory while the walk descends into the directories before them.
//
// The CRC-32 is the one a read of the whole file gives at the time the
// worker reads it: the CRC of what could be read (0, the CRC of no data,
// when the file cannot be opened), read to its end whatever its status said
// (a read that brings the file to the size its status said, in fewer bytes
// than asked for, is taken as its end).
// The file's status is read again through the descriptor after the read, so
// that the walk has the status a look after the read would give.
//
// Memory: a path's facts are kept from plan() until take() (or until the
// object goes), a directory's listing until take_listing(); they are small
// beside what the walk makes of each path.
// Of a regular file taken, its identity (device, inode, link count) stays,
// for the walk's caller to find the files that have several names.
//
// Every system call goes through the environment given at construction,
// from the worker threads (the seam's implementations are thread-safe).
// The destructor stops the workers and waits for them; a path planned but
// not yet looked at is then left alone.
//
// One object at a time can be the one in effect (scope): the walk asks
// current() for it, and without one looks at its paths itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class env;

class load_ahead {
  public:
    // `threads` workers (at least one); with none started, take() finds
    // nothing and the walk looks for itself.
    load_ahead(env* e, int threads);
    ~load_ahead();
    load_ahead(const load_ahead&) = delete;
    load_ahead& operator=(const load_ahead&) = delete;

    struct facts {
        int status_error = 0;  // errno of the lstat, 0 when it succeeded
        struct stat status {};
        bool crc_taken = false;  // a regular file whose content was read
        uint32_t crc = 0;
        // The status of the regular file once its content was read (fstat
        // of the descriptor it was read through: the access time the read
        // gave it), when it could be opened and still was a regular file.
        bool read_status_taken = false;
        struct stat read_status {};
    };

    // Queues `paths` to be looked at, in this order, before those queued
    // earlier (the walk goes depth first).  A path queued again while its
    // first facts are not taken keeps those.  With `descend`, the workers
    // plan the entries of a path that is a directory in turn ("path/name",
    // in name order, with `descend` too), so that they are looked at before
    // the walk gets there, while at most 65,536 paths wait to be taken.
    void plan(const std::vector<std::string>& paths, bool descend = false);
    // Waits for the facts of `path` and hands them over (the path is then
    // forgotten).  False when `path` is not planned.
    bool take(const std::string& path, facts& out);

    // A directory entry as readdir gave it.
    struct listed_entry {
        std::string name;
        unsigned char type = 0;  // d_type
        ino_t inode = 0;         // d_ino
    };
    // The entries of the directory `path` ("." and ".." left out, in the
    // order readdir gave them) as the worker that looked at it listed them
    // whole to plan them (descend), handed over once: the listing is made
    // before take() of `path` returns, so a walk that has the directory's
    // facts from a worker lists it no more.  False when no worker listed
    // it (the walk looked at it itself, or too many paths waited).
    bool take_listing(const std::string& path, std::vector<listed_entry>& out);

    // The identity of the regular file `path` as take() handed it over,
    // and the CRC-32 the walk kept of it (keep_crc).
    struct identity {
        dev_t device = 0;
        ino_t inode = 0;
        nlink_t links = 0;
        bool crc_kept = false;
        uint32_t crc = 0;
    };
    // The walk put the CRC-32 take() handed over for the regular file
    // `path` on its object as it stands: the object's CRC is the one read
    // at the time.  Nothing happens for a path no regular file was taken
    // under.
    void keep_crc(const std::string& path, uint32_t crc);
    // False when no regular file was taken under that path.
    bool taken_identity(const std::string& path, identity& out) const;
    // How many regular files take() handed over (each path once), and how
    // many of them had more than one name.
    struct taken_count {
        size_t files = 0;
        size_t several_names = 0;
    };
    taken_count taken_files() const;

    // The object in effect, or null.
    static load_ahead* current();
    // Puts `ahead` in effect for the lifetime of the scope.
    class scope {
      public:
        explicit scope(load_ahead* ahead);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

      private:
        load_ahead* _previous;
    };

  private:
    struct state;
    std::unique_ptr<state> _s;
};
