// package_source: the front end's raw package stream, opened from the name
// the user gave:
//   - "http://..." or "https://...": fetched with http_package_stream, which
//     continues a broken transfer by itself (with ranges, checked against the
//     first reply's validator) so that the layers above see one stream;
//   - "-": standard input, read once: a break there cannot be resumed, so
//     reconnect() refuses and failure() says why;
//   - anything else: a package file, which reconnects at any offset.
// Any of them can simulate a broken connection: at each break offset, the
// first time the stream reaches it, reads fail with the network error until
// the stream is reconnected (the package driver's resume then does the rest).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "engine/channels/package_stream.h"
#include "engine/net/http_package_stream.h"

class package_source : public package_stream {
  public:
    package_source(const std::string& name, const http_options& http);
    ~package_source() override;

    // Opens the stream: a file is opened, a URL asked for (with retries)
    // until its first bytes arrive.  False with the reason in `error`.
    bool open(std::string& error);

    bool is_file() const { return _kind == kind::file; }
    bool is_url() const { return _kind == kind::url; }
    // The package name as it may be shown (a URL without its password).
    const std::string& shown_name() const { return _shown; }
    // The package's size when known beforehand (a file's, or what the
    // server announced); 0 when unknown.
    long size() const;
    // Why the stream failed for good and nothing more can be read (empty
    // while it has not).
    std::string failure() const;
    // The stream failed because the package changed on the server.
    bool changed_on_server() const;
    // Connections the stream itself made again after a break (a URL's), and
    // the package bytes it received twice.
    int own_reconnections() const;
    long long bytes_fetched_twice() const;

    // Offsets at which the connection breaks once each.
    void set_break_points(std::set<long> offsets) { _breaks = std::move(offsets); }

    int reconnect(long offset) override;
    long get_offset() const override { return _stream->get_offset(); }
    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override { _stream->close(); }
    int get_error() override { return _broken ? CHANNEL_NETWORK_ERROR : _stream->get_error(); }

  private:
    enum class kind { file, url, standard_input };

    kind _kind;
    std::string _name;
    std::string _shown;
    std::unique_ptr<package_stream> _stream;
    http_package_stream* _http = nullptr;  // _stream, for a URL
    std::set<long> _breaks;
    bool _broken = false;
    std::string _failure;  // standard input that cannot be resumed
};
