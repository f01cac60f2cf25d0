// Which path a phase works on.
//
// Each phase of a run works on one of an object's paths: the destination
// (the direct phases and those of the commit), the service path (staging),
// or, for PHASE_BACKUP, the place of the undo copy in the package's backup
// directory.  Files, directories and links choose the same way except in the
// staging phases, so the choice is made here once, by kind of object.
#pragma once

#include <optional>

#include "engine/strings/pathname.h"

class file_system_object;

// The path a phase works on.
enum class phase_place {
    none,         // an unknown phase, or one this kind has no path for
    destination,  // _destination
    service,      // _service_path
    backup,       // the backup directory followed by the destination below its volume
};

// How a kind of object chooses.
enum class phase_rule {
    // Files and the base record: PHASE_PREPARE and PHASE_PREPARE_END work
    // on the service path, PHASE_BACKUP on the backup path, the other known
    // phases on the destination.
    file,
    // Directories: as files, except that PHASE_PREPARE looks at the
    // destination and PHASE_BACKUP has no path (directories keep no backup).
    directory,
    // Links: never the service path nor a backup; every known phase other
    // than PHASE_BACKUP works on the destination.
    link,
};

phase_place place_of_phase(int phase, phase_rule rule = phase_rule::file);

struct phase_path_options {
    phase_rule rule = phase_rule::file;
    // The destination's parent when its last component is a wildcard pattern.
    bool parent_of_pattern = false;
    // The package's backup directory, which PHASE_BACKUP needs; without it
    // that phase has no path.
    const pathname* backup_dir = nullptr;
};

// The path `phase` works on for `object`, or nothing when the phase works
// on no path (unknown phase, or PHASE_BACKUP without a backup directory).
// A path that is not set (an empty service path) is returned empty.
std::optional<pathname> phase_path(const file_system_object& object, int phase,
                                   const phase_path_options& options = {});

// The destination as the checks on it see it: its parent when its last
// component is a wildcard pattern.
pathname checked_destination(const pathname& destination);
