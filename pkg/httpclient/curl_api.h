// libcurl, loaded when the first request needs it rather than at process
// start. Linked in, libcurl and the thirty-odd libraries it pulls (HTTP/2,
// TLS, Kerberos, LDAP, ...) are mapped and relocated on every start, which
// costs milliseconds even for commands that never send a request.
//
// Internal to the client: only client.cpp and its tests use it. curl/curl.h
// still supplies the types and constants; the functions come from the table.
#pragma once

#include <curl/curl.h>

#include "pkg/errs/errs.h"

namespace pelmo::httpclient {

// The libcurl functions the client calls, each as X(name without "curl_").
// One list keeps the table and its lookup in step.
#define PELMO_CURL_FUNCTIONS(X) \
  X(global_init)                \
  X(free)                       \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_setopt)                \
  X(easy_getinfo)               \
  X(easy_strerror)              \
  X(multi_init)                 \
  X(multi_cleanup)              \
  X(multi_add_handle)           \
  X(multi_remove_handle)        \
  X(multi_perform)              \
  X(multi_poll)                 \
  X(multi_wakeup)               \
  X(multi_info_read)            \
  X(multi_strerror)             \
  X(share_init)                 \
  X(share_setopt)               \
  X(share_cleanup)              \
  X(slist_append)               \
  X(slist_free_all)             \
  X(mime_init)                  \
  X(mime_addpart)               \
  X(mime_name)                  \
  X(mime_data)                  \
  X(mime_filename)              \
  X(mime_type)                  \
  X(mime_free)                  \
  X(url)                        \
  X(url_set)                    \
  X(url_get)                    \
  X(url_cleanup)

// curl_easy_init is easy_init here, and so on. The declarations of curl.h
// give each pointer its type; they are never called, so nothing links them.
struct CurlApi {
#define PELMO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  PELMO_CURL_FUNCTIONS(PELMO_CURL_MEMBER)
#undef PELMO_CURL_MEMBER
};

// The process's libcurl: on the first call it is opened with
// dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL), every function of the table
// is resolved and curl_global_init runs. Later calls return the same table,
// or the same error ("load libcurl: <reason>"): a failed load is not retried.
// The library stays loaded until the process ends. Safe for concurrent use.
errs::Result<const CurlApi*> LoadCurl();

// Points the first LoadCurl at another library name, so that tests can see
// the path where libcurl is missing.
// REQUIRES: called before the process's first LoadCurl.
void SetCurlLibraryForTesting(const char* soname);

}  // namespace pelmo::httpclient
