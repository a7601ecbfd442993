#pragma once
// The loader of libcurl (curl_library.cpp): the library it opens, and why that failed.
#include <string>

namespace orv::httpclient {

inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Why the process's libcurl cannot serve ("cannot open libcurl.so.4: <the loader's words>"),
// empty when it can. The first call opens the library if no request did yet; a failure is
// logged once, when the library is opened.
std::string CurlLibraryFailure();

// Opens the named library, finds every libcurl function the client calls in it and closes it
// again: why it could not serve, empty when it could.
std::string ProbeCurlLibrary(const char* name);

}  // namespace orv::httpclient
