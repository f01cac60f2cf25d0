/*
 * Offers one way to read a package from a file, a URL or standard input. The constructor chooses
 * the stream from the name, open() reports whether it can be used, and reads then pass through to
 * it, cut short at the offsets in _breaks. Once a break has fired, reads fail until reconnect()
 * succeeds. For a URL, _http points to the same stream that _stream owns; it is null otherwise,
 * and the questions about the fetch then answer false or 0.
 */
#include "cli/fsdeploy/package_source.h"

#include <algorithm>
#include <cerrno>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/net/http_text.h"

namespace {

// Standard input, read once from start to end.  It cannot be asked for
// bytes again, so it never reconnects.
class stdin_package_stream : public package_stream {
  public:
    int reconnect(long) override { return 0; }
    long get_offset() const override { return _offset; }
    int read() override {
        unsigned char b = 0;
        return read(&b, 1) == 1 ? b : -1;
    }
    // Returns the bytes got, which may be fewer than asked for, as a pipe gives what it has. -1
    // means the end or an error, and get_error() tells which; a count of zero or less gives 0.
    int read(unsigned char* buffer, int count) override {
        if (_error != 0 || _ended)
            return -1;
        if (count <= 0)
            return 0;
        for (;;) {
            const ssize_t got = env::current()->read(0, buffer, static_cast<size_t>(count));
            // A signal came before any data: nothing was lost, so the read is simply tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                _error = CHANNEL_READ_ERROR;
            if (got <= 0) {
                // Remembered for errors too, so later calls do not touch the descriptor again; a
                // terminal could otherwise deliver more after its end of file.
                _ended = true;
                return -1;
            }
            _offset += static_cast<long>(got);
            return static_cast<int>(got);
        }
    }
    // A pipe cannot seek, so bytes are skipped by reading and dropping them. Skipping 10000 takes
    // at least three reads: 4096, 4096 and 1808. A smaller result means the stream ended or
    // failed.
    long ignore(long count) override {
        unsigned char scratch[4096];
        long done = 0;
        while (done < count) {
            const int n =
                read(scratch, static_cast<int>(std::min<long>(count - done, sizeof scratch)));
            if (n <= 0)
                break;
            done += n;
        }
        return done;
    }
    // Standard input stays open for the process.
    void close() override {}
    int get_error() override { return _error; }

  private:
    long _offset = 0;
    int _error = 0;
    bool _ended = false;
};

}  // namespace

package_source::package_source(const std::string& name, const http_options& http)
    : _name(name), _shown(name) {
    // Tested first, so "-" never names a file; a file of that name can be given as "./-".
    if (name == "-") {
        _kind = kind::standard_input;
        _shown = "standard input";
        _stream = std::make_unique<stdin_package_stream>();
    } else if (is_http_url(name)) {
        _kind = kind::url;
        auto stream = std::make_unique<http_package_stream>(name, http);
        // Taken before the move below, which leaves `stream` empty.
        _http = stream.get();
        _shown = stream->shown_name();
        _stream = std::move(stream);
    } else {
        _kind = kind::file;
        _stream = std::make_unique<file_package_stream>(pathname(name));
    }
}

package_source::~package_source() = default;

bool package_source::open(std::string& error) {
    // A file's stream exists since construction, so only its error state is looked at; a URL's
    // transfer is started here.
    switch (_kind) {
        case kind::file:
            if (_stream->get_error() == 0)
                return true;
            error = "cannot open the package " + _shown;
            return false;
        case kind::url:
            if (_http->start())
                return true;
            error = "cannot fetch the package " + _shown + ": " + _http->failure();
            return false;
        case kind::standard_input:
            return true;
    }
    return false;
}

// The file's size is looked up by name at each call. 0 also stands for a size that is not known:
// standard input, or a URL whose stream reports a negative one.
long package_source::size() const {
    if (_kind == kind::file)
        return static_cast<long>(file(pathname(_name)).get_size());
    if (_kind == kind::url)
        return static_cast<long>(std::max<long long>(0, _http->size()));
    return 0;
}

std::string package_source::failure() const {
    // A reason from the HTTP stream goes first; _failure holds the one that reconnect() records
    // for standard input.
    if (_http != nullptr && !_http->failure().empty())
        return "the package " + _shown + " cannot be read on: " + _http->failure();
    return _failure;
}

bool package_source::changed_on_server() const {
    return _http != nullptr && _http->changed();
}

int package_source::own_reconnections() const {
    return _http != nullptr ? _http->reconnections() : 0;
}

long long package_source::bytes_fetched_twice() const {
    return _http != nullptr ? _http->bytes_fetched_twice() : 0;
}

int package_source::reconnect(long offset) {
    if (!_stream->reconnect(offset)) {
        // Only the first failure is recorded, so a second attempt does not replace its byte
        // position.
        if (_kind == kind::standard_input && _failure.empty())
            _failure = "the package stream from standard input broke at byte " +
                       std::to_string(_stream->get_offset()) +
                       ", and standard input cannot be read again: the run cannot be resumed";
        return 0;
    }
    // Cleared only on success: after a failed attempt a fired break keeps refusing reads.
    _broken = false;
    return 1;
}

// The byte is unsigned, so the value 255 is returned as 255 and cannot be confused with -1.
int package_source::read() {
    unsigned char c;
    return read(&c, 1) == 1 ? c : -1;
}

int package_source::read(unsigned char* buffer, int count) {
    if (_broken || count <= 0)
        return -1;
    // Deliver up to the next break point that has not fired yet.
    const long offset = _stream->get_offset();
    // Finds the first break at or after the offset. At offset 1000 with a break at 1500, a request
    // for 4096 is cut to 500; the next call stands at 1500, removes the break and returns -1.
    // Being removed, it does not fire again after a reconnect.
    auto next = _breaks.lower_bound(offset);
    if (next != _breaks.end()) {
        if (*next == offset) {
            _breaks.erase(next);
            _broken = true;
            return -1;
        }
        // The minimum is taken as a long and is at most `count`, so a break very far ahead cannot
        // overflow the int.
        count = static_cast<int>(std::min<long>(count, *next - offset));
    }
    return _stream->read(buffer, count);
}

// Goes through this class's own read(), so a break inside the skipped stretch still fires. A
// result below `count` tells the caller that the skip stopped early.
long package_source::ignore(long count) {
    unsigned char scratch[4096];
    long done = 0;
    while (done < count) {
        int n = read(scratch, static_cast<int>(std::min<long>(count - done, sizeof scratch)));
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}
