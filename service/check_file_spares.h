// check_file_spares: files of this process's own in the working directory
// from which check files are made as hard links.
//
// A check file made as a new file costs the file system an inode to take
// and to give back for every file written, in the one directory that every
// writing thread shares; made as a second name of a file that is already
// there, it costs a name.  A spare holds the text of the check file it is
// about to become (written before the link, so a check file never holds
// another target's text) and goes back to be used again once the check
// file is unlinked.  A check file that is kept (or could not be unlinked)
// keeps the spare's file: the spare is then given up, never written again.
//
// Spares are made only while a phase runs (engine/run/phase_scope.h) and
// are removed when it ends, so a run leaves none behind; outside a phase
// the caller makes its check files itself.  They are named
// "<dir>.chk-spare.<pid>.<n>", which no check file name ("%08x.chk") can
// be; the spares of a process that died are removed by the next process
// that makes a spare in the same directory.  Where a directory cannot hold
// hard links, no spare is made there again.  Safe to use from several
// threads.
#pragma once

#include <string>

struct check_spare;

// Makes `check_path`, a name in `dir` (the text before the name: a
// directory and a "/", or empty), a check file that holds `text`, as a link
// of a spare.  True: it is there, and `held` is the spare, for
// release_check_spare.  False: nothing was made, and the caller makes the
// check file itself; a check file that was there already may be gone.
bool link_check_file(const std::string& dir, const std::string& check_path, const std::string& text,
                     check_spare*& held);

// The check file made with `held` was unlinked (`unlinked` true: the spare
// is used again) or stays (false: the spare is given up).
void release_check_spare(check_spare* held, bool unlinked);
