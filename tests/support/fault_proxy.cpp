/*
 * Stands between an HTTP client and a server on the loopback address and spoils replies as
 * planned. The accepting thread gives each connection an index, a record, the plan at that index
 * and a worker thread. The worker rewrites the request head, forwards it to the upstream port and
 * passes the reply back, applying the plan's faults on the way. Plans, records and counters are
 * shared under `_mutex`, and `_stop` cuts the waits short. plan() restarts the indexes, so it
 * belongs before the connections it is meant for.
 */
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Tested before each further read of up to 8192 bytes, so a head can pass it by that much at most.
constexpr size_t max_head = 64 * 1024;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Waits until `fd` is readable; false on timeout or when `stop` is set.
bool wait_readable(int fd, const std::atomic<bool>& stop, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop && std::chrono::steady_clock::now() < until) {
        // POLLRDHUP also reports a peer that has closed its side, so the caller goes on to recv
        // and sees the end. The 50 ms slices let `stop` take effect quickly.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int r = ::poll(&p, 1, 50);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Reads up to the blank line that ends a head; what came after it goes to
// `rest`.
bool read_head(int fd, std::string& head, std::string& rest, const std::atomic<bool>& stop) {
    std::string data;
    char buf[8192];
    for (;;) {
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = data.substr(0, end + 4);
            rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > max_head || !wait_readable(fd, stop, 10))
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<size_t>(n));
    }
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> lines_of(const std::string& head) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = head.find("\r\n", from)) != std::string::npos; from = at + 2) {
        if (at == from)
            break;
        lines.push_back(head.substr(from, at - from));
    }
    return lines;
}

std::string name_of(const std::string& line) {
    // A line without a colon is returned whole, since find then gives npos.
    return lower(line.substr(0, line.find(':')));
}

// The request as the server gets it: the path alone, one request per
// connection, Range and If-Range left out when the plan says so.
std::string request_for_server(const std::string& head, bool ignore_range) {
    std::vector<std::string> lines = lines_of(head);
    if (lines.empty())
        return head;
    std::string& first = lines[0];
    const size_t target = first.find(' ') + 1;
    if (first.compare(target, 7, "http://") == 0 || first.compare(target, 8, "https://") == 0) {
        const size_t path = first.find('/', first.find("//", target) + 2);
        const size_t space = first.find(' ', target);
        first.replace(target, (path < space ? path : space) - target, path < space ? "" : "/");
    }
    std::string out = first + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string n = name_of(lines[i]);
        if (n == "connection" || n == "proxy-connection" || n == "keep-alive" ||
            (ignore_range && (n == "range" || n == "if-range")))
            continue;
        out += lines[i] + "\r\n";
    }
    // Makes the server close after its reply, which is how serve() recognises the end of the body.
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

fault_proxy::fault_proxy(int upstream_port) : _upstream(upstream_port) {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is zero, so the system picks a free one and getsockname reads it back. On
    // failure no thread is started, which the destructor allows for.
    if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(_listen, 64) != 0 ||
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    _port = ntohs(a.sin_port);
    _acceptor = std::thread([this] { accept_loop(); });
}

fault_proxy::~fault_proxy() {
    _stop = true;
    // The acceptor is joined first because it adds to `_workers`; after that the list can be
    // walked without the lock.
    if (_acceptor.joinable())
        _acceptor.join();
    for (std::thread& t : _workers)
        t.join();
    if (_listen >= 0)
        ::close(_listen);
}

std::string fault_proxy::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/" + path;
}

void fault_proxy::plan(std::vector<connection_plan> plans) {
    std::lock_guard<std::mutex> lock(_mutex);
    _plans = std::move(plans);
    _records.clear();
    _body = _headers = 0;
}

int fault_proxy::connections() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_records.size());
}

long long fault_proxy::body_bytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _body;
}

long long fault_proxy::header_bytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _headers;
}

std::vector<fault_proxy::record> fault_proxy::records() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
}

void fault_proxy::accept_loop() {
    while (!_stop) {
        if (!wait_readable(_listen, _stop, 1))
            continue;
        const int client = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Held until the worker is listed, so that index, record and plan belong together.
        // Connections beyond the planned ones get a default plan.
        std::lock_guard<std::mutex> lock(_mutex);
        const size_t index = _records.size();
        _records.emplace_back();
        connection_plan p = index < _plans.size() ? _plans[index] : connection_plan();
        _workers.emplace_back([this, client, p, index] { serve(client, p, index); });
    }
}

