#include "service/check_file.h"

#include <fcntl.h>

#include <cstdio>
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

pathname check_file::unique_name(const pathname& target) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.chk", static_cast<unsigned>(target.hash_code()));
    pathname path(base_configuration::get_var("working_dir"));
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
