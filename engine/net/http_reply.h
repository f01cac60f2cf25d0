// http_reply: what the package stream takes from one HTTP reply, and the
// check that decides whether a reply continues the package at the byte that
// was asked for.
//
// A package is fetched with one plain GET; a broken transfer is continued
// with "Range: bytes=N-" and "If-Range: V", where V is the first reply's
// validator (validator()).  The server then sends either the rest from byte
// N (206) or, when V no longer matches or it does not do ranges, the whole
// package again (200).  check_reply() sorts every reply into what the
// stream does next.
#pragma once

#include <string>
#include <string_view>

struct http_reply {
    int status = 0;      // 0: no status line seen yet
    std::string reason;  // the status line's reason phrase (HTTP/2 has none)
    std::string etag;    // as sent, quotes and a weak "W/" included
    std::string last_modified;
    std::string location;
    long long content_length = -1;  // -1: not sent or not a number
    // "Content-Range: bytes FIRST-LAST/TOTAL": range_first is -1 when the
    // header is absent or malformed; range_total is -1 for "*".
    long long range_first = -1;
    long long range_last = -1;
    long long range_total = -1;
    bool has_content_range = false;

    // A status line ("HTTP/1.1 206 Partial Content") starts a new reply:
    // the fields are reset and the status taken.  False (and nothing
    // changed) when `line` is not a status line.
    bool take_status_line(std::string_view line);
    // One header line without its line end.  Names are matched without
    // regard to case; headers the stream does not use are ignored.
    void take_header_line(std::string_view line);

    // An ETag that If-Range may carry: not a weak one.
    bool has_strong_etag() const;
    // What If-Range carries: the strong ETag, else Last-Modified; empty
    // when the reply has neither, and a broken transfer then cannot be
    // continued safely.
    std::string validator() const;
    // The package's whole length as this reply gives it: the total of its
    // Content-Range, or the Content-Length of a 200; -1 when unknown.
    long long whole_length() const;
    // "404 Not Found" (a reason of our own when the server sent none).
    std::string status_text() const;
    // The status is worth asking again for: 408, 425, 429, 500, 502, 503,
    // 504.
    bool is_transient_status() const;
};

enum class reply_verdict {
    go_on,           // the body continues the package at the offset asked for
    skip_to_offset,  // the whole package again, the same one: its first
                     // `offset` bytes are dropped and the rest goes on
    changed,         // the package on the server is not the one being read
    retry,           // a failed or unusable reply: ask again
    fatal,           // the server refuses; asking again will not help
};

struct reply_check {
    reply_verdict verdict = reply_verdict::go_on;
    std::string why;  // for every verdict but go_on
};

// Checks the reply to a request for the package from byte `offset`.
// `first` is the package's first reply (null for the first request, which
// asks for no range): a range reply must start at `offset` and agree with
// its length, and a 200 must carry its validator and length to be taken
// as the same package.
reply_check check_reply(const http_reply& reply, long long offset, const http_reply* first);
