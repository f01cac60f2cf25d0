// check_file: a marker that a file is being written.
//
// While a target is written, a small file "%08x.chk" (the target path's
// hash_code in eight lower-case hexadecimal digits) stands in the working
// directory (base_configuration "working_dir") and holds the target path's
// text.  A check file that survives a run says that its target was left
// incomplete: existence checks and staging treat such a target as a
// leftover.
//
// The check file is created by create() and, when _remove_when_done is 1,
// deleted again when the check_file object is destroyed (so a crash or a
// power cut in the middle of a write leaves it behind).  It is usually made
// as a hard link of a spare file of the process (check_file_spares.h).
#pragma once

#include "engine/strings/pathname.h"

struct check_spare;

class check_file {
  public:
    // `remove_when_done` 1: the destructor deletes the check file (only when
    // create() made it); 0: it is kept.
    explicit check_file(const pathname& target, int remove_when_done = 1);
    ~check_file();
    check_file(const check_file&) = delete;
    check_file& operator=(const check_file&) = delete;

    // The check file path of `target`: working directory + "%08x.chk".
    static pathname unique_name(const pathname& target);
    // Whether the check file of `target` exists.
    static int exists_for(const pathname& target);

    // Creates or truncates the check file and writes the target path's text
    // (no line end).  1 on success, 0 when it cannot be written.
    int create() const;

    const pathname& get_target() const { return _target; }
    const pathname& get_check_path() const { return _check_path; }
    int get_remove_when_done() const { return _remove_when_done; }
    void set_remove_when_done(int v) { _remove_when_done = v; }

  private:
    pathname _target;
    pathname _check_path;
    int _remove_when_done;
    mutable int _created = 0;
    // The spare the check file is a link of, while this object holds it.
    mutable check_spare* _spare = nullptr;
};
