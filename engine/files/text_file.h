// text_file: a small line-oriented text file read whole, changed in memory
// and written back atomically (temporary file in the same directory, fsync,
// rename, fsync of the directory), so a crash leaves the old or the new
// content, never a truncated file.
#pragma once

#include <vector>

#include "engine/strings/pathname.h"

class text_file {
  public:
    // Reads the file; a missing file reads as empty.  Line ends are "\n"
    // (a "\r" before it is dropped); the last line may lack one.
    explicit text_file(const pathname& path);

    const pathname& get_path() const { return _path; }
    // 0 after a successful read (or a missing file), else the error number.
    int get_error() const { return _error; }
    int count() const { return static_cast<int>(_lines.size()); }

    // Index of the first line at or after `from` that matches `pattern`, or
    // -1.  Only a final '*' is a wildcard: "key*" matches every line that
    // starts with "key" literally; a pattern without a final '*' matches a
    // line equal to it.  (Keys hold package names and paths, which may
    // contain '*' or '?' themselves.)
    int find_line_matching_pattern(const ustring& pattern, int from = 0) const;
    ustring& operator[](int i) { return _lines[static_cast<size_t>(i)]; }
    const ustring& operator[](int i) const { return _lines[static_cast<size_t>(i)]; }

    // Inserts `line`: position 1 before the first line equal to `reference`,
    // position 0 after it.  An empty reference means the start of the file
    // for position 1 and the end for position 0.  A reference that is not
    // found is an error.  1 or 0.
    int add_line(const ustring& line, int position, const ustring& reference);
    // Removes the first line equal to `line`.  1, or 0 when there is none.
    int remove_line(const ustring& line);
    // Writes the lines back atomically.  An empty list still writes an
    // empty file.  1 or 0 (error number in get_error()).  A file that could
    // not be read (other than missing) is never written: its lines are not
    // known, and writing would wipe them; the read error is reported again.
    int commit_changes();

  private:
    pathname _path;
    std::vector<ustring> _lines;
    int _error = 0;
    int _read_error = 0;  // why the file could not be read (0: it was)
};
