/*
 * Drives one libcurl easy handle through a multi handle on the caller's thread, so data moves only
 * while start() or a read waits for it. A read that finds the buffer empty calls fill(), which
 * opens a request at `pos` when none is active, lets pump() run it and has finish() sort the way
 * it ended into end of package, another attempt or failure. Inside pump(), libcurl calls
 * on_header() and on_body(), which build the reply, check it against the first one and append to
 * the buffer. Reconnecting sends nothing itself; the next read opens the request.
 */
#include "engine/net/http_package_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "engine/net/curl_library.h"
#include "engine/net/http_reply.h"
#include "engine/net/http_text.h"
#include "engine/run/trace.h"

#define HTTP_TRACE(...) FSD_TRACE_LINE_(3, " [I] ", "http_package_stream", __VA_ARGS__)
#define HTTP_TRACE_W(...) FSD_TRACE_LINE_(2, " [W] ", "http_package_stream", __VA_ARGS__)
#define HTTP_TRACE_E(...) FSD_TRACE_LINE_(1, " [E] ", "http_package_stream", __VA_ARGS__)

namespace {

using steady = std::chrono::steady_clock;

// Received bytes wait here until the reader takes them; past this much the
// transfer is paused, so a slow reader holds the server back through TCP.
constexpr size_t pause_at = 1 << 20;
// Bytes libcurl reads from the socket at a time.
constexpr long receive_buffer = 256 * 1024;
// The longest wait between two retries.
constexpr double longest_wait = 60.0;

// Failures of libcurl that asking again will not mend.
bool is_final(CURLcode code) {
    // Codes not listed, such as a dropped connection or a timeout, count as worth another attempt.
    // CURLE_WRITE_ERROR, which take_body() provokes by returning 0, needs no entry because
    // finish() looks at `refused` first.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_LOGIN_DENIED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// libcurl holds raw pointers to this object (callback data) and to its error buffer, so it must
// not move while the easy handle lives; the stream keeps it behind a unique_ptr.
struct http_package_stream::impl {
    // How a transfer ended.
    enum class ending { complete, retry, changed, fatal };

    std::string url;
    http_options options;
    std::string shown;
    const curl_library* curl = nullptr;
    std::string setup_failure;  // why setup() failed, when it says
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // libcurl keeps this pointer without copying the list, so the list must outlive every transfer
    // that uses it.
    curl_slist* request_headers = nullptr;
    char curl_error[CURL_ERROR_SIZE] = {};

    // The transfer under way.
    bool active = false;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    http_reply reply;
    bool head_done = false;  // the blank line that ends the reply's header arrived
    bool checked = false;    // the reply was checked before its first byte was taken
    reply_check verdict;     // what the check said (when it stopped the transfer)
    bool refused = false;    // the check stopped the transfer
    long long asked = 0;     // the offset the request asked for
    // Begins equal to `asked`; check() then moves it to where the body really starts, which is 0
    // when the server sends the whole package.
    long long next = 0;      // the package offset of the next body byte
    long long taken = 0;     // bytes of the package this transfer delivered
    steady::time_point last_byte;

    // The package.
    bool have_first = false;
    // Copied once, from the first accepted reply, and not replaced: later replies are all compared
    // with the same version of the package, however often the transfer breaks.
    http_reply first;
    std::vector<unsigned char> buffer;
    size_t buffer_pos = 0;
    // Once a transfer is past `asked`, pos + buffered() equals `next`.
    long long pos = 0;   // offset of the next byte read() delivers
    long long high = 0;  // every byte below has been received
    bool at_end = false;
    bool closed = false;
    // Permanent, unlike `closed` and `at_end`, which reconnect() clears.
    bool dead = false;
    bool changed = false;
    int error = 0;
    std::string failure;

    int failures = 0;  // attempts in a row that delivered nothing
    int requests = 0;
    long long received = 0;
    long long twice = 0;

    size_t buffered() const { return buffer.size() - buffer_pos; }

    // On failure the handles already made are left for the destructor, and the constructor marks
    // the stream dead.
    bool setup() {
        curl = curl_library::get(setup_failure);
        if (curl == nullptr)
            return false;
        multi = curl->multi_init();
        easy = curl->easy_init();
        if (multi == nullptr || easy == nullptr)
            return false;
        curl->easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl->easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
        // Keeps libcurl from using signals for its timeouts, which would disturb other threads of
        // the process.
        curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl->easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl->easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer);
        curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error);
        curl->easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        // At least 1, because libcurl reads 0 as its own default timeout: 30 s gives 30000, while
        // 0.0002 s rounds to 0 and becomes 1.
        const long connect_ms = std::max(1L, std::lround(options.stall_timeout * 1000.0));
        curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        curl->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.insecure ? 0L : 1L);
        curl->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.insecure ? 0L : 2L);
        if (!options.cacert.empty())
            curl->easy_setopt(easy, CURLOPT_CAINFO, options.cacert.c_str());
        // CURLOPT_FAILONERROR stays off, so a 404 or 503 arrives as an ordinary reply and the
        // transfer may end with CURLE_OK; the status is judged by check_reply(), not by libcurl.
        curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &impl::on_header);
        curl->easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &impl::on_body);
        curl->easy_setopt(easy, CURLOPT_WRITEDATA, this);
        return true;
    }

    // Without the library there are no functions to call and nothing was made. Otherwise the easy
    // handle leaves the multi handle before either is cleaned up, and the header list goes last
    // because the easy handle refers to it.
    ~impl() {
        if (curl == nullptr)
            return;
        stop_transfer();
        if (multi != nullptr)
            curl->multi_cleanup(multi);
        if (easy != nullptr)
            curl->easy_cleanup(easy);
        curl->slist_free_all(request_headers);
    }

    // libcurl calls this once per header line, for every reply of a redirect chain. A status line
    // makes take_status_line() start the reply afresh, so what remains at the end is the last
    // reply alone. Returning anything but `n` would abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* p = static_cast<impl*>(self);
        const size_t n = size * count;
        const std::string_view line(data, n);
        p->last_byte = steady::now();
        if (!p->reply.take_status_line(line)) {
            std::string_view text = line;
            while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
                text.remove_suffix(1);
            if (text.empty()) {
                // finish() relies on this to tell a complete header from one cut off by a closed
                // connection.
                p->head_done = true;
                return n;
            }
            p->reply.take_header_line(text);
            HTTP_TRACE("< %s", shown_header(text).c_str());
        } else {
            p->head_done = false;
            HTTP_TRACE("< %d %s", p->reply.status, p->reply.reason.c_str());
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        return static_cast<impl*>(self)->take_body(reinterpret_cast<unsigned char*>(data),
                                                   size * count);
    }

    // The steps are ordered: redirect bodies are discarded before the check, which would refuse
    // their status, and a refused reply puts nothing in the buffer or the counters.
    size_t take_body(const unsigned char* data, size_t n) {
        last_byte = steady::now();
        // The body of a redirect that is being followed.
        if (reply.status >= 300 && reply.status < 400 && !reply.location.empty())
            return n;
        if (!checked && !check())
            return 0;  // ends the transfer (CURLE_WRITE_ERROR); the verdict says why
        // After a pause libcurl delivers the same block again, so nothing may be counted or stored
        // before this return. The test comes before the insert, so the buffer can exceed the
        // limit, but by less than one block.
        if (buffered() >= pause_at) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        received += static_cast<long long>(n);
        const long long end = next + static_cast<long long>(n);
        // With high = 1000, a block from 800 to 1200 adds min(1000, 1200) - 800 = 200. Bytes
        // dropped below count too, since they did travel again.
        if (next < high)
            twice += std::min(high, end) - next;
        high = std::max(high, end);
        // Bytes before the offset asked for (a server that ignores ranges).
        size_t drop = 0;
        // With asked = 1000 and blocks of 400, the first two are dropped whole; the third starts
        // at 800, so 200 bytes are dropped and 200 kept.
        if (next < asked)
            drop =
                static_cast<size_t>(std::min<long long>(asked - next, static_cast<long long>(n)));
        // Bytes already read are discarded only once the buffer is used up, so no read has to
        // shift the rest, and clear() keeps the allocation for the next block.
        if (buffer_pos == buffer.size()) {
            buffer.clear();
            buffer_pos = 0;
        }
        buffer.insert(buffer.end(), data + drop, data + n);
        taken += static_cast<long long>(n - drop);
        next = end;
        return n;
    }

    // Checks the reply before its first byte is taken.  False when it
    // cannot go on (the verdict says what it is).
    bool check() {
        // Set first, so each transfer is judged once: here from take_body(), or from finish() when
        // no body came.
        checked = true;
        verdict = check_reply(reply, asked, have_first ? &first : nullptr);
        switch (verdict.verdict) {
            case reply_verdict::go_on:
                if (!have_first) {
                    first = reply;
                    have_first = true;
                    HTTP_TRACE("the package has %lld bytes; validator %s", first.whole_length(),
                               first.validator().empty() ? "(none)" : first.validator().c_str());
                }
                // A first request carries no Range even if reconnect(100) came before it; a 200
                // then starts at 0 and take_body() drops the first 100 bytes.
                next = reply.status == 206 ? reply.range_first : 0;
                return true;
            case reply_verdict::skip_to_offset:
                HTTP_TRACE_W("%s: dropping its first %lld bytes", verdict.why.c_str(), asked);
                next = 0;
                return true;
            default:
                refused = true;
                return false;
        }
    }

    void set_request(long long offset) {
        // Call this only while the easy handle is detached: the old list is freed here, and the
        // handle points at it until CURLOPT_HTTPHEADER is set again below.
        curl->slist_free_all(request_headers);
        request_headers = nullptr;
        for (const std::string& h : options.headers)
            request_headers = curl->slist_append(request_headers, h.c_str());
        std::string range;
        if (have_first) {
            // Every request after the first asks for the rest from `offset`,
            // of the package the first reply described.
            range = std::to_string(offset) + "-";
            // If-Range asks the server for the range only if the package still has this validator,
            // and for the whole package otherwise. A changed package therefore shows up as a 200,
            // which check_reply() recognizes.
            const std::string validator = first.validator();
            if (!validator.empty())
                request_headers =
                    curl->slist_append(request_headers, ("If-Range: " + validator).c_str());
        }
        curl->easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers);
        // Offset 5000 gives "5000-", sent as "bytes=5000-". The handle is reused and keeps its
        // options, so nullptr is needed to clear a range.
        curl->easy_setopt(easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
        HTTP_TRACE("GET %s%s%s", shown.c_str(), range.empty() ? "" : " bytes ", range.c_str());
        for (const std::string& h : options.headers)
            HTTP_TRACE("> %s", shown_header(h).c_str());
    }

    bool begin_transfer() {
        // A later request must name the version it continues. fill() tests for the end of the
        // package first, so one without a validator that arrived whole still ends normally.
        if (have_first && first.validator().empty()) {
            give_up(true, "the package stream broke at byte " + std::to_string(pos) + " and " +
                              "the server sends neither an ETag nor a Last-Modified date, so "
                              "the rest cannot be fetched safely");
            return false;
        }
        reply = http_reply();
        // Leftovers of the previous attempt would mislead the next: with `done` still set, pump()
        // would report the end before sending anything.
        checked = refused = done = paused = head_done = false;
        verdict = reply_check();
        result = CURLE_OK;
        curl_error[0] = '\0';
        // The buffer is empty whenever fill() gets here, so the first byte missing is the next one
        // read() delivers.
        asked = next = pos;
        taken = 0;
        set_request(pos);
        if (curl->multi_add_handle(multi, easy) != CURLM_OK) {
            give_up(false, "cannot start a transfer");
            return false;
        }
        active = true;
        ++requests;
        last_byte = steady::now();
        return true;
    }

    // May be called at any time, even when the library failed to load: `curl` is used only if a
    // transfer is active. Bytes already buffered stay.
    void stop_transfer() {
        if (active)
            curl->multi_remove_handle(multi, easy);
        active = false;
        paused = false;
    }

    // Runs the transfer until bytes wait in the buffer, it ended, or it
    // stalled.  0: bytes; 1: ended; 2: stalled.
    int pump() {
        // Waiting bytes are reported before the end, so a transfer's last block is delivered
        // first; `done` stays set and the next call returns 1.
        const auto stall = std::chrono::duration<double>(options.stall_timeout);
        for (;;) {
            if (buffered() > 0)
                return 0;
            if (done)
                return 1;
            // Reached only with an empty buffer. easy_pause() may call on_body() before it
            // returns, hence the jump back to test the buffer again.
            if (paused) {
                paused = false;
                curl->easy_pause(easy, CURLPAUSE_CONT);
                continue;
            }
            int running = 0;
            // Runs before the stall test, so bytes that arrived while the reader was busy are
            // collected before the silence is measured.
            curl->multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl->multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
                    done = true;
                    result = m->data.result;
                }
            }
            if (buffered() > 0)
                return 0;
            if (done)
                return 1;
            const auto waited = steady::now() - last_byte;
            if (waited >= stall)
                return 2;
            const double rest = std::chrono::duration<double>(stall - waited).count();
            // Sleeps for what is left of the stall time, at most a second at a time: 30 s left
            // gives 1000 ms, 0.2 s gives 200. The minimum of 1 avoids spinning when less than a
            // millisecond remains.
            const int ms = static_cast<int>(std::clamp(rest * 1000.0, 1.0, 1000.0));
            curl->multi_poll(multi, nullptr, 0, ms, nullptr);
        }
    }

    // How the transfer that stopped ended, and why.
    ending finish(int how, std::string& why) {
        // The tests go from the most specific cause to the least. A stalled transfer comes first
        // because its `result` is still CURLE_OK, the value begin_transfer() set.
        stop_transfer();
        if (how == 2) {
            why = "no data arrived for " + seconds(options.stall_timeout);
            return ending::retry;
        }
        if (result == CURLE_OK && !head_done) {
            why = "the reply's header was cut off";
            return ending::retry;
        }
        // A reply without a body (an error page, a 416) is checked here.
        if (result == CURLE_OK && !checked)
            check();
        // Must precede the test of `result`: a reply refused in take_body() also ends with
        // CURLE_WRITE_ERROR, whose text would hide the real reason.
        if (refused) {
            why = verdict.why;
            switch (verdict.verdict) {
                case reply_verdict::changed:
                    return ending::changed;
                case reply_verdict::fatal:
                    return ending::fatal;
                default:
                    return ending::retry;
            }
        }
        if (result != CURLE_OK) {
            why = curl->easy_strerror(result);
            if (curl_error[0] != '\0' && why != curl_error)
                why += std::string(" (") + curl_error + ")";
            return is_final(result) ? ending::fatal : ending::retry;
        }
        // The server resent the package from byte 0 but finished before the offset wanted, so
        // nothing new was delivered.
        if (next < asked) {
            why = "the whole package sent again ended before byte " + std::to_string(asked);
            return ending::retry;
        }
        return ending::complete;
    }

    static std::string seconds(double s) {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", s);
        return text;
    }

    // Final: fill() and read() fail from here on and reconnect() returns 0. It also works after a
    // failed setup(), when `curl` may be null.
    void give_up(bool package_changed, const std::string& why) {
        stop_transfer();
        dead = true;
        changed = package_changed;
        error = CHANNEL_NETWORK_ERROR;
        failure = why;
        HTTP_TRACE_E("%s: %s", shown.c_str(), why.c_str());
    }

    // Makes bytes wait in the buffer, or finds the end of the package.
    // False when the stream failed.
    bool fill() {
        for (;;) {
            if (dead || closed)
                return false;
            if (!active) {
                const long long whole = have_first ? first.whole_length() : -1;
                // Answered without a request, since there are no bytes left to ask for; this also
                // covers an empty package and a reconnect() to the end.
                if (whole >= 0 && pos >= whole) {
                    at_end = true;
                    return true;
                }
                if (!begin_transfer())
                    return false;
            }
            const int how = pump();
            if (how == 0) {
                // The transfer stays active, and a later call resumes pumping it.
                failures = 0;
                return true;
            }
            std::string why;
            ending e = finish(how, why);
            if (e == ending::complete) {
                const long long whole = have_first ? first.whole_length() : -1;
                // pump() reports an end only with the buffer empty, so `pos` already covers
                // everything received. If the length is unknown, a clean end of the transfer is
                // taken as the end of the package.
                if (whole < 0 || pos >= whole) {
                    at_end = true;
                    return true;
                }
                // A reply that covered only part of the rest: ask for more.
                why = "the reply ended at byte " + std::to_string(pos) + " of " +
                      std::to_string(whole);
                e = ending::retry;
            }
            if (e == ending::changed || e == ending::fatal) {
                give_up(e == ending::changed, why);
                return false;
            }
            // `taken` leaves out dropped bytes, so a resend that breaks before the wanted offset
            // counts as a failed attempt and cannot repeat forever.
            if (taken > 0) {
                // It delivered bytes before it broke: continue at once.
                HTTP_TRACE_W("the transfer broke at byte %lld: %s; continuing", pos, why.c_str());
                failures = 0;
                continue;
            }
            ++failures;
            // With retries = 5 the sixth failure in a row gives up; with 0 the first does.
            if (failures > options.retries) {
                give_up(false, "gave up after " + std::to_string(failures) +
                                   (failures == 1 ? " attempt" : " attempts") +
                                   (pos > 0 ? " to continue at byte " + std::to_string(pos)
                                            : std::string()) +
                                   ": " + why);
                return false;
            }
            // With retry_wait = 1 the waits are 1, 2, 4, 8 and 16 s; a seventh would be 64 and is
            // cut to 60. The sleep blocks the calling thread.
            const double wait =
                std::min(longest_wait, options.retry_wait * std::pow(2.0, failures - 1));
            HTTP_TRACE_W("attempt %d failed: %s; next in %g s", failures, why.c_str(), wait);
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    }
};

