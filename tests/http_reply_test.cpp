// The checks of HTTP replies that decide whether a broken package transfer
// goes on, starts over or fails, and the texts of URLs and headers that may
// be shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/http_reply.h"
#include "engine/net/http_text.h"

namespace {

http_reply reply_of(const std::string& status, const std::vector<std::string>& headers) {
    http_reply r;
    EXPECT_TRUE(r.take_status_line(status)) << status;
    for (const std::string& h : headers)
        r.take_header_line(h);
    return r;
}

const http_reply& first_reply() {
    static const http_reply first = reply_of(
        "HTTP/1.1 200 OK", {"ETag: \"65a-1f40\"", "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT",
                            "Content-Length: 8000"});
    return first;
}

TEST(http_reply, parses_status_lines_and_the_headers_it_uses) {
    http_reply r = reply_of("HTTP/1.1 206 Partial Content\r\n",
                            {"content-range:  bytes 100-7999/8000 ", "CONTENT-LENGTH: 7900",
                             "ETag: W/\"weak\"", "Location: /x", "X-Other: y"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.reason, "Partial Content");
    EXPECT_EQ(r.range_first, 100);
    EXPECT_EQ(r.range_last, 7999);
    EXPECT_EQ(r.range_total, 8000);
    EXPECT_EQ(r.content_length, 7900);
    EXPECT_EQ(r.whole_length(), 8000);
    EXPECT_FALSE(r.has_strong_etag());
    EXPECT_EQ(r.validator(), "") << "a weak ETag cannot go into If-Range";
    EXPECT_EQ(r.location, "/x");

    // A new status line starts a new reply (redirects, 100 Continue).
    EXPECT_TRUE(r.take_status_line("HTTP/2 404"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.range_first, -1);
    EXPECT_EQ(r.status_text(), "404 Not Found");
    EXPECT_FALSE(r.take_status_line("Content-Type: text/html"));
    EXPECT_EQ(r.status, 404);

    // Malformed ranges and lengths are not taken.
    for (const char* bad : {"bytes 5-4/10", "bytes 0-10/10", "bytes x-4/10", "items 0-4/10",
                            "bytes 0-4", "bytes -1-4/10"}) {
        http_reply m =
            reply_of("HTTP/1.1 206 Partial Content", {std::string("Content-Range: ") + bad});
        EXPECT_EQ(m.range_first, -1) << bad;
        EXPECT_TRUE(m.has_content_range) << bad;
    }
    EXPECT_EQ(reply_of("HTTP/1.1 200 OK", {"Content-Length: 12a"}).content_length, -1);
    EXPECT_EQ(
        reply_of("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-4/*"}).whole_length(),
        -1);
    // Last-Modified serves when there is no strong ETag.
    EXPECT_EQ(
        reply_of("HTTP/1.1 200 OK", {"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT"}).validator(),
        "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST(http_reply, sorts_every_reply_into_what_the_stream_does_next) {
    struct reply_case {
        const char* what;
        std::string status;
        std::vector<std::string> headers;
        long long offset;
        bool first_request;
        reply_verdict verdict;
        const char* why;  // a part of the reason, when there is one
    };
    const std::string etag = "ETag: \"65a-1f40\"";
    const reply_case cases[] = {
        {"first reply", "HTTP/1.1 200 OK", {etag}, 0, true, reply_verdict::go_on, ""},
        {"first reply, a range from 0",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 0-7999/8000"},
         0,
         true,
         reply_verdict::go_on,
         ""},
        {"first reply, a range from elsewhere",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 10-7999/8000"},
         0,
         true,
         reply_verdict::retry,
         "byte 0"},
        {"not found", "HTTP/1.1 404 Not Found", {}, 0, true, reply_verdict::fatal, "404 Not Found"},
        {"forbidden", "HTTP/1.1 403 Forbidden", {}, 0, true, reply_verdict::fatal, "403"},
        {"an empty success",
         "HTTP/1.1 204 No Content",
         {},
         0,
         true,
         reply_verdict::fatal,
         "instead of the package"},
        {"a redirect not followed",
         "HTTP/1.1 304 Not Modified",
         {},
         0,
         true,
         reply_verdict::fatal,
         "redirect"},
        {"server trouble",
         "HTTP/1.1 503 Service Unavailable",
         {},
         0,
         true,
         reply_verdict::retry,
         "503"},
        {"too many requests",
         "HTTP/1.1 429 Too Many Requests",
         {},
         4000,
         false,
         reply_verdict::retry,
         "429"},
        {"the rest from the byte asked",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 4000-7999/8000", "Content-Length: 4000"},
         4000,
         false,
         reply_verdict::go_on,
         ""},
        {"the rest from another byte",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 4096-7999/8000"},
         4000,
         false,
         reply_verdict::retry,
         "starts at byte 4096, not at byte 4000"},
        {"a range without Content-Range",
         "HTTP/1.1 206 Partial Content",
         {},
         4000,
         false,
         reply_verdict::retry,
         "Content-Range"},
        {"a range of another length",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 4000-8999/9000"},
         4000,
         false,
         reply_verdict::retry,
         "9000"},
        {"a range whose length disagrees",
         "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 4000-7999/8000", "Content-Length: 10"},
         4000,
         false,
         reply_verdict::retry,
         "Content-Length"},
        {"range not satisfiable",
         "HTTP/1.1 416 Range Not Satisfiable",
         {"Content-Range: bytes */8000"},
         4000,
         false,
         reply_verdict::retry,
         "416"},
        {"ranges ignored, same package",
         "HTTP/1.1 200 OK",
         {etag, "Content-Length: 8000"},
         4000,
         false,
         reply_verdict::skip_to_offset,
         "ignored the range"},
        {"a new package",
         "HTTP/1.1 200 OK",
         {"ETag: \"77b-1f40\"", "Content-Length: 8000"},
         4000,
         false,
         reply_verdict::changed,
         "changed on the server"},
        {"the same ETag, another length",
         "HTTP/1.1 200 OK",
         {etag, "Content-Length: 9000"},
         4000,
         false,
         reply_verdict::changed,
         "changed on the server"},
        {"no ETag any more",
         "HTTP/1.1 200 OK",
         {"Content-Length: 8000"},
         4000,
         false,
         reply_verdict::changed,
         "now none"},
        {"gone", "HTTP/1.1 410 Gone", {}, 4000, false, reply_verdict::fatal, "410 Gone"},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.what);
        const reply_check r = check_reply(reply_of(c.status, c.headers), c.offset,
                                          c.first_request ? nullptr : &first_reply());
        EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(c.verdict)) << r.why;
        EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    }
}

