/*
 * Formats numbers and the local time as text. itoa fills the caller's buffer with digits, lowest
 * first, and then reverses it.
 */
#include "engine/strings/util.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

char* itoa(long value, char* buffer, int radix) {
    if (!buffer)
        return buffer;
    if (radix < 2 || radix > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    const bool negative = radix == 10 && value < 0;
    // Other radixes show the two's-complement bits, as unsigned.
    unsigned long v = static_cast<unsigned long>(value);
    // Negating as unsigned also works for the smallest long, whose magnitude no signed long can
    // hold.
    if (negative)
        v = 0ul - v;
    char* p = buffer;
    // The body runs at least once, so zero gives "0".
    do {
        const unsigned digit = static_cast<unsigned>(v % static_cast<unsigned long>(radix));
        *p++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        v /= static_cast<unsigned long>(radix);
    } while (v != 0);
    if (negative)
        *p++ = '-';
    *p = '\0';
    // For -42 in radix 10 the buffer holds "24-" here and becomes "-42"; the NUL at p stays in
    // place.
    std::reverse(buffer, p);
    return buffer;
}

std::string dec(long value) {
    return std::to_string(value);
}

ustring get_time_stamp() {
    const time_t now = ::time(nullptr);
    struct tm local;
    char text[32];
    if (!localtime_r(&now, &local) ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return ustring("0000-00-00 00:00:00");
    }
    return ustring(text);
}
