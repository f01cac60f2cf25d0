#include "streams/crc32.h"

#include <zlib.h>

void CRC32::reset() {
    _value = ::crc32(0L, Z_NULL, 0);
}

void CRC32::update(int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    _value = ::crc32(_value, &b, 1);
}

void CRC32::update(unsigned char* buffer, int count) {
    if (count <= 0)
        return;
    _value = ::crc32(_value, buffer, static_cast<uInt>(count));
}