void fault_proxy::serve(int client, connection_plan plan, size_t index) {
    record r;
    std::string head, rest;
    int server = -1;
    // Every way out of serve() ends here: it closes both sockets and stores the finished record.
    // The index is checked because plan() may have cleared the records meanwhile.
    auto finish = [&] {
        if (server >= 0)
            ::close(server);
        ::shutdown(client, SHUT_WR);
        ::close(client);
        std::lock_guard<std::mutex> lock(_mutex);
        if (index < _records.size())
            _records[index] = r;
    };
    if (!read_head(client, head, rest, _stop))
        return finish();
    r.request = head;
    {
        // Known at once: a test may look at it while the reply is still
        // going (the record is whole when the connection ends).
        std::lock_guard<std::mutex> lock(_mutex);
        if (index < _records.size())
            _records[index].request = head;
    }
    // Runs without the lock, so the callback may itself call the proxy's counters or plan().
    if (plan.before)
        plan.before();
    if (plan.refuse)
        return finish();
    server = connect_to(_upstream);
    const std::string request = request_for_server(head, plan.ignore_range);
    if (server < 0 || !send_all(server, request.data(), request.size()) ||
        !read_head(server, head, rest, _stop))
        return finish();

    // The reply's head, with the plan's Content-Range and one reply per
    // connection.
    std::vector<std::string> lines = lines_of(head);
    if (lines.empty())
        return finish();
    // In "HTTP/1.1 206" the status starts at offset 9; min keeps the pointer inside a shorter
    // line.
    r.status = std::atoi(lines[0].c_str() + std::min<size_t>(9, lines[0].size()));
    std::string reply = lines[0] + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string n = name_of(lines[i]);
        if (n == "connection" || n == "keep-alive")
            continue;
        if (n == "content-range") {
            long long first = 0, last = 0;
            char total[32] = "";
            if (std::sscanf(lines[i].c_str() + lines[i].find(':') + 1, " bytes %lld-%lld/%31s",
                            &first, &last, total) == 3) {
                // Keeps the server's true start, while the client is told the shifted one: with a
                // shift of 10, "bytes 100-199/500" goes out as "bytes 110-209/500".
                r.first = first;
                lines[i] = "Content-Range: bytes " + std::to_string(first + plan.shift_range) +
                           "-" + std::to_string(last + plan.shift_range) + "/" + total;
            }
        }
        reply += lines[i] + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    if (plan.drop_in_head) {
        send_all(client, reply.data(), reply.size() / 2);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _headers += static_cast<long long>(reply.size() / 2);
        }
        return finish();
    }
    if (!send_all(client, reply.data(), reply.size()))
        return finish();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _headers += static_cast<long long>(reply.size());
    }

    // The body, piece by piece, with the plan's faults at their offsets.
    long long offset = r.first;
    std::string piece = std::move(rest);
    char buf[16384];
    for (;;) {
        if (!piece.empty()) {
            const long long end = offset + static_cast<long long>(piece.size());
            if (plan.garble_at >= offset && plan.garble_at < end)
                piece[static_cast<size_t>(plan.garble_at - offset)] ^= 0xff;
            long long cut = end;
            // Unlike garbling, which needs a byte inside the piece, drop and stall also match its
            // very end. With a piece covering 100 to 149 and a drop at 120, 20 bytes are sent; at
            // 150, all 50 are.
            const bool drop = plan.drop_at >= offset && plan.drop_at <= end;
            const bool stall = plan.stall_at >= offset && plan.stall_at <= end;
            if (drop)
                cut = plan.drop_at;
            // When both faults fall into one piece, the earlier offset decides how much is sent.
            if (stall)
                cut = std::min(cut, plan.stall_at);
            const size_t n = static_cast<size_t>(cut - offset);
            const bool sent = send_all(client, piece.data(), n);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _body += sent ? static_cast<long long>(n) : 0;
                r.body += sent ? static_cast<long long>(n) : 0;
            }
            if (!sent || drop || stall) {
                // A stalled server sends nothing more; the client gives up.
                if (stall && sent)
                    while (wait_readable(client, _stop, 20) &&
                           ::recv(client, buf, sizeof buf, 0) > 0) {
                    }
                return finish();
            }
            offset = end;
            piece.clear();
        }
        if (!wait_readable(server, _stop, 10))
            return finish();
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0)
            return finish();
        piece.assign(buf, static_cast<size_t>(n));
    }
}