TEST(http_reply, a_package_without_a_validator_is_never_spliced) {
    const http_reply first = reply_of("HTTP/1.1 200 OK", {"Content-Length: 8000"});
    EXPECT_EQ(first.validator(), "");
    const reply_check r =
        check_reply(reply_of("HTTP/1.1 200 OK", {"Content-Length: 8000"}), 100, &first);
    EXPECT_EQ(r.verdict, reply_verdict::changed);
    // With only Last-Modified, that date decides.
    const http_reply dated = reply_of("HTTP/1.1 200 OK", {"Last-Modified: A", "Content-Length: 8"});
    EXPECT_EQ(check_reply(reply_of("HTTP/1.1 200 OK", {"Last-Modified: A"}), 4, &dated).verdict,
              reply_verdict::skip_to_offset);
    EXPECT_EQ(check_reply(reply_of("HTTP/1.1 200 OK", {"Last-Modified: B"}), 4, &dated).verdict,
              reply_verdict::changed);
}

TEST(http_text, urls_and_headers_are_shown_without_credentials) {
    EXPECT_TRUE(is_http_url("http://h/p"));
    EXPECT_TRUE(is_http_url("HTTPS://h/p"));
    EXPECT_FALSE(is_http_url("ftp://h/p"));
    EXPECT_FALSE(is_http_url("http.fsp"));
    EXPECT_FALSE(is_http_url("-"));

    EXPECT_EQ(shown_url("https://user:secret@host:8443/p?q=1"), "https://***@host:8443/p?q=1");
    EXPECT_EQ(shown_url("http://user@host/p"), "http://***@host/p");
    EXPECT_EQ(shown_url("http://host/a@b"), "http://host/a@b") << "an @ in the path is no user";
    EXPECT_EQ(shown_url("http://host"), "http://host");

    for (const char* secret : {"Authorization: Bearer abc", "proxy-authorization: Basic abc",
                               "Cookie: s=abc", "X-Api-Key: abc", "X-Auth-Token: abc"})
        EXPECT_EQ(shown_header(secret).find("abc"), std::string::npos) << secret;
    EXPECT_EQ(shown_header("Accept: text/plain"), "Accept: text/plain");

    std::string why;
    EXPECT_TRUE(is_valid_header("X-Trace: 1", why));
    EXPECT_TRUE(is_valid_header("X-Empty:", why));
    for (const char* bad : {"no colon", ": no name", "Bad Name: x", "X: a\r\nInjected: b"}) {
        EXPECT_FALSE(is_valid_header(bad, why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
