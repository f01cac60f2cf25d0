#include "engine/archive/crc.h"

#include <zlib.h>

#include <algorithm>

#if FSD_HAVE_ISAL
#include <isa-l/crc.h>
#endif

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
#if FSD_HAVE_ISAL
    // The same CRC-32 as zlib's (reflected, pre- and post-inverted), with
    // carry-less multiplication: several times faster on x86-64.
    return crc32_gzip_refl(crc, p, size);
#else
    uLong value = crc;
    while (size > 0) {
        const size_t piece = std::min<size_t>(size, 1u << 30);
        value = ::crc32(value, p, static_cast<uInt>(piece));
        p += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(value);
#endif
}

uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
    return static_cast<uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(size_b)));
}
