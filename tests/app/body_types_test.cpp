// A route's declared body is read strictly: a body that does not decode is 400 "请求参数错误",
// and a member of another type than the API document declares is 400 naming the member, before
// anything is stored; null keeps meaning "unchanged" or "cleared" as the route reads it.
#include <gmock/gmock.h>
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
      {"PUT", "/api/users/" + std::to_string(other_id_), {{"real_name", 7}}, "real_name", "string"},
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
  const auto session = AddSession(user_id_, [](agent::model::Session& s) {
    s.system_prompt = "prompt";
    s.role_id = "r1";
    s.config_json = R"({"model_name": "m"})";
  });
  const std::string path = SessionPath(session.session_id);
  // null empties the prompt and the role, as declared; a config key sent as null is stored as
  // null; a member the document does not declare is the route's to read.
  Json changed = Mine("PUT", path, {{"system_prompt", nullptr}, {"role_id", nullptr}, {"something", {1, 2}},
                                    {"config", {{"model_name", nullptr}}}});
  EXPECT_EQ(json::GetString(changed, "name"), "s");
  EXPECT_EQ(json::GetString(changed, "system_prompt"), "");
  EXPECT_EQ(Stored(session.session_id).role_id, "");
  EXPECT_EQ(Stored(session.session_id).config_json, R"({"model_name":null})");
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

