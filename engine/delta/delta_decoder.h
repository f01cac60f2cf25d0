// Rebuilding a file from its base and a delta (the format: delta_format.h),
// streaming: the result goes to the sink in pieces of at most one output
// buffer and is never held whole.  Every length read from the delta is
// checked before it is used; a damaged or hostile delta gives an error,
// never a crash, a hang or an allocation that the delta's bytes decide
// (the decoders' windows are capped: a matched delta's three sections by
// section_window_log, a prefixed delta's frames by the base plus one
// segment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/delta/delta_format.h"
#include "engine/delta/delta_io.h"

namespace fsdelta {

// Reads and checks the header of `in`, and that the delta is exactly the
// header and its sections.  DELTA_OK or the error with `detail`.
long read_delta_header(delta_input& in, header& h, std::string& detail);

// Rebuilds the result of `h` (read from `in` by read_delta_header) from
// `base`, whose CRC-32 the caller computed as `base_crc`.  The base's size
// and CRC are checked against the header, and the result's size against
// `max_result`, before anything is written; the result's CRC is checked at
// the end.  DELTA_OK, or the error with `detail` (the sink may then hold
// part of a result: the caller discards it).
long apply_delta(const header& h, const uint8_t* base, size_t base_size, uint32_t base_crc,
                 delta_input& in, byte_sink& out, uint64_t max_result, std::string& detail);

}  // namespace fsdelta
