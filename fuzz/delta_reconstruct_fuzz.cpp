// Feeds arbitrary deltas to the reconstruction: it must end in a result
// that has the delta's CRC or in an error, without crashing, hanging or
// allocating beyond its fixed buffers and the base.
//
// Input: a flags byte, the base's length (2 bytes, little-endian), the
// base, then the delta.  Flags let mutations reach past the checks that
// guard the body: bit 0 makes the header's own check value right again,
// bit 1 takes the base's CRC as the header states it, bit 2 cuts or pads
// the base to the size the header states (up to 64 KiB).  Results are
// bounded to 1 MiB.  Seeds: fuzz/corpus/delta_reconstruct (matched and
// prefixed deltas of small pairs, with their bases).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/delta/delta_decoder.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/delta_io.h"

namespace {

// Makes the header's own check value right for the bytes it covers, where
// the header's layout can be followed.
void fix_header_check(std::string& delta) {
    const auto* in = reinterpret_cast<const unsigned char*>(delta.data());
    size_t at = 7;
    uint64_t v = 0;
    for (int i = 0; i < 3; ++i) {
        if (!fsdelta::get_varint(in, delta.size(), at, v))
            return;
    }
    at += 8;
    for (int i = 0; i < fsdelta::section_count; ++i) {
        if (!fsdelta::get_varint(in, delta.size(), at, v))
            return;
    }
    if (at + 4 > delta.size())
        return;
    const uint32_t check = crc32_update(crc32_initial, delta.data(), at);
    for (int i = 0; i < 4; ++i)
        delta[at + i] = static_cast<char>(check >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fsdelta;
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    size_t base_size = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (base_size > size)
        base_size = size;
    std::vector<uint8_t> base(data, data + base_size);
    std::string delta(reinterpret_cast<const char*>(data + base_size), size - base_size);

    if ((flags & 1) != 0)
        fix_header_check(delta);
    memory_input in(delta.data(), delta.size());
    header h;
    std::string detail;
    if (read_delta_header(in, h, detail) != DELTA_OK)
        return 0;
    if ((flags & 4) != 0 && h.base_size <= 65536)
        base.resize(static_cast<size_t>(h.base_size), 0);
    const uint32_t base_crc =
        (flags & 2) != 0 ? h.base_crc : crc32_update(crc32_initial, base.data(), base.size());
    const uint64_t limit = 1 << 20;
    memory_sink out(limit);
    const long rc = apply_delta(h, base.data(), base.size(), base_crc, in, out, limit, detail);
    if (rc == DELTA_OK) {
        // What was rebuilt is what the delta announces.
        if (out.data().size() != h.result_size ||
            crc32_update(crc32_initial, out.data().data(), out.data().size()) != h.result_crc)
            __builtin_trap();
    }
    return 0;
}
