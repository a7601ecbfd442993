// The errors of the API are JSON {"detail": ...} with a plain message, also those the HTTP layer
// gives before any route runs (a request it cannot read, a route's path with an empty segment,
// a file the workspace addresses do not have); outside /api the plain texts stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/http/http_fixture.h"

namespace orv::test {
namespace {

using namespace std::string_literals;

class ApiErrorsTest : public SessionRoutesTest {
 protected:
  // One request as written, on a connection of its own; the answer's status, type and body.
  http::test::RawResponse Raw(const std::string& request) {
    http::test::RawClient client(static_cast<uint16_t>(server_.port()));
    EXPECT_TRUE(client.Send(request));
    auto answer = client.ReadResponse();
    EXPECT_TRUE(answer) << request;
    return answer.value_or(http::test::RawResponse{});
  }
  std::string Host() { return "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"; }
};

TEST_F(ApiErrorsTest, TheServersOwnRefusalsAreJsonDetailUnderApiAndPlainElsewhere) {
  const auto session = AddSession(user_id_);
  const std::string sid = session.session_id;
  struct Case {
    std::string name;
    std::string request;  // as written on the wire
    int status;
    std::string body;  // the plain text, or the JSON answer's detail
    bool json;
  };
  const std::string host = Host();
  const std::string bearer = "Authorization: Bearer " + user_ + "\r\n";
  const std::string not_json = "{not json";
  std::string huge_header;
  for (int i = 0; i < 40; ++i) huge_header += "X-Pad-" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
  const std::string websocket =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<Case> cases = {
      {"a bad percent escape", "GET /api/agent/sessions/%zz/channel-binding HTTP/1.1\r\n" + host + "\r\n", 400,
       "Bad Request: a malformed percent escape in the path", true},
      {"a control byte in a header", "GET /api/auth/me HTTP/1.1\r\n" + host + "X-Note: a\x01z\r\n\r\n", 400,
       "Bad Request: bad value", true},
      {"a body over the limit", "POST /api/agent/sessions HTTP/1.1\r\n" + host + "Content-Length: 999999999\r\n\r\n",
       413, "Request Entity Too Large", true},
      {"an empty path segment", "GET /api/agent/sessions//channel-binding HTTP/1.1\r\n" + host + bearer + "\r\n", 404,
       "Not Found: an empty path segment", true},
      {"a missing workspace download",
       "GET /api/agent/sessions/" + sid + "/workspace/download?path=missing.txt HTTP/1.1\r\n" + host + bearer + "\r\n",
       404, "文件不存在", true},
      {"a missing workspace file",
       "GET /api/agent/sessions/" + sid + "/workspace/files/missing.txt HTTP/1.1\r\n" + host + bearer + "\r\n", 404,
       "文件不存在", true},
      {"no route under /api", "GET /api/nothing HTTP/1.1\r\n" + host + "\r\n", 404, "Not Found", true},
      {"another method under /api", "DELETE /api/auth/login HTTP/1.1\r\n" + host + "\r\n", 405,
       "Method Not Allowed", true},
      {"a header too large to read", "GET /api/auth/me HTTP/1.1\r\n" + host + huge_header + "\r\n", 431,
       "Request Header Fields Too Large", true},
      {"a target too long", "GET /api/auth/me?q=" + std::string(20000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "Request URI Too Long", true},
      {"a target too long to end its line", "GET /api/auth/me?q=" + std::string(100000, 'q'), 414,
       "Request URI Too Long", true},
      {"a JSON body sent as a form", "POST /api/agent/sessions HTTP/1.1\r\n" + host + bearer +
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n\r\n{}", 415,
       "请求体应为 JSON（Content-Type: application/json）", true},
      {"a WebSocket handshake from a page elsewhere",
       "GET /api/agent/voice/asr/stream?ticket=x HTTP/1.1\r\n" + host + websocket + "Origin: http://elsewhere.example\r\n\r\n",
       403, "forbidden origin", true},
      {"a WebSocket handshake without its ticket", "GET /api/agent/voice/asr/stream?ticket=x HTTP/1.1\r\n" + host +
       websocket + "\r\n", 403, "语音识别连接凭证无效或已过期", true},
      // Outside /api the plain texts the front end has.
      {"a bad percent escape outside /api", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request", false},
      {"a target too long outside /api", "GET /?q=" + std::string(20000, 'q') + " HTTP/1.1\r\n" + host + "\r\n",
       414, "414 Request URI Too Long", false},
      {"a control byte outside /api", "GET / HTTP/1.1\r\n" + host + "X-Note: a\x01z\r\n\r\n", 400, "400 Bad Request",
       false},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An error's text may repeat what the client sent: no browser reads it as anything else.
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.name;
    if (c.json) {
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << c.name;
      auto body = json::Parse(r.body);
      ASSERT_TRUE(body && body->is_object()) << c.name << ": " << r.body;
      EXPECT_EQ(json::GetString(*body, "detail"), c.body) << c.name;
    } else {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// A body that is not JSON is refused in plain words, without the JSON library's own tag: the
// route's own words where it has them, the reader's text after them on the export.
TEST_F(ApiErrorsTest, ABodyThatIsNoJsonIsRefusedInPlainWords) {
  for (const char* path : {"/api/agent/sessions", "/api/users"}) {
    auto r = Call("POST", path, admin_, "{not json"s);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Detail(r), "请求参数错误") << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
  }
  auto r = Call("POST", "/api/agent/md2word/export", admin_, "{not json"s);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Detail(r).starts_with("请求体格式错误: ")) << Detail(r);
  EXPECT_GT(Detail(r).size(), std::string("请求体格式错误: ").size()) << Detail(r);
  EXPECT_EQ(Detail(r).find("json.exception"), std::string::npos) << Detail(r);
}

}  // namespace
}  // namespace orv::test