http_package_stream::http_package_stream(std::string url, http_options options)
    : _p(std::make_unique<impl>()) {
    _p->url = std::move(url);
    _p->options = std::move(options);
    // Set before setup(), because give_up() writes this name to the trace.
    _p->shown = shown_url(_p->url);
    if (!_p->setup())
        _p->give_up(false, _p->setup_failure.empty() ? std::string("cannot set up a transfer")
                                                     : _p->setup_failure);
}

http_package_stream::~http_package_stream() = default;

// Optional: a read on a fresh stream sends the first request in the same way. An empty package
// also returns true.
bool http_package_stream::start() {
    return _p->fill();
}

// Returns 1 when the stream can continue at `offset`, 0 when it is dead or the offset is negative.
// Keeping a transfer already at that byte matters for a package without a validator, where a new
// request would end the stream.
int http_package_stream::reconnect(long offset) {
    impl& p = *_p;
    if (p.dead || offset < 0)
        return 0;
    // The transfer under way already delivers that byte next.
    if (p.active && !p.closed && offset == p.pos && p.error == 0)
        return 1;
    p.stop_transfer();
    // Buffered bytes go even if `offset` lies among them; they are fetched again and counted as
    // received twice.
    p.buffer.clear();
    p.buffer_pos = 0;
    p.pos = offset;
    p.at_end = false;
    p.closed = false;
    p.error = 0;
    return 1;
}

