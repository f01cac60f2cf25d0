/*
 * Substitutes variables in a stream on demand: read() and ignore() call fill(), which takes blocks
 * from the source until processed bytes are ready in _out. scan() passes each block on, copying
 * plain text directly and giving the rest to step(), a state machine whose state is the content of
 * _held. A token that fails goes through rescan() into _queue, which scan() empties before it
 * takes more input.
 */
#include "engine/channels/token_input_channel.h"

#include <algorithm>
#include <cstring>

#include "engine/run/variable_list.h"

namespace {
constexpr size_t read_size = 4096;
}

token_input_channel::token_input_channel(input_channel* source, const variable_list* vars)
    : filter_input_channel(source), _vars(vars) {}

// Gives up the token in _held: its "$(" is passed on and the bytes after it
// (with `last` when non-zero) are scanned again before any further input,
// since they may hold a token of their own.
void token_input_channel::rescan(char last) {
    std::string rest = _held.substr(2);
    if (last != 0)
        rest += last;
    _out += "$(";
    _held.clear();
    // Bytes still waiting in _queue come later in the stream than the held ones, so they go behind
    // them. For "$(a$(b)" with "a$(b" unknown, "$(" goes out and "a$(b)" is queued, where "$(b)"
    // is then found.
    rest.append(_queue, _queue_pos, std::string::npos);
    _queue = std::move(rest);
    _queue_pos = 0;
}

void token_input_channel::step(char c) {
    if (_held.empty()) {
        if (c == '$') {
            _held.assign(1, '$');
        } else {
            _out += c;
        }
        return;
    }
    // Only "$" is held, so this byte decides whether a token opens.
    if (_held.size() == 1) {
        if (c == '(') {
            _held += c;
        } else if (c == '$') {
            _out += '$';  // "$$": the second "$" may open a token
        } else {
            _out += '$';
            _out += c;
            _held.clear();
        }
        return;
    }
    if (c == ')') {
        const ustring* value = nullptr;
        if (_vars != nullptr)
            value = _vars->find(ustring(std::string_view(_held).substr(2)));
        if (value != nullptr) {
            _out += value->to_mbcs();
            _held.clear();
        } else {
            rescan(')');
        }
        return;
    }
    // The check for ")" comes first, so a name of exactly 1024 bytes is still looked up; a 1025th
    // byte gives the token up. That byte is already in _held, hence the 0.
    _held += c;
    if (_held.size() - 2 > max_name_length)
        rescan(0);
}

void token_input_channel::scan(const char* data, size_t length) {
    size_t i = 0;
    for (;;) {
        if (_queue_pos < _queue.size()) {
            step(_queue[_queue_pos++]);
            continue;
        }
        _queue.clear();
        _queue_pos = 0;
        if (i >= length)
            break;
        // The shortcut is valid only with nothing held, since otherwise the next bytes belong to
        // an unfinished token.
        if (_held.empty()) {
            // Plain text up to the next "$" goes out in one piece.
            const void* dollar = std::memchr(data + i, '$', length - i);
            const size_t stop = dollar != nullptr
                                    ? static_cast<size_t>(static_cast<const char*>(dollar) - data)
                                    : length;
            _out.append(data + i, stop - i);
            i = stop;
            if (i >= length)
                break;
        }
        step(data[i++]);
    }
}

int token_input_channel::fill() {
    char buffer[read_size];
    // A block may yield no output, for example when it is just "$(na", so reading goes on until
    // something is ready or the source stops.
    while (_out_pos == _out.size()) {
        _out.clear();
        _out_pos = 0;
        if (_ended)
            return -1;
        const int n =
            _channel->read(reinterpret_cast<unsigned char*>(buffer), static_cast<int>(read_size));
        if (n == 0)
            return 0;  // the source has nothing now
        if (n < 0) {
            if (_channel->get_error() != 0)
                return -1;  // held bytes stay pending
            _ended = true;
            _out += _held;  // an unclosed "$(" is ordinary text
            _held.clear();
            // The loop condition then delivers the released bytes first; if there were none,
            // _ended gives -1.
            continue;
        }
        scan(buffer, static_cast<size_t>(n));
    }
    return 1;
}

int token_input_channel::read(unsigned char* buffer, int count) {
    if (count <= 0)
        return 0;
    const int state = fill();
    if (state <= 0)
        return state;
    // Delivers what is ready without filling again, so a read may return fewer bytes than asked
    // for before the end.
    const size_t n = std::min(static_cast<size_t>(count), _out.size() - _out_pos);
    std::memcpy(buffer, _out.data() + _out_pos, n);
    _out_pos += n;
    return static_cast<int>(n);
}

int token_input_channel::read() {
    unsigned char c = 0;
    return read(&c, 1) == 1 ? c : -1;
}

long token_input_channel::ignore(long count) {
    long skipped = 0;
    while (skipped < count && fill() > 0) {
        // Counts bytes after substitution: a "$(v)" replaced by "hello" counts as 5, not 4.
        const size_t n = std::min(static_cast<size_t>(count - skipped), _out.size() - _out_pos);
        _out_pos += n;
        skipped += static_cast<long>(n);
    }
    return skipped;
}
