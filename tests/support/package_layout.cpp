/*
 * Turns the headers read from an archive into byte ranges and draws offsets from them. The
 * constructor keeps one entry per header, in order; inside() collects the ranges of the wanted
 * kind, drops those without an inner byte, then picks a range and an offset in it. The order of
 * the entries matters: index 0 is the first entry, and the last one tells where the central
 * directory is looked for.
 */
#include "tests/support/package_layout.h"

#include <utility>

#include "tests/support/archive_helpers.h"

const char* part_name(package_part part) {
    switch (part) {
        case package_part::first_entry:
            return "first entry";
        case package_part::local_header:
            return "local header";
        case package_part::stored_data:
            return "stored data";
        case package_part::deflated_data:
            return "deflated data";
        case package_part::central_directory:
            return "central directory";
    }
    return "?";
}

package_layout::package_layout(const std::string& bytes)
    : _size(static_cast<long long>(bytes.size())) {
    const read_back back = read_archive(bytes);
    // Names and headers are paired by index, so back.entries must be at least as long as
    // back.headers.
    for (size_t i = 0; i < back.headers.size(); ++i) {
        const zip_entry& h = back.headers[i];
        _entries.push_back({back.entries[i].name, h.get_header_offset(), h.get_data_offset(),
                            h.get_compressed_size(), h.get_method()});
    }
}

const package_layout::entry* package_layout::find(const std::string& name) const {
    for (const entry& e : _entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

long long package_layout::inside(package_part part, std::mt19937& random) const {
    // Open ranges (first, last) of every part of that kind.
    std::vector<std::pair<long long, long long>> ranges;
    for (size_t i = 0; i < _entries.size(); ++i) {
        const entry& e = _entries[i];
        // Both ends are byte positions: data at 100 with 20 bytes gives (100, 119), from which 101
        // to 118 can be drawn. An entry without data gives a last below its first and is dropped
        // further down.
        const std::pair<long long, long long> data{e.data, e.data + e.compressed - 1};
        switch (part) {
            case package_part::first_entry:
                if (i == 0)
                    ranges.emplace_back(data);
                break;
            case package_part::local_header:
                // Entry 0 is left out here and for both data kinds, so that the offset falls in a
                // later entry.
                if (i > 0)
                    ranges.emplace_back(e.header + 1, e.data - 1);
                break;
            case package_part::stored_data:
                if (i > 0 && e.method == 0)
                    ranges.emplace_back(data);
                break;
            case package_part::deflated_data:
                if (i > 0 && e.method == 8)
                    ranges.emplace_back(data);
                break;
            case package_part::central_directory:
                break;
        }
    }
    // The directory belongs to the whole archive, so it is handled once, after the loop. Data at
    // 1000 with 50 bytes gives a range that starts at 1067.
    if (part == package_part::central_directory && !_entries.empty()) {
        const entry& last = _entries.back();
        // Past the last entry's data and its 16-byte descriptor.
        ranges.emplace_back(last.data + last.compressed + 17, _size - 1);
    }
    // Keeps (5, 7), which has 6 inside, and drops (5, 6). The distribution below needs a lower
    // bound that is not above the upper one.
    std::vector<std::pair<long long, long long>> usable;
    for (const auto& r : ranges)
        if (r.second > r.first + 1)
            usable.push_back(r);
    if (usable.empty())
        return -1;
    // Ranges are equally likely whatever their length, so a short entry is chosen as often as a
    // long one.
    const auto& r = usable[std::uniform_int_distribution<size_t>(0, usable.size() - 1)(random)];
    return std::uniform_int_distribution<long long>(r.first + 1, r.second - 1)(random);
}
