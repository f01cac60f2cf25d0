#include "service/check_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/channels/file_channel.h"
#include "engine/files/env.h"
#include "engine/run/configuration.h"
#include "service/check_file_spares.h"

check_file::check_file(const pathname& target, int remove_when_done)
    : _target(target), _check_path(unique_name(target)), _remove_when_done(remove_when_done) {}

check_file::~check_file() {
    if (_created == 0)
        return;
    bool unlinked = false;
    if (_remove_when_done != 0) {
        // The name is this object's own file: unlink it without looking.
        unlinked = env::current()->unlink(_check_path.mbcs_str()) == 0;
    }
    if (_spare != nullptr)
        release_check_spare(_spare, unlinked);
}

namespace {

// The working directory as check files are named in it: the text that
// comes before "%08x.chk" (the directory and a "/"; empty for an empty
// setting), in both forms.
struct check_dir {
    std::u16string text;
    std::string mbcs;
    bool absolute_setting = false;  // the setting was absolute: no epoch matters
    // The configuration generation and the resolution epoch the text is
    // known to be right for.
    std::atomic<unsigned long> generation{0};
    std::atomic<unsigned long> epoch{0};
};

// Every text worked out so far (a run meets one or two), kept for the
// process so that a reader may go on using the one it found while another
// thread publishes a newer one.
std::mutex check_dirs_mutex;
std::vector<std::unique_ptr<check_dir>> check_dirs;
std::atomic<const check_dir*> current_check_dir{nullptr};

// Works the text out from the setting: an absolute setting as it stands, a
// relative one made absolute (the current directory may change between
// phases, so it is worked out again in each resolution epoch; the driver
// starts one before each phase).  Null when the current directory cannot
// be had: the caller uses the setting as it is, and nothing is kept.
const check_dir* find_check_dir(unsigned long generation, unsigned long epoch,
                                std::u16string& uncached) {
    const ustring setting = base_configuration::get_var("working_dir");
    const bool absolute = setting.is_empty() || setting.text().front() == u'/';
    pathname dir(setting);
    bool keep = true;
    if (!absolute) {
        dir = dir.make_absolute();
        if (dir.is_empty()) {
            dir = pathname(setting);  // no current directory to be had
            keep = false;
        }
    }
    std::u16string text = dir.text();
    if (!text.empty() && text.back() != u'/')
        text.push_back(u'/');
    if (!keep) {
        uncached = std::move(text);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(check_dirs_mutex);
    check_dir* found = nullptr;
    for (const std::unique_ptr<check_dir>& d : check_dirs)
        if (d->text == text && d->absolute_setting == absolute)
            found = d.get();
    if (found == nullptr) {
        auto made = std::make_unique<check_dir>();
        made->mbcs = ustring::encode_mbcs(text);
        made->text = std::move(text);
        made->absolute_setting = absolute;
        found = made.get();
        check_dirs.push_back(std::move(made));
    }
    // Right for both keys: a reader that sees one new and one old key
    // either misses (and works it out again) or asks for keys that this
    // text is right for too, as epochs and generations only grow.
    found->epoch.store(epoch, std::memory_order_release);
    found->generation.store(generation, std::memory_order_release);
    current_check_dir.store(found, std::memory_order_release);
    return found;
}

// The text before a check file's name, without a lock once it is known.
// `uncached` receives it when it cannot be kept (see find_check_dir).
const check_dir* working_dir_prefix(std::u16string& uncached) {
    const unsigned long generation = base_configuration::generation();
    const unsigned long epoch = env::resolution_epoch();
    const check_dir* d = current_check_dir.load(std::memory_order_acquire);
    if (d != nullptr && d->generation.load(std::memory_order_acquire) == generation &&
        (d->absolute_setting || d->epoch.load(std::memory_order_acquire) == epoch))
        return d;
    return find_check_dir(generation, epoch, uncached);
}

// "%08x.chk" of `target`'s hash code into `out` (12 characters).
template <typename Char>
void put_check_name(const pathname& target, Char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    const uint32_t hash = target.hash_code();
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<Char>(digits[(hash >> (28 - 4 * i)) & 0xf]);
    const char suffix[] = ".chk";
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<Char>(suffix[i]);
}

constexpr size_t check_name_length = 12;

}  // namespace

pathname check_file::unique_name(const pathname& target) {
    std::u16string uncached;
    const check_dir* d = working_dir_prefix(uncached);
    std::u16string path = d != nullptr ? d->text : std::move(uncached);
    const size_t at = path.size();
    path.resize(at + check_name_length);
    put_check_name(target, path.data() + at);
    return pathname(ustring(std::move(path)));
}

int check_file::exists_for(const pathname& target) {
    std::u16string uncached;
    const check_dir* d = working_dir_prefix(uncached);
    const std::string relative = d != nullptr ? std::string() : ustring::encode_mbcs(uncached);
    const std::string& prefix = d != nullptr ? d->mbcs : relative;
    // The path is put together on the stack where it fits (it almost
    // always does): this runs for every file a verify looks at.
    char small[256];
    std::string large;
    char* path = small;
    if (prefix.size() + check_name_length + 1 > sizeof small) {
        large.resize(prefix.size() + check_name_length + 1);
        path = large.data();
    }
    std::memcpy(path, prefix.data(), prefix.size());
    put_check_name(target, path + prefix.size());
    path[prefix.size() + check_name_length] = '\0';
    struct stat st {};
    return env::current()->lstat(path, &st) == 0 ? 1 : 0;
}

int check_file::create() const {
    if (_spare != nullptr)
        return 1;  // made by this object, with this text, and still held
    env* e = env::current();
    const std::string text = _target.to_mbcs();
    // Usually as a second name of a spare file of this process (see
    // check_file_spares.h), which costs the file system far less than a
    // new file.
    const std::string path = _check_path.mbcs_str();
    if (path.size() >= check_name_length &&
        link_check_file(path.substr(0, path.size() - check_name_length), path, text, _spare)) {
        _created = 1;
        return 1;
    }
    // A name planted in the working directory is replaced, never written
    // through.
    int fd = open_own_file(path.c_str());
    if (fd < 0)
        return 0;
    _created = 1;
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
