// The length limits of body text members: a member at its limit is taken, one character more
// answers 400 naming the member and the limit, lengths count characters and not bytes, and the
// API document shows each limit as maxLength.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct LimitCase {
  std::string method, path;
  bool admin = false;
  std::function<Json(int)> body;  // a body the route takes; the argument makes its keys unique
  std::string member;
  size_t limit = 0;
  std::string piece = "a";  // one character
};

class TextLimitsTest : public BackofficeTest {
 protected:
  std::vector<LimitCase> Cases() {
    return {
        {"POST", "/api/agent/mcp-servers", false, [](int) { return Json{{"command", "npx"}}; }, "name", 100},
        {"POST", "/api/agent/mcp-servers", false, [](int) { return Json{{"name", "files"}}; }, "description", 500},
        {"POST", "/api/agent/mcp-servers", false, [](int) { return Json{{"command", "npx"}}; }, "name", 100, "名"},
        {"POST", "/api/agent/roles", false,
         [](int n) { return Json{{"role_id", "r" + std::to_string(n)}, {"name", "helper"}}; }, "prompt", 64 * 1024},
        {"POST", "/api/agent/roles", false,
         [](int n) { return Json{{"role_id", "r" + std::to_string(n)}, {"prompt", "p"}}; }, "name", 100, "😀"},
        {"POST", "/api/agent/sessions", false, [](int) { return Json::object(); }, "name", 200},
        {"POST", "/api/departments", true,
         [](int n) { return Json{{"code", "d" + std::to_string(n)}}; }, "name", 100},
        {"POST", "/api/agent/mcp-servers", false, [](int) { return Json{{"name", "files"}}; }, "server_type", 20},
    };
  }

  // The member's schema in the route's request body, from the served document.
  static Json BodyProperty(Json& doc, const LimitCase& c) {
    Json& op = doc["paths"][c.path][c.method == "POST" ? "post" : "put"];
    std::string ref = op["requestBody"]["content"]["application/json"]["schema"]["$ref"].get<std::string>();
    const std::string name = ref.substr(ref.rfind('/') + 1);
    return doc["components"]["schemas"][name]["properties"][c.member];
  }
};

TEST_F(TextLimitsTest, AMemberAtItsLimitIsTakenAndOneCharacterMoreIsRefused) {
  int n = 0;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.member + " x" + c.piece);
    const std::string& token = c.admin ? admin_ : user_;
    Json at = c.body(++n);
    at[c.member] = Repeat(c.piece, c.limit);
    auto taken = Call(c.method, c.path, token, at);
    EXPECT_GE(taken.status, 200) << taken.body.substr(0, 300);
    EXPECT_LT(taken.status, 300) << taken.body.substr(0, 300);

    Json over = c.body(++n);
    over[c.member] = Repeat(c.piece, c.limit + 1);
    auto refused = Call(c.method, c.path, token, over);
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    const std::string detail = Detail(refused);
    EXPECT_NE(detail.find("\"" + c.member + "\""), std::string::npos) << detail;
    EXPECT_NE(detail.find(std::to_string(c.limit)), std::string::npos) << detail;
  }
}

TEST_F(TextLimitsTest, TheDocumentShowsEachLimitAsMaxLength) {
  auto r = Call("GET", "/openapi.json", "");
  ASSERT_EQ(r.status, 200);
  Json doc = Parse(r);
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.member);
    EXPECT_EQ(BodyProperty(doc, c)["maxLength"], c.limit);
  }
  // A member that declares nothing takes the default, and an answer claims no limit for what
  // is stored.
  EXPECT_EQ(BodyProperty(doc, {"POST", "/api/agent/mcp-servers", false, {}, "env", 0})["maxLength"],
            db::kDefaultTextLimit);
  EXPECT_FALSE(doc["components"]["schemas"]["agent.role.RoleAnswer"]["properties"]["name"].contains("maxLength"));
}

TEST_F(TextLimitsTest, ALimitedBodyWithAnotherFaultKeepsTheRoutesOwnAnswers) {
  // Nothing to measure in a body that is no JSON object, or a member of another type: the
  // route answers them as before.
  auto not_json = Call("POST", "/api/agent/mcp-servers", user_, std::string("{not json"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(Detail(not_json), "请求参数错误");
  // Without a token, 401 comes before any look at the body.
  auto anonymous = Call("POST", "/api/agent/mcp-servers", "", Json{{"name", Repeat("a", 101)}});
  EXPECT_EQ(anonymous.status, 401);
}

// The list of MCP servers is written straight from the records: the same text as the records'
// JSON, in order, with long texts and characters that need escaping.
TEST_F(TextLimitsTest, TheMCPServerListIsTheRecordsAnswers) {
  std::string answers;
  for (int i = 0; i < 3; ++i) {
    Json body = {{"name", "s" + std::to_string(i)},
                 {"description", Repeat("说\"<\\>", 100)},
                 {"command", "npx"},
                 {"args", R"(["-y"])"},
                 {"env", "{}"}};
    auto r = Call("POST", "/api/agent/mcp-servers", user_, body);
    ASSERT_EQ(r.status, 200) << r.body;
    answers += (answers.empty() ? "" : ",") + r.body.substr(0, r.body.size() - 1);  // without its line feed
  }
  auto list = Call("GET", "/api/agent/mcp-servers", user_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[" + answers + "]\n");
}

}  // namespace
}  // namespace orv::test
