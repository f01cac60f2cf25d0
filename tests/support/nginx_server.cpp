/*
 * Runs a private nginx process for the life of the object. The constructor prepares the
 * directories, tries to make a certificate and calls start() until the server runs, at most five
 * times. Each attempt picks new ports, writes the configuration, forks, and waits until the ports
 * accept connections. _pid carries the state: start() sets it back to -1 when an attempt fails,
 * and running() and the destructor go by it.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/archive_helpers.h"

namespace {

// A tls_port of 0 leaves out the https listener, and cert and key are then not used. With the
// daemon and the master process both off, the forked process itself serves the requests, so the
// pid from fork() is the one to signal and to wait for.
std::string config(const std::string& dir, int port, int tls_port, const std::string& cert,
                   const std::string& key) {
    std::string c =
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid " +
        dir +
        "/nginx.pid;\n"
        "error_log " +
        dir +
        "/error.log warn;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log " +
        dir +
        "/access.log;\n"
        "  client_body_temp_path " +
        dir +
        "/tmp/body;\n"
        "  proxy_temp_path " +
        dir +
        "/tmp/proxy;\n"
        "  fastcgi_temp_path " +
        dir +
        "/tmp/fastcgi;\n"
        "  uwsgi_temp_path " +
        dir +
        "/tmp/uwsgi;\n"
        "  scgi_temp_path " +
        dir +
        "/tmp/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) + ";\n";
    if (tls_port != 0)
        c += "    listen 127.0.0.1:" + std::to_string(tls_port) +
             " ssl;\n"
             "    ssl_certificate " +
             cert +
             ";\n"
             "    ssl_certificate_key " +
             key + ";\n";
    c += "    root " + dir +
         "/www;\n"
         "    location /forbidden/ { return 403; }\n"
         "    location /loop/ { return 302 $uri; }\n"
         "    location ~ ^/moved/(.*)$ { return 301 /$1; }\n"
         "  }\n"
         "}\n";
    return c;
}

}  // namespace

std::string nginx_server::program() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (::access(p, X_OK) == 0)
            return p;
    return "";
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname(). The socket is closed before the return, so nothing reserves the port for the
// caller. A result of 0 means failure.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Tries about every 10 ms; a completed connect() is enough and no data is sent. With `seconds` at
// 0 nothing is tried and the result is false.
bool wait_for_port(int port, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        // Each try takes a new socket, because the state of a socket after a failed connect() is
        // unspecified.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

nginx_server::nginx_server() {
    if (program().empty()) {
        _problem = "nginx is not installed (Debian: nginx-light)";
        return;
    }
    scratch_dir::make_dir(_dir / "www");
    // nginx makes the last level of its temporary paths but not their parent, so "tmp" has to
    // exist before it starts.
    scratch_dir::make_dir(_dir / "tmp");
    // A certificate for 127.0.0.1 that nobody vouches for.
    const std::string cert = _dir / "cert.pem", key = _dir / "key.pem";
    // When openssl fails, _cert stays empty, which turns https off but still lets the http server
    // start.
    if (run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert) == 0)
        _cert = cert;
    // A failed attempt leaves its text in _problem even if a later one succeeds, so problem() has
    // a meaning only while running() is false.
    for (int attempt = 0; attempt < 5 && !running(); ++attempt)
        start();
}

bool nginx_server::start() {
    _port = free_loopback_port();
    _tls_port = _cert.empty() ? 0 : free_loopback_port();
    // The first port is already released when the second is asked for, so the same number can come
    // back twice. A _tls_port of 0 passes this test, since it just means no https.
    if (_port == 0 || _port == _tls_port) {
        _problem = "no free loopback port";
        return false;
    }
    scratch_dir::write(_dir / "nginx.conf",
                       config(_dir.path(), _port, _tls_port, _cert, _dir / "key.pem"));
    // These strings are built before fork(), so that the child has nothing to allocate before
    // execl().
    const std::string nginx = program(), conf = _dir / "nginx.conf", log = _dir / "error.log";
    const std::string out = _dir / "nginx.out";
    const pid_t pid = ::fork();
    // The child sends its output to a file that _problem can quote later. It gets to _exit(127)
    // only if execl() fails, and leaves without running the exit handlers inherited from the test
    // program.
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(nginx.c_str(), nginx.c_str(), "-p", _dir.path().c_str(), "-c", conf.c_str(), "-e",
                log.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        _problem = "cannot start nginx";
        return false;
    }
    _pid = pid;
    const bool up = wait_for_port(_port, 5.0) && (_tls_port == 0 || wait_for_port(_tls_port, 5.0));
    int status = 0;
    // An answer on the port may come from another program that took it first while this nginx gave
    // up. waitpid() with WNOHANG returning 0 shows that the child itself is still alive.
    if (up && ::waitpid(_pid, &status, WNOHANG) == 0)
        return true;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, &status, 0);
    // The process has been reaped, so its pid may be reused; -1 keeps the destructor from
    // signalling it.
    _pid = -1;
    _problem = "nginx did not start: " + scratch_dir::read(out) + scratch_dir::read(log);
    return false;
}

// The members go after this body, so the process has ended before _dir removes the files it uses.
nginx_server::~nginx_server() {
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    // Allows 200 waits of 10 ms, about 2 seconds, for an exit after SIGTERM before SIGKILL forces
    // it.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(_pid, &status, WNOHANG) == _pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, &status, 0);
}

std::string nginx_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/" + path;
}

std::string nginx_server::tls_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(_tls_port) + "/" + path;
}
