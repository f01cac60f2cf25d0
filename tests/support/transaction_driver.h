// Drives file objects through the phases of a run with the engine's package
// driver: phase by phase, and within a phase object by object in package
// order, first the check (check_add) and then the operation (add).  The run
// stops at the first result that is not RC_OK.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/cm_package.h"
#include "file/cm_file.h"

// PHASE_PREPARE, PHASE_PREPARE_END, PHASE_COMMIT, PHASE_COMMIT_END.
extern const std::vector<int> transactional_phases;
extern const std::vector<int> staging_phases;  // PHASE_PREPARE, PHASE_PREPARE_END
extern const std::vector<int> commit_phases;   // PHASE_COMMIT, PHASE_COMMIT_END

struct run_result {
    int rc = 0;        // RC_OK, or the first failing result
    int phase = 0;     // the phase it failed in
    size_t index = 0;  // the object it failed on
    bool in_check = false;
    std::string lines;  // what the driver reported
};

run_result run_phases(const std::vector<std::unique_ptr<cm_file>>& files,
                      const std::vector<int>& phases);

// A package whose objects install files from an archive: the archive is
// written to `archive` with one stored entry per file, in order, and the
// package reads it through its raw stream.
class archive_package {
  public:
    archive_package(const std::string& name, const std::string& version);
    // Adds a file to install at `destination` with `content`.
    void add(const pathname& destination, const std::string& content);
    // Writes the archive and connects the package's reader to it.
    void open(const pathname& archive);
    cm_package& package() { return _package; }
    const std::vector<std::unique_ptr<cm_file>>& files() const { return _files; }

  private:
    cm_package _package;
    std::vector<std::unique_ptr<cm_file>> _files;
    std::vector<std::string> _contents;
};
