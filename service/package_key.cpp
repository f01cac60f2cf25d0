#include "service/package_key.h"

#include "engine/files/env.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"

#include <sys/stat.h>

#include <cerrno>

ustring service_package_key(const cm_package* package, const pathname& volume,
                            const cm_command* container) {
    ustring key;
    if (package != nullptr)
        key += package->get_name();
    key += u' ';
    if (package != nullptr)
        key += package->get_version();
    key += u' ';
    key += volume;
    if (container != nullptr) {
        key += u' ';
        key += container->get_name();
    }
    key += ustring(" :: ");
    return key;
}

pathname service_control_path() {
    return pathname(base_configuration::get_var("working_dir")).join("service.ctl");
}

pathname service_area_of(const pathname& volume) {
    return volume.join(base_configuration::get_var("staging_dir"));
}

bool is_below_service_area(const pathname& dir, const pathname& area) {
    return !dir.is_empty() && dir.is_subpath_of(area) && dir.normalized() != area.normalized();
}

int find_volume(const pathname& path, pathname& volume, int& error) {
    pathname current = path.make_absolute();
    if (current.is_empty()) {
        error = ENOENT;
        return 0;
    }
    env* e = env::current();
    struct stat st;
    // The nearest existing entry: the path itself (a final symbolic link is
    // not followed), or its nearest existing ancestor.
    if (e->lstat(current.mbcs_str(), &st) != 0) {
        for (;;) {
            if (errno != ENOENT && errno != ENOTDIR) {
                error = last_error();
                return 0;
            }
            if (current.is_root()) {
                error = ENOENT;
                return 0;
            }
            --current;
            if (e->stat(current.mbcs_str(), &st) == 0)
                break;
        }
    }
    const dev_t device = st.st_dev;
    while (!current.is_root()) {
        const pathname parent = current.get_parent();
        if (e->stat(parent.mbcs_str(), &st) != 0) {
            error = last_error();
            return 0;
        }
        if (st.st_dev != device)
            break;
        current = parent;
    }
    volume = current;
    return 1;
}

pathname path_below_volume(const pathname& path, const pathname& volume) {
    const pathname absolute = path.make_absolute();
    if (volume.is_root())
        return absolute;
    pathname rest(absolute.substr(volume.length()));
    if (rest.is_empty())
        rest = pathname("/");
    return rest;
}

int find_service_line(const text_file& control, const ustring& key) {
    ustring pattern = key;
    pattern += u'*';
    for (int line = control.find_line_matching_pattern(pattern, 0); line >= 0;
         line = control.find_line_matching_pattern(pattern, line + 1)) {
        const pathname dir(control[line].substr(key.length()));
        if (!dir.get_file().starts_with(ustring("bk")))
            return line;
    }
    return -1;
}
