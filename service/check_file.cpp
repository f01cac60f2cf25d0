#include "service/check_file.h"

#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/channels/file_channel.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/configuration.h"

check_file::check_file(const pathname& target, int remove_when_done)
    : _target(target), _check_path(unique_name(target)), _remove_when_done(remove_when_done) {}

check_file::~check_file() {
    if (_remove_when_done != 0 && _created != 0) {
        // The name is this object's own file: unlink it without looking.
        env::current()->unlink(_check_path.mbcs_str());
    }
}

namespace {

// The working directory as an absolute path.  A relative setting is made
// absolute once per resolution epoch (the driver starts one before each
// phase) instead of once per check file: every use of a relative path costs
// a look at the current directory.
pathname absolute_working_dir() {
    const ustring setting = base_configuration::get_var("working_dir");
    pathname dir(setting);
    if (setting.is_empty() || setting.text().front() == u'/')
        return dir;
    static std::mutex mutex;
    static ustring known_setting;
    static unsigned long known_epoch = 0;
    static pathname known;
    const unsigned long epoch = env::resolution_epoch();
    std::lock_guard<std::mutex> lock(mutex);
    if (known_epoch != epoch || known_setting != setting || known.is_empty()) {
        known = dir.make_absolute();
        if (known.is_empty())
            return dir;  // no current directory to be had: use the setting as it is
        known_setting = setting;
        known_epoch = epoch;
    }
    return known;
}

}  // namespace

pathname check_file::unique_name(const pathname& target) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.chk", static_cast<unsigned>(target.hash_code()));
    pathname path = absolute_working_dir();
    path += ustring(name);
    return path;
}

int check_file::exists_for(const pathname& target) {
    file f(unique_name(target));
    return f.exists();
}

int check_file::create() const {
    env* e = env::current();
    // A name planted in the working directory is replaced, never written
    // through.
    int fd = open_own_file(_check_path.mbcs_str());
    if (fd < 0)
        return 0;
    _created = 1;
    const std::string text = _target.to_mbcs();
    size_t done = 0;
    int ok = 1;
    while (done < text.size()) {
        ssize_t n = e->write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (e->close(fd) != 0)
        ok = 0;
    return ok;
}
