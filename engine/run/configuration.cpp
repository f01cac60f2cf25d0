/*
 * Keeps the process-wide configuration as a map of explicitly set values laid over a constant
 * table of defaults. One mutex guards the map in lookups, single changes, file loads and resets. A
 * change also advances an atomic counter while the mutex is still held, so a caller that keeps a
 * derived value can notice it without locking.
 */
#include "engine/run/configuration.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "engine/files/env.h"
#include "engine/files/file.h"

namespace {

struct default_var {
    const char* name;
    const char* value;
};

constexpr default_var defaults[] = {
    {"working_dir", "/var/lib/fsdeploy"},
    {"staging_dir", ".fsdeploy-service"},
    {"trace_level", "0"},
    {"trace_file", ""},
    {"trace_tags", "common"},
};

std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& values() {
    static std::map<std::string, std::string> v;
    return v;
}

std::atomic<unsigned long> changes{0};

// Also drops a carriage return, so files with CRLF line ends parse the same.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

ustring base_configuration::get_var(const ustring& name) {
    std::string key = name.to_mbcs();
    {
        std::lock_guard<std::mutex> lock(config_mutex());
        auto it = values().find(key);
        if (it != values().end())
            return ustring(it->second);
    }
    // Reached only when nothing is stored under the name: a stored empty value hides the default.
    // The table is constant and needs no lock.
    for (const auto& d : defaults)
        if (key == d.name)
            return ustring(d.value);
    return ustring();
}

void base_configuration::set_var(const ustring& name, const ustring& value) {
    std::lock_guard<std::mutex> lock(config_mutex());
    values()[name.to_mbcs()] = value.to_mbcs();
    changes.fetch_add(1, std::memory_order_release);
}

int base_configuration::load(const pathname& path, std::string* error) {
    auto report = [error](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return 0;
    };
    std::string data;
    if (int err = read_file_content(path, data); err != 0)
        return report(path.to_mbcs() + ": cannot read (error " + std::to_string(err) + ")");

    // Parse everything first so that a malformed file changes nothing.
    std::map<std::string, std::string> parsed;
    size_t pos = 0;
    int number = 0;
    // The `<=` lets a last line without a newline through; after a final newline it gives one
    // more, empty line, which is skipped.
    while (pos <= data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        std::string line = trim(data.substr(pos, end - pos));
        pos = end + 1;
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' splits the line, so "a = b=c" gives `a` the value "b=c". A line
        // without '=' and one with nothing before it are both malformed.
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        if (name.empty())
            return report(path.to_mbcs() + ":" + std::to_string(number) +
                          ": expected \"name = value\"");
        parsed[name] = trim(line.substr(eq + 1));
    }
    std::lock_guard<std::mutex> lock(config_mutex());
    // Merges into the stored values: names that the file does not mention keep theirs, and a name
    // given twice has its last value.
    for (auto& [name, value] : parsed)
        values()[name] = std::move(value);
    changes.fetch_add(1, std::memory_order_release);
    return 1;
}

void base_configuration::reset() {
    std::lock_guard<std::mutex> lock(config_mutex());
    values().clear();
    changes.fetch_add(1, std::memory_order_release);
}

unsigned long base_configuration::generation() {
    return changes.load(std::memory_order_acquire);
}
