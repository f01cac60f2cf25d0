#include "engine/channels/translate_input_channel.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr size_t in_size = 4096;
// Room for every expansion iconv can make of a full input block (one byte
// of UTF-8 becomes at most four bytes in any common target).
constexpr size_t out_size = 4 * in_size + 16;
const iconv_t no_cd = reinterpret_cast<iconv_t>(-1);
}  // namespace

std::string translate_input_channel::locale_code_set() {
    const char* code = nl_langinfo(CODESET);
    return code != nullptr && *code != '\0' ? std::string(code) : std::string("ANSI_X3.4-1968");
}

translate_input_channel::translate_input_channel(input_channel* source, const std::string& to_code,
                                                 const std::string& from_code)
    : filter_input_channel(source), _in(in_size), _out(out_size) {
    const std::string to = to_code.empty() ? locale_code_set() : to_code;
    _cd = iconv_open(to.c_str(), from_code.c_str());
    if (_cd == no_cd)
        _error = CHANNEL_READ_ERROR;
}

translate_input_channel::~translate_input_channel() {
    if (_cd != no_cd)
        iconv_close(_cd);
}

int translate_input_channel::get_error() {
    if (_error != 0)
        return _error;
    return _channel != nullptr ? _channel->get_error() : 0;
}

// Converts what is in _in; keeps an incomplete tail for the next read.
bool translate_input_channel::convert() {
    char* in_ptr = _in.data();
    size_t in_left = _in_len;
    char* out_ptr = _out.data();
    size_t out_left = _out.size();
    const size_t rc = iconv(_cd, &in_ptr, &in_left, &out_ptr, &out_left);
    if (rc == static_cast<size_t>(-1)) {
        // EINVAL: an incomplete sequence at the end, kept for the next read.
        // E2BIG: the rest is converted on the next fill.
        if (errno == EILSEQ || (errno != EINVAL && errno != E2BIG))
            _error = CHANNEL_READ_ERROR;
    }
    std::memmove(_in.data(), in_ptr, in_left);
    _in_len = in_left;
    _out_pos = 0;
    _out_len = _out.size() - out_left;
    return _out_len > 0;
}

int translate_input_channel::fill() {
    while (_error == 0 && !_ended) {
        // Input left over from a full output buffer is converted first.
        if (_in_len > 0 && convert())
            return 1;
        if (_error != 0)
            break;
        if (_in_len >= _in.size()) {
            // A full block that yields nothing cannot be valid text.
            _error = CHANNEL_READ_ERROR;
            break;
        }
        const int n = _channel->read(reinterpret_cast<unsigned char*>(_in.data() + _in_len),
                                     static_cast<int>(_in.size() - _in_len));
        if (n == 0)
            return 0;  // the source has nothing now
        if (n < 0) {
            if (_channel->get_error() != 0)
                return -1;
            _ended = true;
            if (_in_len > 0) {
                _error = CHANNEL_READ_ERROR;  // a sequence cut off by the end of the data
                return -1;
            }
            // Return a stateful target to its initial shift state.
            char* out_ptr = _out.data();
            size_t out_left = _out.size();
            iconv(_cd, nullptr, nullptr, &out_ptr, &out_left);
            _out_pos = 0;
            _out_len = _out.size() - out_left;
            return _out_len > 0 ? 1 : -1;
        }
        _in_len += static_cast<size_t>(n);
        if (convert())
            return 1;
    }
    return -1;
}

int translate_input_channel::read(unsigned char* buffer, int count) {
    if (count <= 0)
        return 0;
    if (_out_pos == _out_len) {
        const int state = fill();
        if (state <= 0)
            return state;
    }
    const size_t n = std::min(static_cast<size_t>(count), _out_len - _out_pos);
    std::memcpy(buffer, _out.data() + _out_pos, n);
    _out_pos += n;
    return static_cast<int>(n);
}

int translate_input_channel::read() {
    unsigned char c = 0;
    return read(&c, 1) == 1 ? c : -1;
}

long translate_input_channel::ignore(long count) {
    long skipped = 0;
    while (skipped < count) {
        if (_out_pos == _out_len && fill() <= 0)
            break;
        const size_t n = std::min(static_cast<size_t>(count - skipped), _out_len - _out_pos);
        _out_pos += n;
        skipped += static_cast<long>(n);
    }
    return skipped;
}
