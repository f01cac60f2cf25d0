/*
 * Records numbered messages in order and turns them into text on request. An entry holds just its
 * number, arguments and optional reason; the wording comes from a constant catalog, looked up when
 * the entry is formatted. New messages pass through add_list, which calls the hook first, while
 * append moves finished entries over from another list without it.
 */
#include "engine/run/message.h"

#include <algorithm>
#include <string>

#include "engine/files/hook_call.h"

namespace {

// One catalog line. The text may hold %1 to %9 for arguments and %r1 to %r9 for a reason or error
// number.
struct catalog_entry {
    int number;
    const char* text;
};

// Sorted by number.  %1, %2, ... are the message's arguments in order.
constexpr catalog_entry catalog[] = {
    {20, "%1 does not exist or cannot be converted"},
    {21, "a directory stands at %1"},
    {25, "cannot create or write %1%r2"},
    {27, "cannot create an entry in the package archive"},
    {33, "cannot make a unique temporary name in %1"},
    {82, "cannot read the next entry of the package"},
    {99, "line %1: section %2 needs a value for %3"},
    {111, "cannot delete %1%r2"},
    {112, "cannot move %1 aside%r2"},
    {115, "%1 cannot be read: no read permission, or it is locked"},
    {116, "%1 is locked"},
    {117, "cannot read the attributes of %1%r2"},
    {120, "%1 is not a directory"},
    {122, "cannot create the link %1 to %2"},
    {125, "cannot write %1"},
    {126, "a file occupies the staging path %1"},
    {127, "cannot remove the link %1"},
    {168, "the directory %1 is not empty"},
    {178, "a link cannot both follow links and be a hard link"},
    {180, "the source of a followed link is not a symbolic link"},
    {181, "something that is not a link of this kind stands at the link's path"},
    {205, "the checksum of %1 differs from the package's"},
    {225, "cannot create the directory %1: a file stands there or its volume is missing"},
    {233, "read error on %1"},
    {254, "%1 is not a valid path"},
    {282, "the package archive rejected %1"},
    {301, "%1 is missing or empty"},
    {303, "the owner or group of %1 could not be resolved; a fallback id was used"},
    {309, "the locked file %1 cannot be renamed"},
    {310, "the locked file %1 cannot be removed: removal at restart is not supported"},
    {342, "cannot load the directory tree %1"},
    {356, "the package archive would exceed 2 GB"},
    {358, "%1 stays locked: replacing it at restart is not supported"},
    {423, "delta reconstruction failed (%1)"},
    {430, "cannot use %1: it is locked or its checksum cannot be computed"},
    {434, "the base file %1 is missing or differs from the package's base"},
    {476, "value \"%1\" of \"%2\" is not allowed in section %3"},
    {479, "line %1: \"%2\" in section %3 needs \"%4\" set"},
    {573, "%1: directories are nested too deeply"},
    {600, "line %1 of the definition: %2"},
    {601, "line %1: the value of \"%2\" is not %3"},
    {602, "line %1: the key \"%2\" is not used in section %3"},
    {603, "line %1: \"%2\" is not a known section"},
};

constexpr const char* unknown_text = "unknown message";

}  // namespace

void spmessage::add_list(int number, std::vector<std::string> args) {
    // Must come before the push: messages that the hook itself puts into this list then stand
    // ahead of the new one.
    call_unless_running(_before_add, _in_hook);
    message_entry entry;
    entry.number = number;
    entry.args = std::move(args);
    _entries.push_back(std::move(entry));
}

void spmessage::append(spmessage& other) {
    for (message_entry& e : other._entries)
        _entries.push_back(std::move(e));
    // The moved-from entries are still in the other list, so it is emptied to keep them from being
    // counted or printed.
    other._entries.clear();
}

void spmessage::set_last_reason(std::string reason) {
    if (!_entries.empty())
        _entries.back().reason = std::move(reason);
}

int spmessage::count_of(int number) const {
    return static_cast<int>(
        std::count_if(_entries.begin(), _entries.end(),
                      [number](const message_entry& e) { return e.number == number; }));
}

const char* spmessage::catalog_text(int number) {
    const auto* end = std::end(catalog);
    // The binary search relies on the catalog's ascending order; an entry out of place could be
    // missed and shown as unknown. The result is never null.
    const auto* it = std::lower_bound(std::begin(catalog), end, number,
                                      [](const catalog_entry& e, int n) { return e.number < n; });
    return it != end && it->number == number ? it->text : unknown_text;
}

// Copies the catalog text and replaces its placeholders. Message 25 with "/a" and "13" gives "25:
// cannot create or write /a (error 13)"; with the reason "Permission denied" it ends in "/a:
// Permission denied" instead. A placeholder without an argument adds nothing.
std::string spmessage::format(const message_entry& entry) {
    const char* text = catalog_text(entry.number);
    std::string out = std::to_string(entry.number) + ": ";
    size_t used = 0;  // highest argument the text refers to
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'r' && p[2] >= '1' && p[2] <= '9') {
            size_t index = static_cast<size_t>(p[2] - '1');
            if (!entry.reason.empty())
                out += ": " + entry.reason;
            else if (index < entry.args.size())
                out += " (error " + entry.args[index] + ")";
            // Counted as used even when the reason was printed in its place, so the error number
            // does not turn up again in the list at the end.
            used = std::max(used, index + 1);
            // Skips the 'r' and the digit; the loop's own step passes the last of the three
            // characters.
            p += 2;
        } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            size_t index = static_cast<size_t>(p[1] - '1');
            if (index < entry.args.size())
                out += entry.args[index];
            used = std::max(used, index + 1);
            ++p;
        } else {
            out += *p;
        }
    }
    // Arguments the text does not show are kept, so nothing reported is lost.
    if (used < entry.args.size()) {
        out += " (";
        for (size_t i = used; i < entry.args.size(); ++i) {
            if (i > used)
                out += ", ";
            out += entry.args[i];
        }
        out += ")";
    }
    return out;
}
