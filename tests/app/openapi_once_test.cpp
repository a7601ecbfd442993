// The API document is made once, on its first request, and every request gets the same bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/handlers.h"
#include "platform/http/http_fixture.h"
#include "support/test_support.h"

namespace orv::app {
namespace {

TEST(OpenAPIDocument, IsMadeOnceAndServedAsTheSameBytes) {
  std::atomic<int> made{0};
  const std::string document = "{\"openapi\":\"3.0.3\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}";
  http::test::TestServer server(OpenAPIHandler([&] {
    ++made;
    return document;
  }));
  std::vector<std::thread> callers;
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto r = test::Get(server.Url("/openapi.json"));
        if (r.status == 200 && r.body == document && r.Header("Content-Type") == "application/json; charset=utf-8")
          ++same;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(same, 24);
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace orv::app
