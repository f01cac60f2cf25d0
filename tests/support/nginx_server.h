// nginx_server: an nginx for tests, on free loopback ports, configured in a
// temporary directory of its own (configuration, pid, logs and temporary
// paths all there, so no root is needed), in the foreground as a single
// process that the object stops when it goes.
//
// It serves the files below root() over http on port() and, when openssl
// could make a self-signed certificate for 127.0.0.1 (cert_file()), over
// https on tls_port().  Fixed places for the error cases:
//   /forbidden/...  403
//   /loop/...       302 to itself, for ever
//   /moved/NAME     301 to /NAME
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/scratch_dir.h"

class nginx_server {
  public:
    // The nginx program, or "" when it is not installed.
    static std::string program();

    nginx_server();
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    // Whether it runs; when not, why.
    bool running() const { return _pid > 0; }
    const std::string& problem() const { return _problem; }

    int port() const { return _port; }
    int tls_port() const { return _tls_port; }  // 0: no https
    const std::string& cert_file() const { return _cert; }
    // The directory it serves.
    std::string root() const { return _dir / "www"; }
    std::string url(const std::string& path) const;
    std::string tls_url(const std::string& path) const;

  private:
    bool start();

    scratch_dir _dir;
    pid_t _pid = -1;
    int _port = 0;
    int _tls_port = 0;
    std::string _cert;
    std::string _problem;
};

// A free TCP port on 127.0.0.1 (free when asked: a race with other
// programs is possible, so callers retry).
int free_loopback_port();
// Connects to 127.0.0.1:`port` until it answers or `seconds` pass.
bool wait_for_port(int port, double seconds);
