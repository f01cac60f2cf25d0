/*
 * Turns the header lines of an HTTP reply into an http_reply and decides whether its body can
 * continue a package already partly read. The caller offers each line to take_status_line() first,
 * which starts a new reply, and passes those it rejects to take_header_line(). When the header is
 * complete, check_reply() weighs the reply against the offset asked for and the first accepted
 * reply, and returns a verdict with a message. Numbers that are absent or malformed count as -1,
 * meaning unknown, and comparisons of lengths skip them.
 */
#include "engine/net/http_reply.h"

#include <cctype>

namespace {

// Also removes the line end, which libcurl leaves on header lines. The result points into the
// caller's text and owns nothing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Header names ignore case. The cast is needed because tolower() is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A decimal number of at most 18 digits (no sign, no blanks); -1 otherwise.
long long number(std::string_view s) {
    // Eighteen nines are still below the limit of long long, about 9.2e18, so the loop cannot
    // overflow. Leading zeros count towards the 18.
    if (s.empty() || s.size() > 18)
        return -1;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); false when malformed.
bool parse_content_range(std::string_view v, long long& first, long long& last, long long& total) {
    if (v.size() < 6 || !same_name(v.substr(0, 5), "bytes") || v[5] != ' ')
        return false;
    v.remove_prefix(6);
    const size_t dash = v.find('-');
    const size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return false;
    first = number(v.substr(0, dash));
    last = number(v.substr(dash + 1, slash - dash - 1));
    const std::string_view t = v.substr(slash + 1);
    total = t == "*" ? -1 : number(t);
    // Positions count from 0 and LAST is included, so 0-99/100 is valid and 0-100/100 is not.
    if (first < 0 || last < first || (t != "*" && (total < 0 || last >= total)))
        return false;
    return true;
}

// Stands in for the reason phrase, which HTTP/2 and later no longer send.
const char* reason_of(int status) {
    switch (status) {
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// The answer to a status that is no package data, for either request.
reply_check refusal(const http_reply& reply, long long offset) {
    // check_reply() deals with 200 and usable 206 replies itself, so the 2xx test below meets
    // statuses such as 204. What no test catches, such as 404 or 501, is fatal.
    if (reply.status == 416)
        return {reply_verdict::retry, "the server answered " + reply.status_text() +
                                          " for the bytes from " + std::to_string(offset)};
    if (reply.is_transient_status())
        return {reply_verdict::retry, "the server answered " + reply.status_text()};
    if (reply.status >= 200 && reply.status < 300)
        return {reply_verdict::fatal,
                "the server answered " + reply.status_text() + " instead of the package"};
    if (reply.status >= 300 && reply.status < 400)
        return {reply_verdict::fatal, "the server answered " + reply.status_text() +
                                          " (a redirect that cannot be followed)"};
    if (reply.status == 0)
        return {reply_verdict::retry, "the server sent no status line"};
    return {reply_verdict::fatal, "the server answered " + reply.status_text()};
}

}  // namespace

// "HTTP/1.1 200 OK" has its space at 8, the code at 9 to 11 and the reason from 13; "HTTP/2 200",
// ten characters, is the shortest line accepted. Success clears every field of an earlier reply,
// while a rejected line leaves the object as it was.
bool http_reply::take_status_line(std::string_view line) {
    line = trim(line);
    if (line.size() < 10 || line.substr(0, 5) != "HTTP/")
        return false;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 4 > line.size())
        return false;
    const long long code = number(line.substr(space + 1, 3));
    // The code must end the line or be followed by a space, so "HTTP/1.1 2000" is rejected.
    if (code < 100 || code > 999 || (space + 4 < line.size() && line[space + 4] != ' '))
        return false;
    *this = http_reply();
    status = static_cast<int>(code);
    if (space + 4 < line.size())
        reason = std::string(trim(line.substr(space + 5)));
    return true;
}

// Splits at the first colon, so URLs and dates keep theirs. A repeated header overwrites the
// earlier value, and lines without a colon are ignored.
void http_reply::take_header_line(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_name(name, "etag")) {
        etag = std::string(value);
    } else if (same_name(name, "last-modified")) {
        last_modified = std::string(value);
    } else if (same_name(name, "location")) {
        location = std::string(value);
    } else if (same_name(name, "content-length")) {
        content_length = number(value);
    } else if (same_name(name, "content-range")) {
        has_content_range = true;
        // Clears all three together, so a half-parsed range is not mistaken for a usable one.
        if (!parse_content_range(value, range_first, range_last, range_total))
            range_first = range_last = range_total = -1;
    }
}

