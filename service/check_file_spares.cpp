#include "service/check_file_spares.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channels/file_channel.h"
#include "engine/files/env.h"
#include "engine/run/phase_scope.h"

struct check_spare {
    std::string dir;
    std::string path;
    int fd = -1;
    size_t length = 0;        // of the text the file holds
    unsigned long phase = 0;  // the pool's phase it was made in
};

namespace {

constexpr char spare_infix[] = ".chk-spare.";

// The process id in a spare's name, or 0 for a name that is none.
long spare_owner(const char* name) {
    const size_t infix = sizeof spare_infix - 1;
    if (std::string_view(name).substr(0, infix) != spare_infix)
        return 0;
    if (name[infix] < '1' || name[infix] > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(name + infix, &end, 10);
    if (errno != 0 || end == name + infix || pid <= 0 || *end != '.')
        return 0;
    const char* count = end + 1;
    if (*count == '\0')
        return 0;
    for (const char* c = count; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return 0;
    return pid;
}

class spare_pool {
  public:
    // The phases' own state is made first, so that it outlives the pool,
    // whose destructor still tells it to forget the pool's hook.
    spare_pool() : _pid(::getpid()) { (void)phase_scope::in_phase(); }

    // When the plug-in is unloaded, or at the process's exit (where the
    // environment may be gone already): the spares that are left are
    // removed by the system calls themselves, and only by the process that
    // made them (not by a child forked since).
    ~spare_pool() {
        phase_scope::forget(this);
        if (::getpid() != _pid)
            return;
        for (const std::unique_ptr<check_spare>& s : _all) {
            ::close(s->fd);
            ::unlink(s->path.c_str());
        }
    }

    spare_pool(const spare_pool&) = delete;
    spare_pool& operator=(const spare_pool&) = delete;

    // An idle spare of `dir`, or a new one; null when none can be had or
    // no phase is running (a spare lives no longer than a phase).
    check_spare* take(const std::string& dir) {
        if (!phase_scope::in_phase())
            return nullptr;
        bool first = false;
        unsigned number = 0;
        unsigned long phase = 0;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_no_links.count(dir) != 0)
                return nullptr;
            for (size_t i = _idle.size(); i-- > 0;)
                if (_idle[i]->dir == dir) {
                    check_spare* s = _idle[i];
                    _idle.erase(_idle.begin() + static_cast<long>(i));
                    return s;
                }
            if (!_hooked) {
                phase_scope::at_phase_end(this, [this] { end_of_phase(); });
                _hooked = true;
            }
            first = _swept.insert(dir).second;
            number = _made++;
            phase = _phase;
        }
        if (first)
            remove_spares_of_the_dead(dir);
        auto made = std::make_unique<check_spare>();
        made->dir = dir;
        made->path = dir + spare_infix + std::to_string(_pid) + "." + std::to_string(number);
        made->phase = phase;
        made->fd = open_own_file(made->path.c_str());
        if (made->fd < 0)
            return nullptr;
        std::lock_guard<std::mutex> lock(_mutex);
        _all.push_back(std::move(made));
        return _all.back().get();
    }

    // A spare whose check file was unlinked: used again in its phase,
    // removed after it.
    void give_back(check_spare* s) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (s->phase == _phase) {
                _idle.push_back(s);
                return;
            }
        }
        discard(s);
    }

    // Closes the spare and removes its name (a check file linked to it
    // keeps the file).
    void discard(check_spare* s) {
        env* e = env::current();
        e->close(s->fd);
        e->unlink(s->path.c_str());
        std::lock_guard<std::mutex> lock(_mutex);
        _all.erase(
            std::find_if(_all.begin(), _all.end(),
                         [s](const std::unique_ptr<check_spare>& p) { return p.get() == s; }));
    }

    void no_links_in(const std::string& dir) {
        std::lock_guard<std::mutex> lock(_mutex);
        _no_links.insert(dir);
    }

  private:
    // The phase ended: its idle spares are removed; one still held goes
    // when its check file does.
    void end_of_phase() {
        std::vector<check_spare*> idle;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            idle.swap(_idle);
            _hooked = false;
            ++_phase;
        }
        for (check_spare* s : idle)
            discard(s);
    }

    // Spares that processes which are no longer running left in `dir`.
    void remove_spares_of_the_dead(const std::string& dir) {
        env* e = env::current();
        DIR* listing = e->opendir(dir.empty() ? "." : dir.c_str());
        if (listing == nullptr)
            return;
        std::vector<std::string> dead;
        while (const struct dirent* entry = e->readdir(listing)) {
            const long pid = spare_owner(entry->d_name);
            if (pid != 0 && pid != _pid && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
                errno == ESRCH)
                dead.push_back(dir + entry->d_name);
        }
        e->closedir(listing);
        for (const std::string& path : dead)
            e->unlink(path.c_str());
    }

    const long _pid;
    std::mutex _mutex;
    std::vector<std::unique_ptr<check_spare>> _all;
    std::vector<check_spare*> _idle;
    std::set<std::string> _swept;
    std::set<std::string> _no_links;
    unsigned _made = 0;
    unsigned long _phase = 0;
    bool _hooked = false;
};

spare_pool& pool() {
    static spare_pool spares;
    return spares;
}

// The spare's file holds `text` and nothing more.
bool hold_text(env* e, check_spare& s, const std::string& text) {
    if (e->lseek(s.fd, 0, SEEK_SET) != 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = e->write(s.fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    if (text.size() < s.length && e->ftruncate(s.fd, static_cast<off_t>(text.size())) != 0)
        return false;
    s.length = text.size();
    return true;
}

// Link failures that say the directory holds no hard links at all.
bool links_unsupported(int err) {
    return err == EPERM || err == EXDEV || err == EMLINK || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

bool link_check_file(const std::string& dir, const std::string& check_path, const std::string& text,
                     check_spare*& held) {
    check_spare* s = pool().take(dir);
    if (s == nullptr)
        return false;
    env* e = env::current();
    if (!hold_text(e, *s, text)) {
        pool().discard(s);
        return false;
    }
    int rc = e->link(s->path.c_str(), check_path.c_str());
    if (rc != 0 && errno == EEXIST) {
        // A check file that a run which died left, or another target's
        // whose path has the same hash: replaced, as a new file would
        // replace it, never written through.
        if (e->unlink(check_path.c_str()) == 0 || errno == ENOENT)
            rc = e->link(s->path.c_str(), check_path.c_str());
        else
            errno = EEXIST;
    }
    if (rc == 0) {
        held = s;
        return true;
    }
    if (links_unsupported(errno))
        pool().no_links_in(dir);
    pool().discard(s);
    return false;
}

void release_check_spare(check_spare* held, bool unlinked) {
    if (unlinked)
        pool().give_back(held);
    else
        pool().discard(held);
}
