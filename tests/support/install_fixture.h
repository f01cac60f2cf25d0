// Test helpers for file installation: a sandbox directory with its own
// working directory and service area, small file helpers, and package
// archives built with the archive writer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/strings/pathname.h"

class cm_package;
class input_channel;

// A fresh directory below $TMPDIR (or /tmp) holding "work" (the working
// directory) and "area" (the service area: "staging_dir" is set to its path
// below its volume).  The configuration is reset and the tree removed when
// the sandbox goes.
class install_sandbox {
  public:
    install_sandbox();
    ~install_sandbox();
    install_sandbox(const install_sandbox&) = delete;
    install_sandbox& operator=(const install_sandbox&) = delete;

    const pathname& root() const { return _root; }
    pathname path(const std::string& relative) const { return _root.join(relative); }
    pathname work() const { return path("work"); }
    pathname area() const { return path("area"); }
    // Names of the entries of the working directory, sorted.
    std::vector<std::string> work_files() const;

  private:
    pathname _root;
};

// Whole-file helpers; write creates missing parents.
void write_file(const pathname& path, const std::string& data);
std::string read_file(const pathname& path);
bool path_exists(const pathname& path);

// A pseudo-random byte string (deterministic for a seed) that does not
// compress well, so deflated entries span many pieces.
std::string random_bytes(size_t size, unsigned seed);

struct archive_member {
    std::string name;
    std::string data;
    int method = 0;  // 0 stored, 8 deflated
};

// Writes a package archive holding `members` in order.  Returns the raw
// offset where each member's local header starts.
std::vector<long> write_archive(const pathname& path, const std::vector<archive_member>& members);

// Makes a new archive reader over the package's raw stream the package's
// current reader; `offset` is the raw offset the stream is positioned at.
void start_reader(cm_package& package, long offset = 0);
