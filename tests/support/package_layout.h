// package_layout: where the parts of a package archive lie in its bytes, so
// that a test can break a transfer inside a chosen part: the first entry's
// data, a later entry's local header, stored or deflated data, or the
// central directory.
#pragma once

#include <random>
#include <string>
#include <vector>

enum class package_part {
    first_entry,
    local_header,
    stored_data,
    deflated_data,
    central_directory
};

const char* part_name(package_part part);

class package_layout {
  public:
    // Reads the archive `bytes` (entries in order, as the reader sees them).
    explicit package_layout(const std::string& bytes);

    struct entry {
        std::string name;
        long long header = 0;      // offset of the local header
        long long data = 0;        // offset of the data
        long long compressed = 0;  // bytes of data
        int method = 0;
    };
    const std::vector<entry>& entries() const { return _entries; }
    long long size() const { return _size; }
    // The entry whose name is `name`, or null.
    const entry* find(const std::string& name) const;

    // An offset strictly inside a part of that kind, drawn at random; -1
    // when the package has none.
    long long inside(package_part part, std::mt19937& random) const;

  private:
    std::vector<entry> _entries;
    long long _size = 0;
};
