// A request's body is read only once its route, the route's access and the body the route
// declares took it: a large form to a route that takes none, or from a caller the route
// refuses, is answered from its head alone, while the largest upload a user may send goes
// through whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http_fixture.h"
#include "platform/json/json.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

constexpr std::string_view kBoundary = "x-form-boundary";

class BodyBeforeSignInTest : public BackofficeTest {
 protected:
  std::string Host() { return "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"; }

  std::string FormHead(const std::string& method, const std::string& path, uint64_t length,
                       const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\n" + Host() + "Content-Type: multipart/form-data; boundary=" +
           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  }
};

// Only the head of each 200 MiB form goes out: the answer comes without the body, and the
// connection ends after it. Before, the server waited for the whole body first.
TEST_F(BodyBeforeSignInTest, ALargeFormIsAnsweredFromItsHeadWhenItsRouteWouldRefuseIt) {
  struct Case {
    std::string name, head;
    int status;
    bool json;
  };
  const uint64_t big = 200ull << 20;
  const std::string bearer = "Authorization: Bearer " + user_ + "\r\n";
  const std::vector<Case> cases = {
      {"sign-in takes JSON, not a form", FormHead("POST", "/api/auth/login", big), 415, true},
      {"sign-in takes no JSON past the JSON limit",
       "POST /api/auth/login HTTP/1.1\r\n" + Host() + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(big) + "\r\n\r\n",
       413, true},
      // What anyone may send before signing in is a name, a password, a code.
      {"sign-in takes no JSON past 64 KiB",
       "POST /api/auth/login HTTP/1.1\r\n" + Host() + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string((64 << 10) + 1) + "\r\n\r\n",
       413, true},
      {"nor does registering",
       "POST /api/auth/register HTTP/1.1\r\n" + Host() + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(1 << 20) + "\r\n\r\n",
       413, true},
      {"the health check takes no POST", FormHead("POST", "/health", big), 405, false},
      {"the health check reads no body", FormHead("GET", "/health", big), 413, false},
      {"no route", FormHead("POST", "/api/nothing/here", big), 404, true},
      {"an upload without a token", FormHead("POST", "/api/file/upload", big), 401, true},
      {"an upload with a token that is none", FormHead("POST", "/api/file/upload", big, "Authorization: Bearer x\r\n"),
       401, true},
      {"an administrator's route for a plain user", FormHead("POST", "/api/users", big, bearer), 403, true},
      {"over the server's limit even when signed in", FormHead("POST", "/api/file/upload", 600ull << 20, bearer), 413,
       true},
  };
  for (const auto& c : cases) {
    http::test::RawClient client(static_cast<uint16_t>(server_.port()), 10);
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << c.name << ": no answer before the body";
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    EXPECT_EQ(answer->Header("connection"), "close") << c.name;
    if (c.json) {
      auto body = json::Parse(answer->body);
      EXPECT_TRUE(body && body->is_object() && body->contains("detail")) << c.name << ": " << answer->body;
    }
    EXPECT_TRUE(client.ReadsEOF()) << c.name;
  }
}

// The largest file a user may upload by default (100 MiB) goes through whole: far past the
// JSON limit and the part of a form the server keeps in memory.
TEST_F(BodyBeforeSignInTest, TheLargestUploadStillGoesThrough) {
  std::string bytes(100ull << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  const std::string body = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           bytes + "\r\n--" + std::string(kBoundary) + "--\r\n";
  auto r = Call("POST", "/api/file/upload", user_, body,
                "multipart/form-data; boundary=" + std::string(kBoundary));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json f = Parse(r);
  EXPECT_EQ(f["file_size"], static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(ReadFile(server_.StaticDir() + "/uploads/files/" + f["file_path"].get<std::string>()) == bytes);
}

// An Authorization sent after a chunked body, as a trailer, signs nothing in.
TEST_F(BodyBeforeSignInTest, AnAuthorizationInTheTrailerSignsNothingIn) {
  for (const bool in_header : {true, false}) {
    const std::string authorization = "Authorization: Bearer " + user_ + "\r\n";
    http::test::RawClient client(static_cast<uint16_t>(server_.port()), 10);
    ASSERT_TRUE(client.Send("GET /api/auth/me HTTP/1.1\r\n" + Host() + (in_header ? authorization : "") +
                            "Transfer-Encoding: chunked\r\n\r\n0\r\n" + (in_header ? "" : authorization) + "\r\n"));
    auto me = client.ReadResponse();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, in_header ? 200 : 401) << me->body;
  }
}

}  // namespace
}  // namespace orv::test
