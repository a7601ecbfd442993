// The API document is made once, on its first request, and every request gets the same bytes;
// a document placed beside the executable is served while it is there, as it stands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

TEST(OpenAPIDocument, AFilePlacedBesideIsServedWhileItIsThereAsItStands) {
  test::TempDir dir;
  const std::string file = dir.Join("openapi.json");
  int made = 0;
  http::test::TestServer server(OpenAPIHandler(
      [&] {
        ++made;
        return std::string("{\"built\":\"in\"}");
      },
      file));
  auto body = [&] { return test::Get(server.Url("/openapi.json")).body; };
  EXPECT_EQ(body(), "{\"built\":\"in\"}");
  ASSERT_TRUE(test::WriteFile(file, "{\"placed\":1}"));
  EXPECT_EQ(body(), "{\"placed\":1}");
  ASSERT_TRUE(test::WriteFile(file, "{\"placed\":22}"));
  EXPECT_EQ(body(), "{\"placed\":22}");
  std::filesystem::remove(file);
  EXPECT_EQ(body(), "{\"built\":\"in\"}");
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace orv::app
