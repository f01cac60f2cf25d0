#include "cli/fsdeploy/verify_env.h"

#include <cerrno>
#include <cstring>

#include "engine/run/configuration.h"

namespace {

// A check file's name: eight lower-case hexadecimal digits and ".chk".
constexpr size_t check_name_length = 12;

bool is_check_name(const char* name) {
    for (size_t i = 0; i < 8; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return std::strcmp(name + 8, ".chk") == 0;
}

}  // namespace

verify_env::verify_env(run_roots roots, env* below) : confined_env(std::move(roots), below) {
    // The directory part of a check file's path, made as the check files
    // make it: an absolute setting as it stands, a relative one made
    // absolute, then "/" and the name.
    const ustring setting = base_configuration::get_var("working_dir");
    pathname dir(setting);
    if (!setting.is_empty() && setting.text().front() != u'/')
        dir = dir.make_absolute();
    if (dir.is_empty())
        return;  // no place to list: every look goes to the disk
    pathname probe = dir;
    probe += ustring("00000000.chk");
    const std::string text = probe.to_mbcs();
    if (text.size() > check_name_length)
        _prefix = text.substr(0, text.size() - check_name_length);
}

bool verify_env::is_check_file_path(const char* path) const {
    if (_prefix.empty() || path == nullptr)
        return false;
    return std::strlen(path) == _prefix.size() + check_name_length &&
           std::strncmp(path, _prefix.data(), _prefix.size()) == 0 &&
           is_check_name(path + _prefix.size());
}

void verify_env::list_working_dir() {
    std::string dir = _prefix;
    if (dir.size() > 1)
        dir.pop_back();  // the "/" before the name
    DIR* listing = confined_env::opendir(dir.c_str());
    if (listing == nullptr) {
        // A working directory that is not there holds no check file.
        _listed = errno == ENOENT;
        return;
    }
    std::unordered_set<std::string> present;
    bool complete = true;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        if (std::strlen(entry->d_name) == check_name_length && is_check_name(entry->d_name))
            present.insert(entry->d_name);
    }
    closedir(listing);
    if (!complete)
        return;
    _present = std::move(present);
    _listed = true;
}

int verify_env::lstat(const char* path, struct stat* st) {
    if (is_check_file_path(path)) {
        std::call_once(_once, [this] { list_working_dir(); });
        if (_listed && (_present.empty() || _present.count(path + _prefix.size()) == 0)) {
            errno = ENOENT;
            return -1;
        }
    }
    return confined_env::lstat(path, st);
}