// A weak tag such as W/"abc" fails on its first character; If-Range requires a strong one, since
// weak tags do not promise identical bytes. The size test keeps a single quote from matching as
// both ends.
bool http_reply::has_strong_etag() const {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

// A reply with a weak ETag falls back to its date; the result is empty when it has neither.
std::string http_reply::validator() const {
    if (has_strong_etag())
        return etag;
    return last_modified;
}

// The Content-Length of a 206 covers only the part sent: "bytes 0-99/1000" comes with a length of
// 100, but the package has 1000 bytes.
long long http_reply::whole_length() const {
    if (status == 206)
        return range_total;
    if (status == 200)
        return content_length;
    return -1;
}

// Gives "404 Not Found", or the bare number when neither the server nor reason_of() has words for
// it.
std::string http_reply::status_text() const {
    std::string text = std::to_string(status);
    const std::string words = reason.empty() ? reason_of(status) : reason;
    if (!words.empty())
        text += " " + words;
    return text;
}

bool http_reply::is_transient_status() const {
    switch (status) {
        case 408:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

// `first` is null until a reply has been accepted; there is then no version to compare with, and
// only status and starting byte matter.
reply_check check_reply(const http_reply& reply, long long offset, const http_reply* first) {
    if (first == nullptr) {
        if (reply.status == 200)
            return {};
        if (reply.status == 206) {
            // A missing or malformed Content-Range leaves -1 here and ends in a retry as well.
            if (reply.range_first == 0)
                return {};
            return {reply_verdict::retry, "a partial reply that does not start at byte 0"};
        }
        return refusal(reply, offset);
    }
    if (reply.status == 206) {
        if (reply.range_first < 0)
            return {reply_verdict::retry, "a partial reply without a usable Content-Range"};
        if (reply.range_first != offset)
            return {reply_verdict::retry, "the reply starts at byte " +
                                              std::to_string(reply.range_first) + ", not at byte " +
                                              std::to_string(offset) + " as asked"};
        const long long whole = first->whole_length();
        // Compared only if both lengths are known. A mismatch is retried here, whereas a 200 with
        // another length below counts as a changed package.
        if (whole >= 0 && reply.range_total >= 0 && reply.range_total != whole)
            return {reply_verdict::retry, "the reply gives the package " +
                                              std::to_string(reply.range_total) +
                                              " bytes, the first reply " + std::to_string(whole)};
        // Both ends are included: 500-999 must come with a Content-Length of 500.
        if (reply.content_length >= 0 &&
            reply.content_length != reply.range_last - reply.range_first + 1)
            return {reply_verdict::retry,
                    "the reply's Content-Length does not match its "
                    "Content-Range"};
        return {};
    }
    if (reply.status == 200) {
        const std::string was = first->validator();
        if (was.empty())
            return {reply_verdict::changed,
                    "the server sends neither an ETag nor a Last-Modified date, so a changed "
                    "package cannot be told from the one being read"};
        const bool by_etag = first->has_strong_etag();
        // Compares the same kind of validator the first reply offered. If that was a strong ETag,
        // a reply with only a weak one or a date leaves `now` empty and counts as changed.
        const std::string now =
            by_etag ? (reply.has_strong_etag() ? reply.etag : std::string()) : reply.last_modified;
        const char* what = by_etag ? "ETag" : "Last-Modified";
        if (now != was)
            return {reply_verdict::changed,
                    "the package changed on the server (" + std::string(what) + " " + was +
                        (now.empty() ? std::string(", now none") : ", now " + now) + ")"};
        const long long whole = first->whole_length();
        // Catches a package of another length even under an unchanged validator.
        if (whole >= 0 && reply.content_length >= 0 && reply.content_length != whole)
            return {reply_verdict::changed, "the package changed on the server (" +
                                                std::to_string(whole) + " bytes, now " +
                                                std::to_string(reply.content_length) + ")"};
        // The same package from byte 0: the caller must discard everything before `offset`.
        return {reply_verdict::skip_to_offset,
                "the server ignored the range and sent the whole package again"};
    }
    return refusal(reply, offset);
}