long http_package_stream::get_offset() const {
    return static_cast<long>(_p->pos);
}

// The byte is unsigned, so 0xFF comes back as 255 and cannot be confused with -1.
int http_package_stream::read() {
    unsigned char b = 0;
    return read(&b, 1) == 1 ? b : -1;
}

// Blocks only while the buffer is empty, then returns what is there, so fewer than `count` bytes
// does not mean the end. After -1, get_error() tells a failed stream (nonzero) from the end of the
// package (0).
int http_package_stream::read(unsigned char* buffer, int count) {
    impl& p = *_p;
    if (p.dead || p.closed)
        return -1;
    if (count <= 0)
        return 0;
    if (p.buffered() == 0) {
        // fill() also succeeds at the end of the package, with nothing in the buffer, hence the
        // last test.
        if (p.at_end || !p.fill() || p.buffered() == 0)
            return -1;
    }
    const size_t n = std::min(p.buffered(), static_cast<size_t>(count));
    std::memcpy(buffer, p.buffer.data() + p.buffer_pos, n);
    p.buffer_pos += n;
    p.pos += static_cast<long long>(n);
    return static_cast<int>(n);
}

// Skips by reading, so the bytes still come over the network. Returns fewer than `count` when the
// package ends or the stream fails, and 0 for a negative count.
long http_package_stream::ignore(long count) {
    unsigned char scratch[4096];
    long done = 0;
    while (done < count) {
        const int n = read(scratch, static_cast<int>(std::min<long>(count - done, sizeof scratch)));
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// Keeps `pos` and the first reply, so a later reconnect() can continue the same package.
void http_package_stream::close() {
    _p->stop_transfer();
    _p->buffer.clear();
    _p->buffer_pos = 0;
    _p->closed = true;
}

int http_package_stream::get_error() {
    return _p->error;
}

long long http_package_stream::size() const {
    return _p->have_first ? _p->first.whole_length() : -1;
}

bool http_package_stream::changed() const {
    return _p->changed;
}

const std::string& http_package_stream::failure() const {
    return _p->failure;
}

const std::string& http_package_stream::shown_name() const {
    return _p->shown;
}

int http_package_stream::requests() const {
    return _p->requests;
}

// The lower bound covers a stream whose setup failed before any request was sent.
int http_package_stream::reconnections() const {
    return std::max(0, _p->requests - 1);
}

long long http_package_stream::bytes_received() const {
    return _p->received;
}

long long http_package_stream::bytes_fetched_twice() const {
    return _p->twice;
}
