// Small helpers of the runtime.
#pragma once

#include "engine/ustring.h"

// Writes `value` in `radix` (2..36) into `buffer` (at least 34 bytes) and
// returns it.  Negative values get a '-' in radix 10 only.
char* itoa(long value, char* buffer, int radix);
// Decimal text of a number.
std::string dec(long value);
// Local time as "YYYY-MM-DD hh:mm:ss".
ustring get_time_stamp();
