// pack_view: the environment a pack reads the source tree through.  It
// forwards every call and leaves out of directory listings what a package
// cannot hold: special files (FIFOs, devices, sockets).  What it left out is
// remembered, so that the pack can name each in a warning line, and so are
// names that would change when a package is installed (they hold
// "$(target)").
//
// Symbolic links: kept as links (the default), they are left out of the
// listings too, so that the tree's expansion neither enters nor reads them,
// and remembered with their text in links(), for the pack to add as links.
// Followed (set_follow_links), they stay in the listings and the expansion
// packs what they lead to; a dangling link, and a link to a directory that
// holds it (a loop), are left out with a warning.
//
// A directory that the load's workers (load_ahead::current()) listed
// already is listed from what they read, as it stood when they read it;
// the view leaves out of it what it leaves out of any listing.
#pragma once

#include <dirent.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/load_ahead.h"
#include "engine/files/env.h"

class pack_view : public fault_env {
  public:
    struct skipped {
        std::string path;
        char kind;  // 'l' symbolic link, 'f' FIFO, 'c'/'b' device, 's' socket, '?' other,
                    // 'd' dangling link, 'o' link to a directory that holds it
    };
    struct link {
        std::string path;
        std::string text;
    };

    explicit pack_view(env* below = env::current()) : fault_env(below), _below(below) {}

    DIR* opendir(const char* path) override;
    struct dirent* readdir(DIR* dir) override;
    int closedir(DIR* dir) override;

    // In the order they were met; a path is listed once even when its
    // directory was listed again.
    const std::vector<skipped>& left_out() const { return _left_out; }
    const std::vector<std::string>& unsafe_names() const { return _unsafe; }
    // The symbolic links kept as links, in the order they were met.
    const std::vector<link>& links() const { return _links; }
    void set_follow_links(bool follow) { _follow_links = follow; }
    // Leaves the regular file at `path` out of the listings without a word
    // (the package being replaced, when it lies in the tree).
    void hide_file(const std::string& path);

  private:
    // A directory listed from the workers' listing: its handle stands for
    // it in readdir() and closedir() only.
    struct listed_dir {
        std::vector<load_ahead::listed_entry> entries;
        size_t next = 0;
        struct dirent entry {};
    };
    env* _below;
    std::map<DIR*, std::string> _open;
    std::map<DIR*, std::unique_ptr<listed_dir>> _listed;
    // The next entry of `dir`, "." and ".." included, or null at its end.
    struct dirent* next_entry(DIR* dir);
    std::set<std::string> _seen_left_out, _seen_unsafe;
    std::vector<skipped> _left_out;
    std::vector<std::string> _unsafe;
    bool _follow_links = false;
    std::set<std::string> _seen_links;
    std::vector<link> _links;
    std::string _hidden_name;
    dev_t _hidden_device = 0;
    ino_t _hidden_inode = 0;
    bool is_hidden(const char* name, const std::string& path);
    // What a link at `path` is left out as when links are followed: 'd' or
    // 'o'; 0 when it is followed.
    char unfollowed_kind(const std::string& path);
};
