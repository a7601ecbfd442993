#include "platform/httpclient/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::httpclient {
namespace {

// A library that is missing, and one that opens but holds no libcurl, are refused in words that
// name the library and carry the loader's reason; the library the client opens serves.
TEST(CurlLibrary, AFailureNamesTheLibraryAndTheLoadersReason) {
  const struct {
    const char* name;
    std::string starts;
    std::string reason;  // a part of dlerror()'s text
  } cases[] = {
      {"libcurl-absent.so.9", "cannot open libcurl-absent.so.9: ", "cannot open shared object file"},
      {"libc.so.6", "cannot use libc.so.6: ", "curl_global_init"},
      {kCurlLibraryName, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure = ProbeCurlLibrary(c.name);
    if (c.starts.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_TRUE(failure.starts_with(c.starts)) << failure;
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
  }
  EXPECT_EQ(CurlLibraryFailure(), "");
}

}  // namespace
}  // namespace orv::httpclient
