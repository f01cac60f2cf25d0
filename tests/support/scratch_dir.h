// A temporary directory for a test, removed with its content when the object
// goes away, and small file helpers that use the operating system directly
// (never the runtime's seam, so injected faults do not touch test set-up).
#pragma once

#include <sys/types.h>

#include <string>

class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return _path; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    // Writes `content` to `path` (created or truncated) with `mode`.
    static void write(const std::string& path, const std::string& content, mode_t mode = 0644);
    // The whole content of `path`; "<missing>" when it cannot be read.
    static std::string read(const std::string& path);
    static void make_dir(const std::string& path, mode_t mode = 0755);
    static void make_link(const std::string& target, const std::string& link);
    // lstat() succeeds.
    static bool present(const std::string& path);
    // Names in a directory, sorted, without "." and "..".
    static std::string names(const std::string& dir);

  private:
    std::string _path;
};
