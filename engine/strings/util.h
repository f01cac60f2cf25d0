// Small helpers of the runtime.
#pragma once

#include "engine/strings/ustring.h"

#include <cstddef>
#include <string>

// Room itoa needs for any long: 64 binary digits and the final NUL (radix 10
// needs at most 21: 19 digits, '-' and NUL).
constexpr size_t itoa_buffer_size = 65;

// Writes `value` in `radix` (2..36, lower-case digits) into `buffer` (at
// least itoa_buffer_size bytes; 21 are enough for radix 10) and returns it.
// Negative values get a '-' in radix 10 only; other radixes write the
// two's-complement bits as an unsigned number.  A radix outside 2..36 gives
// an empty text.
char* itoa(long value, char* buffer, int radix);
// Decimal text of a number.
std::string dec(long value);
// Local time as "YYYY-MM-DD hh:mm:ss".
ustring get_time_stamp();
