/*
 * Both updates carry the running value on through crc32_update, so single bytes and blocks can be
 * mixed over one stream.
 */
#include "streams/crc32.h"

#include "engine/archive/crc.h"

void CRC32::reset() {
    _value = crc32_initial;
}

void CRC32::update(int byte) {
    const unsigned char b = static_cast<unsigned char>(byte);
    _value = crc32_update(static_cast<uint32_t>(_value), &b, 1);
}

void CRC32::update(unsigned char* buffer, int count) {
    if (count <= 0)
        return;
    _value = crc32_update(static_cast<uint32_t>(_value), buffer, static_cast<size_t>(count));
}
