// http_package_stream: a package stream fetched over HTTP or HTTPS (libcurl)
// that continues a broken transfer by itself, so that the archive reader
// above it sees one unbroken stream.
//
// The first request is a plain GET.  When a transfer breaks (the connection
// drops or resets, the reply is shorter than announced, no byte arrives for
// the stall timeout, the server answers 5xx or 416, or a range reply starts
// at another byte), the stream asks again from the first byte it has not
// received, with "Range: bytes=N-" and "If-Range" carrying the first
// reply's strong ETag (or its Last-Modified date), and checks the reply
// (check_reply): a 206 from byte N goes on; a 200 with the same validator
// and length (a server that ignores ranges) is read from its start and its
// first N bytes dropped; a 200 with another validator means the package
// changed on the server, and so does any break of a package whose first
// reply had no validator: the stream fails then (changed() is set) and never
// splices two versions.  Nothing received is read twice except by a server
// that ignores ranges.
//
// Attempts that deliver no new byte are bounded: after `retries` of them in
// a row the stream gives up.  Before retry k the stream waits retry_wait *
// 2^(k-1) seconds (at most 60); a transfer that delivered bytes before it
// broke is continued at once.  Replies that asking again cannot mend (4xx
// but 408/425/429, a certificate that cannot be verified, too many
// redirects, an unknown host) fail at once.
//
// A stream that failed for good reports CHANNEL_NETWORK_ERROR (the stream
// broke off, so whoever reads it drops what it began to write), says why in
// failure() (with the URL shown without its user and password), and
// refuses reconnect().  reconnect(offset) otherwise continues at any
// offset, so the package driver's own resume works over HTTP too.
//
// TLS peers and host names are verified unless `insecure`; `cacert` names
// the authorities to trust instead of the system's.  Redirects are followed
// (http and https only, at most max_redirects).  Proxies come from the
// environment as curl takes them (http_proxy, https_proxy, all_proxy,
// no_proxy).  Header values that carry credentials and the user:password
// part of the URL never reach a trace line or a message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/channels/package_stream.h"

struct http_options {
    int retries = 5;
    double retry_wait = 1.0;           // seconds before the first retry
    double stall_timeout = 30.0;       // seconds without a byte that end a transfer
    bool insecure = false;             // skip the verification of the TLS peer
    std::string cacert;                // a file of trusted authorities (PEM)
    std::vector<std::string> headers;  // "Name: value", sent with every request
    int max_redirects = 10;
    std::string user_agent = "fsdeploy";
};

class http_package_stream : public package_stream {
  public:
    http_package_stream(std::string url, http_options options);
    ~http_package_stream() override;
    http_package_stream(const http_package_stream&) = delete;
    http_package_stream& operator=(const http_package_stream&) = delete;

    // Sends the first request and waits for the first bytes of the package
    // (with retries).  False when the stream failed; failure() says why.
    bool start();

    int reconnect(long offset) override;
    long get_offset() const override;
    int read() override;
    // Up to `count` bytes; -1 at the end of the package or on failure.
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    // Drops the transfer; reads fail until reconnect().
    void close() override;
    int get_error() override;

    // The package's length as the first reply gave it (-1: unknown).
    long long size() const;
    // The stream failed because the package on the server is not the one
    // it began to read.
    bool changed() const;
    // Why the stream failed for good (empty while it has not).
    const std::string& failure() const;
    // The URL as it may be shown.
    const std::string& shown_name() const;

    // Requests sent, requests after the first (reconnections), body bytes
    // received, and body bytes received that had been received before.
    int requests() const;
    int reconnections() const;
    long long bytes_received() const;
    long long bytes_fetched_twice() const;

  private:
    struct impl;
    std::unique_ptr<impl> _p;
};
