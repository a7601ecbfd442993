// libcurl is opened by the first request, not with the program: it and the libraries it loads
// (TLS, LDAP, Kerberos, SSH, HTTP/2 and more) would add milliseconds to every start and
// megabytes to the memory of a desktop that may not send a request for hours. The functions of
// libcurl that the client calls are defined here instead; each forwards to the library, which
// the first call opens. When it cannot be opened, every call fails as libcurl fails before its
// set-up (CURLE_FAILED_INIT, no handle), so a request fails and the server goes on.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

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

template <class Function>
bool Bind(void* library, Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

CurlLibrary Open() {
  CurlLibrary c;
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) return c;
  const bool bound = Bind(library, c.global_init, "curl_global_init") && Bind(library, c.easy_init, "curl_easy_init") &&
                     Bind(library, c.easy_setopt, "curl_easy_setopt") &&
                     Bind(library, c.easy_perform, "curl_easy_perform") &&
                     Bind(library, c.easy_getinfo, "curl_easy_getinfo") &&
                     Bind(library, c.easy_cleanup, "curl_easy_cleanup") &&
                     Bind(library, c.easy_strerror, "curl_easy_strerror") &&
                     Bind(library, c.slist_append, "curl_slist_append") &&
                     Bind(library, c.slist_free_all, "curl_slist_free_all");
  return bound ? c : CurlLibrary{};
}

// Opened once, by whichever call comes first; the library stays for the life of the process.
const CurlLibrary& Library() {
  static const CurlLibrary library = Open();
  return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& c = Library();
  return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& c = Library();
  return c.easy_init ? c.easy_init() : nullptr;
}

// The option's number tells the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& c = Library();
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
  const auto& c = Library();
  return c.easy_perform ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& c = Library();
  if (!c.easy_getinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto& c = Library(); c.easy_cleanup) c.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& c = Library();
  return c.easy_strerror ? c.easy_strerror(code) : "libcurl could not be opened";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& c = Library();
  return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto& c = Library(); c.slist_free_all) c.slist_free_all(list);
}

}  // extern "C"
