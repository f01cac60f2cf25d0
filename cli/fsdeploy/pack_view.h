// pack_view: the environment a pack reads the source tree through.  It
// forwards every call and leaves out of directory listings what a package
// cannot hold yet: symbolic links (links are not packed) and special files
// (FIFOs, devices, sockets).  What it left out is remembered, so that the
// pack can name each in a warning line, and so are names that would change
// when a package is installed (they hold "$(target)").
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/files/env.h"

class pack_view : public fault_env {
  public:
    struct skipped {
        std::string path;
        char kind;  // 'l' symbolic link, 'f' FIFO, 'c'/'b' device, 's' socket, '?' other
    };

    explicit pack_view(env* below = env::current()) : fault_env(below), _below(below) {}

    DIR* opendir(const char* path) override;
    struct dirent* readdir(DIR* dir) override;
    int closedir(DIR* dir) override;

    // In the order they were met; a path is listed once even when its
    // directory was listed again.
    const std::vector<skipped>& left_out() const { return _left_out; }
    const std::vector<std::string>& unsafe_names() const { return _unsafe; }

  private:
    env* _below;
    std::map<DIR*, std::string> _open;
    std::set<std::string> _seen_left_out, _seen_unsafe;
    std::vector<skipped> _left_out;
    std::vector<std::string> _unsafe;
};
