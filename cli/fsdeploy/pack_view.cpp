#include "cli/fsdeploy/pack_view.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// What kind of entry `st` is, as pack_view::skipped names it; 0 for a
// regular file or a directory, which are packed.
char kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return 0;
    if (S_ISLNK(st.st_mode))
        return 'l';
    if (S_ISFIFO(st.st_mode))
        return 'f';
    if (S_ISCHR(st.st_mode))
        return 'c';
    if (S_ISBLK(st.st_mode))
        return 'b';
    if (S_ISSOCK(st.st_mode))
        return 's';
    return '?';
}

}  // namespace

DIR* pack_view::opendir(const char* path) {
    DIR* d = fault_env::opendir(path);
    if (d != nullptr)
        _open[d] = path;
    return d;
}

int pack_view::closedir(DIR* dir) {
    _open.erase(dir);
    return fault_env::closedir(dir);
}

struct dirent* pack_view::readdir(DIR* dir) {
    const auto where = _open.find(dir);
    for (;;) {
        struct dirent* e = fault_env::readdir(dir);
        if (e == nullptr || where == _open.end() || std::strcmp(e->d_name, ".") == 0 ||
            std::strcmp(e->d_name, "..") == 0)
            return e;
        std::string path = where->second;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += e->d_name;
        // The entry itself, never what a link points to.
        struct stat st {};
        char kind = 0;
        if (e->d_type == DT_REG || e->d_type == DT_DIR)
            kind = 0;
        else if (_below->lstat(path.c_str(), &st) == 0)
            kind = kind_of(st);
        if (std::strstr(e->d_name, "$(target)") != nullptr && _seen_unsafe.insert(path).second)
            _unsafe.push_back(path);
        if (kind == 0)
            return e;
        if (_seen_left_out.insert(path).second)
            _left_out.push_back({path, kind});
    }
}
