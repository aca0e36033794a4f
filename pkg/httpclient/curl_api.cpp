#include "pkg/httpclient/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace pelmo::httpclient {

namespace {

std::atomic<const char*> library_name{"libcurl.so.4"};

struct Loaded {
  CurlApi api;
  std::string error;  // empty when the table is complete
};

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

Loaded Load() {
  Loaded out;
  const char* name = library_name.load();
  // RTLD_LOCAL keeps libcurl's symbols, and those of what it pulls in, out of
  // the global namespace of later loads.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    out.error = "load libcurl: " + DlError();
    return out;
  }
  CurlApi api;
#define PELMO_CURL_RESOLVE(fn)                                                 \
  api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(handle, "curl_" #fn));     \
  if (api.fn == nullptr) {                                                     \
    out.error = "load libcurl: " + DlError();                                  \
    dlclose(handle);                                                           \
    return out;                                                                \
  }
  PELMO_CURL_FUNCTIONS(PELMO_CURL_RESOLVE)
#undef PELMO_CURL_RESOLVE
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = std::string("load libcurl: global init: ") + api.easy_strerror(rc);
    // Left open: a half-initialized libcurl is not safe to unload.
    return out;
  }
  // Never closed: clients held in static storage still clean up their
  // handles while the process exits.
  out.api = api;
  return out;
}

}  // namespace

errs::Result<const CurlApi*> LoadCurl() {
  // Never destroyed, for the same reason the library is never closed.
  static const Loaded& loaded = *new Loaded(Load());
  if (!loaded.error.empty()) return errs::Fail(loaded.error);
  return &loaded.api;
}

void SetCurlLibraryForTesting(const char* soname) { library_name.store(soname); }

}  // namespace pelmo::httpclient
