/*
 * Finds libcurl at run time and hands out a table of its functions. The first call of get does the
 * work through load, which resolves the functions and then initialises the library; later calls
 * share that result.
 */
#include "engine/net/curl_library.h"

#include "engine/run/loaded_library.h"

#ifndef FSD_CURL_SONAME
#define FSD_CURL_SONAME "libcurl.so.4"
#endif

namespace {

struct loaded {
    curl_library api{};
    bool ok = false;
    std::string why;
};

loaded load() {
    loaded l;
    loaded_library lib(FSD_CURL_SONAME);
    curl_library& a = l.api;
    // The chain stops at the first name that cannot be resolved, so the table is usable only when
    // ok is true.
    l.ok = lib.resolve("curl_global_init", a.global_init) &&
           lib.resolve("curl_multi_init", a.multi_init) &&
           lib.resolve("curl_multi_cleanup", a.multi_cleanup) &&
           lib.resolve("curl_multi_add_handle", a.multi_add_handle) &&
           lib.resolve("curl_multi_remove_handle", a.multi_remove_handle) &&
           lib.resolve("curl_multi_perform", a.multi_perform) &&
           lib.resolve("curl_multi_info_read", a.multi_info_read) &&
           lib.resolve("curl_multi_poll", a.multi_poll) &&
           lib.resolve("curl_easy_init", a.easy_init) &&
           lib.resolve("curl_easy_cleanup", a.easy_cleanup) &&
           lib.resolve("curl_easy_setopt", a.easy_setopt) &&
           lib.resolve("curl_easy_pause", a.easy_pause) &&
           lib.resolve("curl_easy_strerror", a.easy_strerror) &&
           lib.resolve("curl_slist_append", a.slist_append) &&
           lib.resolve("curl_slist_free_all", a.slist_free_all);
    l.why = lib.why();
    // libcurl needs its global initialisation before the other calls, so it is done here, before
    // anyone can obtain the table.
    if (l.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.ok = false;
        l.why = "libcurl could not be initialised";
    }
    return l;
}

}  // namespace

const curl_library* curl_library::get(std::string& why) {
    // A function-local static is initialised once, even when threads arrive together. A failure is
    // kept as well: later calls return null with the same reason and do not try again.
    static const loaded once = load();
    if (!once.ok) {
        why = once.why;
        return nullptr;
    }
    // The table belongs to the static, so callers must not delete it. why is left untouched on
    // success.
    return &once.api;
}
