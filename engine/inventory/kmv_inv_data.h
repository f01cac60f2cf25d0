// kmv_inv_data: the inventory that a package build collects, one record per
// file (file_data) and the destinations that were refused as signature
// files.  The package holds it while the inventory is wanted
// (cm_package::set_inventory); the objects feed it as they are loaded and
// saved.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "engine/inventory/file_data.h"
#include "engine/strings/pathname.h"

class kmv_inv_data {
  public:
    // Takes ownership of `record` (null is ignored).
    void add(file_data* record);
    // A destination that may not serve as a signature file.
    void add_skipped(const ustring& destination);

    const std::vector<std::unique_ptr<file_data>>& records() const { return _records; }
    const std::vector<ustring>& skipped() const { return _skipped; }

    // One JSON object per line: {"name":..,"size":..,"signature":true|false,
    // "description":..,"version":..} for each record, then
    // {"skipped_signature":..} for each refused destination.  Text is UTF-8;
    // a byte that is not part of valid UTF-8 is written as \u00XX of its
    // value.
    void write_json_lines(std::ostream& out) const;

  private:
    std::vector<std::unique_ptr<file_data>> _records;
    std::vector<ustring> _skipped;
};
