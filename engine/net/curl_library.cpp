#include "engine/net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#ifndef FSD_CURL_SONAME
#define FSD_CURL_SONAME "libcurl.so.4"
#endif

namespace {

struct loaded {
    curl_library api{};
    bool ok = false;
    std::string why;
};

// Sets `fn` to the function `name` of `handle`; false (and `why`) when the
// library lacks it.
template <typename F>
bool resolve(void* handle, const char* name, F& fn, std::string& why) {
    dlerror();
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
        const char* err = dlerror();
        why = std::string(FSD_CURL_SONAME ": no function ") + name +
              (err != nullptr ? std::string(" (") + err + ")" : std::string());
        return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
}

loaded load() {
    loaded l;
    void* handle = dlopen(FSD_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* err = dlerror();
        l.why = std::string("cannot load " FSD_CURL_SONAME) +
                (err != nullptr ? std::string(": ") + err : std::string());
        return l;
    }
    curl_library& a = l.api;
    l.ok = resolve(handle, "curl_global_init", a.global_init, l.why) &&
           resolve(handle, "curl_multi_init", a.multi_init, l.why) &&
           resolve(handle, "curl_multi_cleanup", a.multi_cleanup, l.why) &&
           resolve(handle, "curl_multi_add_handle", a.multi_add_handle, l.why) &&
           resolve(handle, "curl_multi_remove_handle", a.multi_remove_handle, l.why) &&
           resolve(handle, "curl_multi_perform", a.multi_perform, l.why) &&
           resolve(handle, "curl_multi_info_read", a.multi_info_read, l.why) &&
           resolve(handle, "curl_multi_poll", a.multi_poll, l.why) &&
           resolve(handle, "curl_easy_init", a.easy_init, l.why) &&
           resolve(handle, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
           resolve(handle, "curl_easy_setopt", a.easy_setopt, l.why) &&
           resolve(handle, "curl_easy_pause", a.easy_pause, l.why) &&
           resolve(handle, "curl_easy_strerror", a.easy_strerror, l.why) &&
           resolve(handle, "curl_slist_append", a.slist_append, l.why) &&
           resolve(handle, "curl_slist_free_all", a.slist_free_all, l.why);
    if (l.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.ok = false;
        l.why = "libcurl could not be initialised";
    }
    // The handle is kept: the library stays loaded for the process.
    return l;
}

}  // namespace

const curl_library* curl_library::get(std::string& why) {
    static const loaded once = load();
    if (!once.ok) {
        why = once.why;
        return nullptr;
    }
    return &once.api;
}
