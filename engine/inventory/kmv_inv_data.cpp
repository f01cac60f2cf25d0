/*
 * Collects the file records and refused signature destinations of a build and writes them out as
 * JSON lines, in the order they were added. Text fields pass through json_string, which copies
 * multi-byte sequences unchanged and uses utf8_length to find the bytes it must escape.
 */
#include "engine/inventory/kmv_inv_data.h"

#include <cstdio>
#include <string>

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xc3 is 110 00011, so c >> 5 is 6 and n is 2. A stray
    // continuation byte such as 0x80 fits no case and gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    }
    return n;
}

// A JSON string of `text` (its UTF-8 form; control characters escaped, and
// bytes that are not UTF-8 written as \u00XX of their value).
std::string json_string(const ustring& text) {
    const std::string bytes = text.to_mbcs();
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8_length(bytes, i);
        if (n > 1) {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        // An invalid byte is consumed alone, so the next one is examined afresh and may start a
        // good sequence.
        ++i;
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || n == 0) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    return out;
}

}  // namespace

void kmv_inv_data::add(file_data* record) {
    // The record is deleted together with this inventory, so it must come from new and have no
    // other owner.
    if (record != nullptr)
        _records.emplace_back(record);
}

void kmv_inv_data::add_skipped(const ustring& destination) {
    _skipped.push_back(destination);
}

void kmv_inv_data::write_json_lines(std::ostream& out) const {
    for (const auto& r : _records) {
        out << "{\"name\":" << json_string(r->get_name()) << ",\"size\":" << r->get_size()
            << ",\"signature\":" << (r->get_signature() == '1' ? "true" : "false")
            << ",\"description\":" << json_string(r->get_description())
            << ",\"version\":" << json_string(r->get_version()) << "}\n";
    }
    for (const ustring& s : _skipped)
        out << "{\"skipped_signature\":" << json_string(s) << "}\n";
}
