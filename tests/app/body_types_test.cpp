// A route's declared body is read strictly: a body that does not decode is 400 "请求参数错误",
// and a member of another type than the API document declares is 400 naming the member, before
// anything is stored; null keeps meaning "unchanged" or "cleared" as the route reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/http/http_fixture.h"

namespace orv::test {
namespace {

using namespace std::string_literals;

class BodyTypesTest : public SessionRoutesTest {
 protected:
  int64_t Sessions() {
    auto n = db::Query(DB(), agent::model::SessionModel()).Count();
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
};

TEST_F(BodyTypesTest, AMemberOfAnotherTypeIsRefusedNamingIt) {
  const auto session = AddSession(user_id_, [](agent::model::Session& s) {
    s.config_json = R"({"permission_mode": "plan"})";
  });
  const std::string path = SessionPath(session.session_id);
  struct Case {
    std::string method, path;
    Json body;
    std::string member, expected;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/agent/sessions", {{"name", Json::array({Json::array({Json::array({"deep"})})})}}, "name", "string"},
      {"POST", "/api/agent/sessions", {{"type", 7}}, "type", "string"},
      {"POST", "/api/agent/sessions", {{"config", "plan"}}, "config", "object"},
      {"POST", "/api/agent/sessions", {{"config", {{"permission_mode", 7}}}}, "config.permission_mode", "string"},
      {"POST", "/api/agent/sessions", {{"config", {{"enabled_skills", {"a", 2}}}}}, "config.enabled_skills[1]",
       "string"},
      {"PUT", path, {{"name", {{"x", 1}}}}, "name", "string"},
      {"PUT", path, {{"runtime", 7}}, "runtime", "string"},
      {"PUT", path, {{"is_pinned", "true"}}, "is_pinned", "boolean"},
      {"PUT", path, {{"config", {{"permission_mode", 7}}}}, "config.permission_mode", "string"},
      {"PUT", path, {{"config", {{"model_config_id", "seven"}}}}, "config.model_config_id", "integer"},
      {"POST", "/api/agent/roles", {{"name", "r"}, {"prompt", "p"}, {"is_public", 1}}, "is_public", "boolean"},
      {"POST", "/api/agent/providers", {{"name", "p"}, {"models", {{{"name", 5}}}}}, "models[0].name", "string"},
      {"POST", path + "/workspace/file-create", {{"path", "a.txt"}, {"is_directory", "true"}}, "is_directory",
       "boolean"},
      {"PUT", "/api/users/" + std::to_string(other_id_), {{"username", 7}}, "username", "string"},
  };
  const int64_t before = Sessions();
  for (const auto& c : cases) {
    const bool administration = c.path.starts_with("/api/users") || c.path.starts_with("/api/agent/providers");
    auto r = Call(c.method, c.path, administration ? admin_ : user_, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << json::Dump(c.body) << ": " << r.body;
    EXPECT_EQ(Detail(r), "请求参数错误：字段 \"" + c.member + "\" 应为 " + c.expected) << json::Dump(c.body);
  }
  EXPECT_EQ(Sessions(), before) << "a refused body made a session";
  const auto kept = Stored(session.session_id);
  EXPECT_EQ(kept.name, "s");
  EXPECT_EQ(kept.config_json, R"({"permission_mode": "plan"})");
  EXPECT_FALSE(kept.is_pinned);
}

TEST_F(BodyTypesTest, NullKeepsItsMeaningAndUndeclaredMembersStayFree) {
  const auto session = AddSession(user_id_, [](agent::model::Session& s) { s.system_prompt = "prompt"; });
  const std::string path = SessionPath(session.session_id);
  // null leaves the name and empties the prompt; a member the document does not declare is
  // the route's to read.
  Json changed = Mine("PUT", path, {{"name", nullptr}, {"system_prompt", nullptr}, {"something", {1, 2}}});
  EXPECT_EQ(json::GetString(changed, "name"), "s");
  EXPECT_EQ(json::GetString(changed, "system_prompt"), "");
  // A config key the document does not describe takes any value; a number with no fraction is
  // an integer.
  Mine("PUT", path, {{"config", {{"my_key", {{"a", 1}}}, {"model_config_id", 0.0}}}});
}

TEST_F(BodyTypesTest, ASessionBodyThatDoesNotDecodeMakesNoSession) {
  const auto session = AddSession(user_id_);
  const std::string text = R"({"name": "x"})";
  std::string deep_object;
  for (int i = 0; i < 5000; ++i) deep_object += R"({"a": )";
  deep_object += "1" + std::string(5000, '}');
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"a trailing byte", text + "x"},
      {"a trailing NUL", text + "\0"s},
      {"5,000-deep nesting", std::string(5000, '[') + std::string(5000, ']')},
      {"an object 5,000 deep", deep_object},
      {"an array", "[1, 2]"},
      {"blanks only", "  "},
  };
  const int64_t before = Sessions();
  for (const auto& c : cases) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/agent/sessions"},
             {"PUT", SessionPath(session.session_id)},
             {"POST", "/api/agent/sessions/group"},
             {"POST", "/api/agent/sessions/restore"}}) {
      auto r = Call(method, path, user_, c.body);
      EXPECT_EQ(r.status, 400) << c.name << ": " << method << " " << path << ": " << r.body;
      EXPECT_EQ(Detail(r), "请求参数错误") << c.name << ": " << path;
    }
  }
  EXPECT_EQ(Sessions(), before);
  EXPECT_EQ(Stored(session.session_id).name, "s");
  // No body at all is an empty one: a session with the defaults.
  auto made = Call("POST", "/api/agent/sessions", user_, ""s);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::GetString(Parse(made), "name"), "新会话");
}

// A declared JSON body is read only as JSON: a client that labels it another media type (a
// form a web page may send anywhere, text) is refused before anything is stored. JSON with
// parameters, a "+json" type and a body sent with no type at all are read.
TEST_F(BodyTypesTest, ABodySentAsAnotherMediaTypeIsRefused415) {
  const std::string body = R"({"name": "typed"})";
  struct Case {
    std::string content_type;  // "": no Content-Type at all
    int status;
  };
  const std::vector<Case> cases = {
      {"text/plain", 415},
      {"Text/Plain; charset=utf-8", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonx", 415},
      {"application/json", 200},
      {"APPLICATION/JSON ; charset=UTF-8", 200},
      {"application/merge-patch+json", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    const int64_t before = Sessions();
    HttpRequest req{"POST", server_.URL("/api/agent/sessions"), {{"Authorization", "Bearer " + user_}}, body};
    // An empty value keeps curl from sending a type of its own (it would label the body a form).
    req.headers.emplace_back("Content-Type", c.content_type);
    auto r = Fetch(req);
    EXPECT_EQ(r.status, c.status) << "\"" << c.content_type << "\": " << r.body;
    if (c.status == 415) {
      EXPECT_EQ(Detail(r), "请求体应为 JSON（Content-Type: application/json）") << c.content_type;
      EXPECT_EQ(Sessions(), before) << c.content_type;
    } else {
      EXPECT_EQ(json::GetString(Parse(r), "name"), "typed") << c.content_type;
    }
  }
  // A body too large to read before its route took it is refused from its head alone.
  http::test::RawClient client(static_cast<uint16_t>(server_.port()));
  ASSERT_TRUE(client.Send("POST /api/agent/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                          "\r\nAuthorization: Bearer " + user_ +
                          "\r\nContent-Type: text/plain\r\nContent-Length: 200000\r\n\r\n"));
  auto refused = client.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->Header("connection"), "close");
}

}  // namespace
}  // namespace orv::test
