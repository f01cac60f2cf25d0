// fault_proxy: an HTTP relay for tests on a free loopback port, in front of
// a test server, that breaks transfers the way networks and servers do.
//
// Each connection carries one request (the relay asks the server to close
// after it) and is planned by its number: plan() lists what happens to the
// connections that follow, one entry each, and later ones pass untouched.
// Offsets are package offsets: a reply to "Range: bytes=N-" starts at N.
// Requests in absolute form ("GET http://host/p", as a client sends them to
// a proxy) are passed on for the path alone, so the relay also serves as
// the proxy that http_proxy names.
//
// It counts what it sent back: body bytes and header bytes, so a test can
// tell how many bytes a client fetched twice, and keeps every request as the
// client sent it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct connection_plan {
    bool refuse = false;           // closed at once, before any reply (a server that is down)
    long long drop_at = -1;        // closed once the body reached this offset
    bool drop_in_head = false;     // closed in the middle of the reply's header
    long long stall_at = -1;       // nothing more from this offset until the client leaves
    long long garble_at = -1;      // the byte at this offset has its bits flipped
    bool ignore_range = false;     // Range and If-Range are not passed on (the server sends 200)
    long long shift_range = 0;     // Content-Range claims to start this many bytes later
    std::function<void()> before;  // runs before the request is passed on
};

class fault_proxy {
  public:
    // Relays to 127.0.0.1:`upstream_port`.
    explicit fault_proxy(int upstream_port);
    ~fault_proxy();
    fault_proxy(const fault_proxy&) = delete;
    fault_proxy& operator=(const fault_proxy&) = delete;

    int port() const { return _port; }
    std::string url(const std::string& path) const;

    // Plans the connections from now on and resets the counts.
    void plan(std::vector<connection_plan> plans);

    struct record {
        std::string request;  // the request head as the client sent it
        int status = 0;       // the server's status
        long long first = 0;  // the package offset of the first body byte
        long long body = 0;   // body bytes sent to the client
    };
    int connections() const;
    long long body_bytes() const;
    long long header_bytes() const;
    std::vector<record> records() const;

  private:
    void accept_loop();
    void serve(int client, connection_plan plan, size_t index);

    int _upstream;
    int _listen = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::vector<connection_plan> _plans;
    std::vector<record> _records;
    long long _body = 0;
    long long _headers = 0;
};
