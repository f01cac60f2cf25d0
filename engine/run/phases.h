// Phase numbers that the engine passes to the phase-driven operations of a
// package's objects (add, remove, check_add, check_remove, is_existing,
// is_identical) and the result codes those operations return.
#pragma once

// Phases.  6 and 10 are never passed by the engine.
constexpr int PHASE_EXECUTE = 1;        // act directly on the destination
constexpr int PHASE_PREPARE = 2;        // stage into the service area
constexpr int PHASE_COMMIT = 3;         // move staged data into place
constexpr int PHASE_BEFORE_REBOOT = 4;  // commit what is free, schedule what is locked
constexpr int PHASE_AFTER_REBOOT = 5;   // commit after a reboot
constexpr int PHASE_EXECUTE_END = 7;    // end of a direct run
constexpr int PHASE_PREPARE_END = 8;    // end of staging: nothing changes
constexpr int PHASE_COMMIT_END = 9;     // end of a transactional run
constexpr int PHASE_BACKUP = 11;        // keep a copy of the destination for undo

// Result codes of add, remove, check_add and check_remove.
constexpr int RC_OK = 0;             // success, also "nothing to do"
constexpr int RC_NETWORK_ERROR = 6;  // the package stream broke (channel error 12)
constexpr int RC_NOT_REMOVED = 7;    // a directory was not removed (not empty, or failed)
constexpr int RC_LOCKED = 8;         // a check refused: locked, not renamable, wrong base
constexpr int RC_FAILED = 9;         // any other failure
constexpr int RC_BAD_PHASE = 10;     // unknown phase, or an unreadable archive entry
// An add that left the rest of its work to the package's write_behind
// (engine/run/write_behind.h): the result comes from that work's finish().
// Only the driver sees it, and only from an object it let defer.
constexpr int RC_PENDING = 11;
