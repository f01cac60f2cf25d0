// The phases and result codes of the engine, and two small value types of
// the object record.
#pragma once

#include <cstdint>

#include "engine/run/phases.h"

// Three-valued setting.  Stored as a signed 32-bit value; any value other
// than YND_YES and YND_NO is treated like YND_DEFAULT where a decision is
// made.
enum yes_no_default : int32_t {
    YND_NO = -1,
    YND_DEFAULT = 0,  // the system decides
    YND_YES = 1,
};

// The four times of an object, in seconds since the epoch.
struct time_values {
    int32_t creation_time = 0;
    int32_t last_access_time = 0;
    int32_t last_archive_time = 0;
    int32_t last_write_time = 0;
};
