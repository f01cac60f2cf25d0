// curl_library: the libcurl functions the HTTP stream calls, resolved from
// the shared library the first time a package is fetched over HTTP.
//
// libcurl brings some two dozen libraries of its own (TLS, Kerberos, LDAP,
// IDN, ...).  Linked into the runtime, they are mapped and relocated at the
// start of every run, about 6 ms, although most runs read a local package.
// Loaded here, they cost only the runs that fetch one.
#pragma once

#include <curl/curl.h>

#include <string>

struct curl_library {
    CURLcode (*global_init)(long flags);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                            int* ready);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* easy);
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
    CURLcode (*easy_pause)(CURL* easy, int bitmask);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);

    // The functions, loaded and curl_global_init run once per process (the
    // library stays loaded until the process ends).  nullptr when the
    // library or one of its functions cannot be found; `why` then says
    // which, as the dynamic loader put it.
    static const curl_library* get(std::string& why);
};
