/*
 * Compresses the bytes written to it and passes the result to the next channel. The engine appends
 * its output to _out, which emit() hands on and empties after each step. The first failure of the
 * engine stays in _error and stops further compression. finish() ends the stream once, and close()
 * calls it before closing the next channel.
 */
#include "engine/archive/compressing_channel.h"

compressing_channel::compressing_channel(output_channel* dest, compressor* engine, int buffer_size,
                                         bool pieces)
    : filter_output_channel(dest),
      _engine(engine),
      _buffer_size(buffer_size > 0 ? buffer_size : 1),
      _pieces(pieces) {
    if (_engine == nullptr || !_engine->ok())
        _error = CHANNEL_WRITE_ERROR;
}

void compressing_channel::write(int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    write(&b, 1);
}

void compressing_channel::write(unsigned char* buffer, int count) {
    if (count <= 0)
        return;
    // A write after finish() is itself an error; an earlier error code is kept.
    if (_error != 0 || _finished) {
        _error = _error != 0 ? _error : CHANNEL_WRITE_ERROR;
        return;
    }
    while (count > 0) {
        // Input is cut at piece boundaries: with 10 bytes left in the piece, a write of 25 is
        // taken as 10, then 15.
        const int take = count < piece_size - _in_piece ? count : piece_size - _in_piece;
        _in_piece += take;
        const bool whole = _pieces && _in_piece == piece_size;
        if (!_engine->compress(buffer, static_cast<size_t>(take),
                               whole ? compressor::sync_flush : compressor::no_flush, _out)) {
            _error = CHANNEL_WRITE_ERROR;
            return;
        }
        _total_in += take;
        if (whole) {
            _in_piece = 0;
            _unflushed = 0;
        } else {
            // The count wraps without pieces too; otherwise `take` would become 0 and the loop
            // would never end.
            if (_in_piece == piece_size)
                _in_piece = 0;
            _unflushed += take;
        }
        buffer += take;
        count -= take;
        emit();
        if (get_error() != 0)
            return;
    }
}

void compressing_channel::emit() {
    size_t done = 0;
    while (done < _out.size()) {
        size_t n = _out.size() - done;
        if (n > static_cast<size_t>(_buffer_size))
            n = static_cast<size_t>(_buffer_size);
        _channel->write(_out.data() + done, static_cast<int>(n));
        done += n;
    }
    _out.clear();
}

void compressing_channel::flush() {
    // Only input since the last sync flush calls for another, so repeated flushes add nothing to
    // the stream.
    if (_error == 0 && !_finished && _unflushed > 0) {
        if (!_engine->compress(nullptr, 0, compressor::sync_flush, _out)) {
            _error = CHANNEL_WRITE_ERROR;
            return;
        }
        _unflushed = 0;
        emit();
    }
    _channel->flush();
}

void compressing_channel::finish() {
    if (_finished)
        return;
    // Set before the error check, so a failed finish is not tried again.
    _finished = true;
    if (_error != 0)
        return;
    if (!_engine->compress(nullptr, 0, compressor::finish, _out)) {
        _error = CHANNEL_WRITE_ERROR;
        return;
    }
    emit();
    _channel->flush();
}

void compressing_channel::close() {
    if (_closed)
        return;
    _closed = true;
    finish();
    _channel->close();
}

int compressing_channel::get_error() {
    return _error != 0 ? _error : _channel->get_error();
}
