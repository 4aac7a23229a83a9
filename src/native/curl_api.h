// libcurl, loaded from the system at run time.
//
// The package carries no TLS stack of its own: it loads the system's
// libcurl.so.4, which the distribution keeps patched, with dlopen. Nothing of
// curl is needed to build it: the few functions used are declared here, with
// the option and information numbers they take, which are part of libcurl's
// stable ABI (curl/curl.h, curl/multi.h; the numbers never change once given).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace curl {

using Easy = void;   // CURL
using Multi = void;  // CURLM
using Share = void;  // CURLSH
using Code = int;    // CURLcode
using MCode = int;   // CURLMcode
using off_t = int64_t;  // curl_off_t

struct slist {
    char* data;
    slist* next;
};

struct Message {  // CURLMsg
    int msg;
    Easy* easy;
    union {
        void* whatever;
        Code result;
    } data;
};

constexpr int kMsgDone = 1;  // CURLMSG_DONE
constexpr long kGlobalAll = 3;  // CURL_GLOBAL_ALL

// Easy options: type base + number.
constexpr int kLong = 0, kObject = 10000, kFunction = 20000, kOffT = 30000;
enum Option : int {
    opt_writedata = kObject + 1,
    opt_url = kObject + 2,
    opt_proxy = kObject + 4,
    opt_readdata = kObject + 9,
    opt_errorbuffer = kObject + 10,
    opt_writefunction = kFunction + 11,
    opt_readfunction = kFunction + 12,
    opt_httpheader = kObject + 23,
    opt_sslcert = kObject + 25,
    opt_headerdata = kObject + 29,
    opt_cookiefile = kObject + 31,
    opt_post = kLong + 47,
    opt_followlocation = kLong + 52,
    opt_ssl_verifypeer = kLong + 64,
    opt_cainfo = kObject + 65,
    opt_headerfunction = kFunction + 79,
    opt_ssl_verifyhost = kLong + 81,
    opt_http_version = kLong + 84,
    opt_sslkey = kObject + 87,
    opt_capath = kObject + 97,
    opt_nosignal = kLong + 99,
    opt_share = kObject + 100,
    opt_accept_encoding = kObject + 102,
    opt_private = kObject + 103,
    opt_postfieldsize_large = kOffT + 120,
    opt_timeout_ms = kLong + 155,
    opt_connecttimeout_ms = kLong + 156,
    opt_seekfunction = kFunction + 167,
    opt_seekdata = kObject + 168,
    opt_protocols = kLong + 181,
    opt_headeropt = kLong + 229,
    opt_pipewait = kLong + 237,
    opt_suppress_connect_headers = kLong + 265,
};

// Multi options.
enum MultiOption : int {
    mopt_pipelining = kLong + 3,
    mopt_maxconnects = kLong + 6,
};

// Share options and what is shared.
constexpr int kShareShare = 1;  // CURLSHOPT_SHARE
constexpr long kLockCookie = 2, kLockDns = 3, kLockSslSession = 4;

// Information: type base + number.
enum Info : int {
    info_response_code = 0x200000 + 2,
    info_private = 0x100000 + 21,
    info_pretransfer_time = 0x300000 + 6,
    info_num_connects = 0x200000 + 26,
    info_http_version = 0x200000 + 46,
};

constexpr long kProtoHttp = 1, kProtoHttps = 2;
constexpr long kHeaderSeparate = 1;  // CURLHEADER_SEPARATE
constexpr long kHttpVersion2Tls = 4;  // HTTP/2 over TLS where ALPN offers it, HTTP/1.1 otherwise
constexpr long kPipeMultiplex = 2;    // CURLPIPE_MULTIPLEX
constexpr int kSeekOk = 0, kSeekFail = 1;
constexpr size_t kErrorSize = 256;  // CURL_ERROR_SIZE

// CURLcode values that the sending path tells apart.
constexpr Code kOk = 0;
constexpr Code kOperationTimedOut = 28;

// The functions used, found in the library by name.
struct Api {
    Code (*global_init)(long);
    const char* (*version)();
    Easy* (*easy_init)();
    Code (*easy_setopt)(Easy*, int, ...);
    Code (*easy_getinfo)(Easy*, int, ...);
    void (*easy_cleanup)(Easy*);
    void (*easy_reset)(Easy*);
    const char* (*easy_strerror)(Code);
    Multi* (*multi_init)();
    MCode (*multi_setopt)(Multi*, int, ...);
    MCode (*multi_add_handle)(Multi*, Easy*);
    MCode (*multi_remove_handle)(Multi*, Easy*);
    MCode (*multi_perform)(Multi*, int*);
    // curl_multi_poll (7.66) where there is one, else curl_multi_wait, which
    // returns at once when it has no socket to wait on (`polls` is false).
    MCode (*multi_poll)(Multi*, void*, unsigned, int, int*);
    Message* (*multi_info_read)(Multi*, int*);
    MCode (*multi_cleanup)(Multi*);
    const char* (*multi_strerror)(MCode);
    slist* (*slist_append)(slist*, const char*);
    void (*slist_free_all)(slist*);
    Share* (*share_init)();
    int (*share_setopt)(Share*, int, ...);
    int (*share_cleanup)(Share*);
    bool polls;
};

// Loads `library` and finds every function; on failure returns false with
// what went wrong in `error`. The library stays loaded for the process.
inline bool load(const char* library, Api& api, std::string& error) {
    void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : std::string("cannot load ") + library;
        return false;
    }
    bool missing = false;
    auto find = [&](auto& slot, const char* name) {
        void* symbol = ::dlsym(lib, name);
        if (symbol == nullptr && !missing) {
            missing = true;
            error = std::string(library) + " has no " + name + " (libcurl 7.28 or later is needed)";
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    find(api.global_init, "curl_global_init");
    find(api.version, "curl_version");
    find(api.easy_init, "curl_easy_init");
    find(api.easy_setopt, "curl_easy_setopt");
    find(api.easy_getinfo, "curl_easy_getinfo");
    find(api.easy_cleanup, "curl_easy_cleanup");
    find(api.easy_reset, "curl_easy_reset");
    find(api.easy_strerror, "curl_easy_strerror");
    find(api.multi_init, "curl_multi_init");
    find(api.multi_setopt, "curl_multi_setopt");
    find(api.multi_add_handle, "curl_multi_add_handle");
    find(api.multi_remove_handle, "curl_multi_remove_handle");
    find(api.multi_perform, "curl_multi_perform");
    find(api.multi_info_read, "curl_multi_info_read");
    find(api.multi_cleanup, "curl_multi_cleanup");
    find(api.multi_strerror, "curl_multi_strerror");
    find(api.slist_append, "curl_slist_append");
    find(api.slist_free_all, "curl_slist_free_all");
    find(api.share_init, "curl_share_init");
    find(api.share_setopt, "curl_share_setopt");
    find(api.share_cleanup, "curl_share_cleanup");
    void* poll = ::dlsym(lib, "curl_multi_poll");
    api.polls = poll != nullptr;
    if (poll == nullptr) poll = ::dlsym(lib, "curl_multi_wait");
    if (poll == nullptr && !missing) {
        missing = true;
        error = std::string(library) + " has no curl_multi_wait (libcurl 7.28 or later is needed)";
    }
    api.multi_poll = reinterpret_cast<decltype(api.multi_poll)>(poll);
    if (missing) {
        ::dlclose(lib);
        return false;
    }
    if (api.global_init(kGlobalAll) != kOk) {
        error = std::string(library) + ": curl_global_init failed";
        return false;  // stays loaded: libcurl may hold on to what it set up
    }
    return true;
}

}  // namespace curl
