// libcurl is opened by the first request, not with the program: it and the libraries it loads
// (TLS, LDAP, Kerberos, SSH, HTTP/2 and more) would add milliseconds to every start and
// megabytes to the memory of a desktop that may not send a request for hours. The functions of
// libcurl that the client calls are defined here instead; each forwards to the library, which
// the first call opens. When it cannot be opened, every call fails as libcurl fails before its
// set-up (CURLE_FAILED_INIT, no handle), so a request fails, naming the library and the
// loader's reason, and the server goes on.
#include "platform/httpclient/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdarg>
#include <type_traits>

#include "platform/core/logf.h"

// The type checks that curl.h adds around these two in GCC builds are macros of their names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// The loader's own words for its last failure.
const char* LoaderError() {
  const char* error = dlerror();
  return error ? error : "no reason given";
}

// Binds every function; the first one the library lacks stops it, with dlerror() set.
bool BindAll(void* library, CurlLibrary& c) {
  bool bound = true;
  auto bind = [&](auto& function, const char* name) {
    if (!bound) return;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
    bound = function != nullptr;
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  return bound;
}

struct Loaded {
  void* handle = nullptr;
  CurlLibrary functions;  // all bound, or none
  std::string failure;    // why not, naming the library
};

Loaded Load(const char* name) {
  Loaded loaded;
  loaded.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!loaded.handle) {
    loaded.failure = fmt::format("cannot open {}: {}", name, LoaderError());
    return loaded;
  }
  if (!BindAll(loaded.handle, loaded.functions)) {
    loaded.failure = fmt::format("cannot use {}: {}", name, LoaderError());
    loaded.functions = {};
  }
  return loaded;
}

// Opened once, by whichever call comes first; the library stays for the life of the process.
const Loaded& Library() {
  static const Loaded library = [] {
    Loaded loaded = Load(orv::httpclient::kCurlLibraryName);
    if (!loaded.failure.empty()) orv::log::Errorf("[HTTP] outbound requests fail: {}", loaded.failure);
    return loaded;
  }();
  return library;
}

}  // namespace

namespace orv::httpclient {

std::string CurlLibraryFailure() { return Library().failure; }

std::string ProbeCurlLibrary(const char* name) {
  Loaded loaded = Load(name);
  if (loaded.handle) dlclose(loaded.handle);
  return loaded.failure;
}

}  // namespace orv::httpclient

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& c = Library().functions;
  return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& c = Library().functions;
  return c.easy_init ? c.easy_init() : nullptr;
}

// The option's number tells the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& c = Library().functions;
  if (!c.easy_setopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = c.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = c.easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = c.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto& c = Library().functions;
  return c.easy_perform ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& c = Library().functions;
  if (!c.easy_getinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto& c = Library().functions; c.easy_cleanup) c.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& c = Library().functions;
  return c.easy_strerror ? c.easy_strerror(code) : "libcurl could not be opened";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& c = Library().functions;
  return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto& c = Library().functions; c.slist_free_all) c.slist_free_all(list);
}

}  // extern "C"