// The routes that have words of their own for a body they cannot read keep them, with the
// member named where one is of another type; the export says what the reader found after ": ".
// A caller whom a route refuses by its own rule learns that first, whatever the body holds.
TEST_F(BodyTypesTest, RoutesRefuseABodyInTheirOwnWordsAfterTheirCallerCheck) {
  const auto session = AddSession(user_id_);
  const std::string upload = SessionPath(session.session_id) + "/workspace/upload";
  auto made = Call("POST", "/api/agent/md2word/templates", user_, Json{{"name", "t"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string template_path = "/api/agent/md2word/templates/" + std::to_string(Parse(made)["id"].get<int64_t>());
  struct Case {
    std::string method, path, token, body;
    int status;
    std::string detail;  // the whole, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"POST", upload, user_, "[1]", 400, "请求参数格式错误"},
      {"POST", upload, user_, R"({"data": 5, "name": "a.png"})", 400, "请求参数格式错误：字段 \"data\" 应为 string"},
      {"POST", "/api/agent/channels", user_, R"("feishu")", 400, "不支持的渠道类型"},
      {"POST", "/api/agent/channels", user_, R"({"channel_type": 7})", 400,
       "不支持的渠道类型：字段 \"channel_type\" 应为 string"},
      {"POST", "/api/agent/channels", user_, "", 400, "不支持的渠道类型"},
      {"POST", "/api/agent/md2word/templates", user_, "{not json", 400, "请求体格式错误"},
      {"PUT", template_path, user_, R"({"is_default": "yes"})", 400, "请求体格式错误：字段 \"is_default\" 应为 boolean"},
      {"POST", "/api/agent/md2word/export", user_, R"({"markdown": 1})", 400,
       "请求体格式错误: 字段 \"markdown\" 应为 string"},
      {"POST", "/api/agent/md2word/export", user_, "", 400, "请求体格式错误: 请求体为空"},
      {"POST", "/api/agent/md2word/export", user_, "{not json", 400, "请求体格式错误: "},
      {"POST", "/api/agent/md2word/export", "", "{not json", 401, ""},
      {"PUT", "/api/agent/voice/config", user_, "{not json", 403, "仅管理员可修改语音配置"},
      {"PUT", "/api/agent/voice/config", user_, R"({"enabled": "on"})", 403, "仅管理员可修改语音配置"},
      {"PUT", "/api/agent/voice/config", admin_, "{not json", 400, "语音配置格式错误"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(Detail(r).starts_with(c.detail) && Detail(r).size() > c.detail.size()) << c.path << ": " << r.body;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(Detail(r), c.detail) << c.method << " " << c.path << " " << c.body;
    }
  }
}

// A declared JSON body is read as JSON, labelled so, as text/plain (what a fetch with a string
// body sends) or not labelled at all; one labelled a form or another type is refused before
// anything is stored, from the head alone when it is large.
TEST_F(BodyTypesTest, AJsonBodyIsReadAsJsonOrTextAndAFormIsRefused415) {
  const std::string body = R"({"name": "typed"})";
  struct Case {
    std::string content_type;  // "": no Content-Type at all
    int status;
  };
  const std::vector<Case> cases = {
      {"text/plain", 200},
      {"Text/Plain; charset=utf-8", 200},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonx", 415},
      {"text/html", 415},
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
  // Signing in the way a page's fetch does it: a string body, so text/plain.
  HttpRequest sign_in{"POST", server_.URL("/api/auth/login"), {{"Content-Type", "text/plain;charset=UTF-8"}},
                      R"({"username": "other", "password": "secret456"})"};
  auto signed_in = Fetch(sign_in);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_FALSE(json::GetString(Parse(signed_in), "access_token").empty()) << signed_in.body;
  // A body too large to read before its route took it is refused from its head alone.
  http::test::RawClient client(static_cast<uint16_t>(server_.port()));
  ASSERT_TRUE(client.Send("POST /api/agent/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                          "\r\nAuthorization: Bearer " + user_ +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 200000\r\n\r\n"));
  auto refused = client.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->Header("connection"), "close");
}

// What the tolerant reader would repair (bytes that are no UTF-8, half a surrogate pair) or
// silently change (an integer beyond 64 bits read as a float) is refused, naming the problem
// and the member; nothing is stored.
TEST_F(BodyTypesTest, TextTheReaderWouldRepairIsRefusedNamingWhatAndWhere) {
  const auto session = AddSession(user_id_);
  const std::string path = SessionPath(session.session_id);
  const std::string not_utf8 = "含有不是 UTF-8 的字节";
  const std::string unpaired = "含有不成对的代理项转义（\\ud800 至 \\udfff 须成对出现）";
  const std::string too_big = "的数值超出范围（整数最多 64 位）";
  struct Case {
    std::string method, path, body, detail;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/agent/sessions", "{\"name\": \"a\xFF" "b\"}", "字段 \"name\" " + not_utf8},
      {"POST", "/api/agent/sessions", "{\"name\": \"\xC0\xAF\"}", "字段 \"name\" " + not_utf8},  // overlong
      {"PUT", path, "{\"system_prompt\": \"\xED\xA0\x80\"}", "字段 \"system_prompt\" " + not_utf8},  // a surrogate's bytes
      {"PUT", path, "{\"name\": \"\xE4\xB8\"}", "字段 \"name\" " + not_utf8},  // cut short
      {"POST", "/api/agent/sessions", "{\"a\xFF\": 1}", "请求体" + not_utf8},
      {"PUT", path, R"({"name": "\ud800"})", "字段 \"name\" " + unpaired},
      {"PUT", path, R"({"name": "x\udc00y"})", "字段 \"name\" " + unpaired},
      {"POST", "/api/agent/sessions", R"({"config": {"enabled_skills": ["ok", "\ud83d"]}})",
       "字段 \"config.enabled_skills[1]\" " + unpaired},
      {"POST", "/api/agent/sessions", R"({"config": {"limit": 100000000000000000000000}})",
       "字段 \"config.limit\" " + too_big},
      {"PUT", path, R"({"config": {"limit": -9223372036854775809}})", "字段 \"config.limit\" " + too_big},
      {"PUT", path, R"({"config": {"n": 1e400}})", "字段 \"config.n\" " + too_big},
      // From 2^63 on the reader holds an integer unsigned, but no declared integer takes it.
      {"PUT", path, R"({"config": {"thinking_budget_tokens": 18446744073709551615}})",
       "字段 \"config.thinking_budget_tokens\" " + too_big},
      {"POST", "/api/dictionary/types", R"({"code": "big", "name": "big", "sort_order": 9223372036854775808})",
       "字段 \"sort_order\" " + too_big},
      {"PUT", "/api/users/" + std::to_string(other_id_), "{\"real_name\": \"x\xFE\"}", "字段 \"real_name\" " + not_utf8},
      // A route that reads its members itself reads as strictly.
      {"PUT", "/api/config/my_group", R"({"value": {"n": 100000000000000000000000}})", "字段 \"value.n\" " + too_big},
      {"PUT", "/api/config/my_group", R"({"note": "\udfff"})", "字段 \"note\" " + unpaired},
  };
  const int64_t before = Sessions();
  const Json group_before = Parse(Call("GET", "/api/config/my_group", admin_));
  for (const auto& c : cases) {
    const bool administration = c.path.starts_with("/api/users") || c.path.starts_with("/api/config") ||
                                c.path.starts_with("/api/dictionary");
    const std::string& token = administration ? admin_ : user_;
    auto r = Call(c.method, c.path, token, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Detail(r), "请求参数错误：" + c.detail) << c.body;
  }
  EXPECT_EQ(Sessions(), before);
  EXPECT_EQ(Stored(session.session_id).name, "s");
  EXPECT_EQ(Stored(session.session_id).config_json, "");
  EXPECT_EQ(Parse(Call("GET", "/api/config/my_group", admin_)), group_before) << "a refused group was stored";
  // What is whole is taken as it was sent: a pair, a character beyond the first plane as bytes,
  // the largest and smallest signed 64-bit integers.
  Json kept = Mine("PUT", path, Json::parse(R"({"name": "\ud83d\ude00 密码 \u00e9", "config": {"big": 9223372036854775807, "low": -9223372036854775808}})"));
  EXPECT_EQ(json::GetString(kept, "name"), "\U0001F600 密码 \u00e9");
  EXPECT_EQ(kept["config"]["big"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(kept["config"]["low"].get<int64_t>(), INT64_MIN);
}

// null stands for a member not sent, as the readers take it: an update keeps what is stored,
// while a member the route requires is refused null as it is refused absent.
TEST_F(BodyTypesTest, NullIsAMemberNotSentAndRefusedWhereTheMemberIsRequired) {
  const auto session = AddSession(user_id_, [](agent::model::Session& s) { s.config_json = R"({"a": 1})"; });
  const std::string path = SessionPath(session.session_id);
  for (const Json& body : {Json{{"config", nullptr}}, Json{{"name", nullptr}}, Json{{"is_pinned", nullptr}}}) {
    auto r = Call("PUT", path, user_, body);
    EXPECT_EQ(r.status, 200) << json::Dump(body) << ": " << r.body;
  }
  EXPECT_EQ(Stored(session.session_id).config_json, R"({"a": 1})");
  EXPECT_EQ(Stored(session.session_id).name, "s");

  auto role = Call("POST", "/api/roles", admin_, Json{{"name", nullptr}, {"code", "null-name"}});
  EXPECT_EQ(role.status, 400) << role.body;
  EXPECT_EQ(Detail(role), "请求参数错误：字段 \"name\" 不能为空");
  auto file = Call("POST", path + "/workspace/file-create", user_, Json{{"path", nullptr}});
  EXPECT_EQ(file.status, 400) << file.body;
  // Members the document declares nullable take it.
  auto cleared = Call("PUT", "/api/users/" + std::to_string(other_id_), admin_,
                      Json{{"department_id", nullptr}, {"role_ids", nullptr}, {"is_active", nullptr}});
  EXPECT_EQ(cleared.status, 200) << cleared.body;
}

// Without a body, the routes that take none as {} answer as they would {}; every other route
// that declares a body refuses it; the document marks the body required exactly on those.
TEST_F(BodyTypesTest, AMissingBodyIsTakenOnlyWhereTheDocumentSaysItIsOptional) {
  const auto session = AddSession(user_id_);
  const std::string path = SessionPath(session.session_id);
  EXPECT_EQ(Call("PUT", path, user_, ""s).status, 200);
  auto refused = Call("POST", "/api/agent/roles", user_, ""s);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Detail(refused), "请求参数错误");

  auto doc = Parse(Get(server_.URL("/openapi.json")));
  ASSERT_TRUE(doc.is_object());
  auto required = [&](const std::string& api_path, const std::string& method) {
    const Json& body = doc["paths"][api_path][method]["requestBody"];
    EXPECT_TRUE(body.is_object()) << method << " " << api_path;
    return json::GetBool(body, "required", true);
  };
  EXPECT_FALSE(required("/api/agent/sessions", "post"));
  EXPECT_FALSE(required("/api/agent/sessions/{session_id}", "put"));
  EXPECT_FALSE(required("/api/agent/sessions/{session_id}/messages/stream", "post"));
  EXPECT_TRUE(required("/api/agent/roles", "post"));
  EXPECT_TRUE(required("/api/users", "post"));
}

// A create without the members that name its record is refused naming the first one missing,
// whether absent, null or the empty text; the document lists them as required.
TEST_F(BodyTypesTest, ACreateWithoutItsNamesIsRefusedNamingThem) {
  struct Case {
    std::string path;
    Json body;
    std::string member;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"/api/users", Json::object(), "username", "users"},
      {"/api/users", {{"username", "u1"}}, "password", "users"},
      {"/api/users", {{"username", ""}, {"password", "secret1"}}, "username", "users"},
      {"/api/roles", Json::object(), "name", "roles"},
      {"/api/roles", {{"name", "r"}, {"code", ""}}, "code", "roles"},
      {"/api/dictionary/types", {{"name", "t"}}, "code", "dictionary_types"},
      {"/api/dictionary/types", {{"code", "t"}, {"name", ""}}, "name", "dictionary_types"},
      {"/api/scheduled-tasks", Json::object(), "name", "scheduled_tasks"},
      {"/api/scheduled-tasks", {{"name", "n"}}, "code", "scheduled_tasks"},
  };
  auto rows = [&](const std::string& table) {
    auto n = DB().Query("SELECT COUNT(*) AS n FROM " + table, {});
    return n && !n->empty() ? n->front().Int("n") : -1;
  };
  for (const auto& c : cases) {
    const int64_t before = rows(c.table);
    auto r = Call("POST", c.path, admin_, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << json::Dump(c.body) << ": " << r.body;
    EXPECT_EQ(Detail(r), "请求参数错误：字段 \"" + c.member + "\" 不能为空") << c.path << " " << json::Dump(c.body);
    EXPECT_EQ(rows(c.table), before) << c.path;
  }
  // The same names, given, make the record.
  Ok("POST", "/api/roles", {{"name", "r"}, {"code", "r"}});

  auto doc = Parse(Get(server_.URL("/openapi.json")));
  auto required_of = [&](const std::string& api_path) {
    Json schema = doc["paths"][api_path]["post"]["requestBody"]["content"]["application/json"]["schema"];
    const std::string ref = json::GetString(schema, "$ref");
    const Json& component = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
    std::vector<std::string> names;
    for (const auto& n : component.value("required", Json::array())) names.push_back(n.get<std::string>());
    return names;
  };
  using ::testing::IsSupersetOf;
  EXPECT_THAT(required_of("/api/users"), IsSupersetOf({"username", "password"}));
  EXPECT_THAT(required_of("/api/roles"), IsSupersetOf({"name", "code"}));
  EXPECT_THAT(required_of("/api/dictionary/types"), IsSupersetOf({"code", "name"}));
  EXPECT_THAT(required_of("/api/scheduled-tasks"), IsSupersetOf({"name", "code"}));
}

}  // namespace
}  // namespace orv::test
