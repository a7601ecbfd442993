/*
 * Sends requests to the MCP server routes and checks both the JSON answers and the rows behind
 * them. Create posts a record and returns it parsed; its id goes through Path into the later PUT
 * and DELETE calls. Stored reads a row without the routes, which shows whether a refused request
 * changed something all the same. The steps of a test build on each other, since later lists are
 * compared with the whole records created earlier. One test follows the effect of a record on the
 * tool registry, and another takes the table away to see how the routes report it.
 */
#include <gtest/gtest.h>

#include "modules/agent/model/mcp_server.h"
#include "modules/agent/kit/tools.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using agent::model::McpServer;

constexpr const char* kList = "/api/agent/mcp-servers";

class McpRoutesTest : public BackofficeTest {
 protected:
  // Two overloads: a record as the routes answered it, or a bare id for one that need not exist,
  // such as 999.
  static std::string Path(const Json& record) { return Path(record["id"].get<int64_t>()); }
  static std::string Path(int64_t id) { return std::string(kList) + "/" + std::to_string(id); }

  // Created by the plain user; the answer must be 200.
  Json Create(const Json& body, const std::string& token = "") {
    // An empty token stands for the plain user, so a test names a token only to act as somebody
    // else.
    auto r = Call("POST", kList, token.empty() ? user_ : token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }

  // Looks the row up by id alone, whoever owns it. A missing row fails the expectation and yields
  // a default record, so the caller never reads an empty result.
  McpServer Stored(int64_t id) {
    auto s = db::FindById(DB(), agent::model::McpServerModel(), id);
    EXPECT_TRUE(s);
    return s.value_or(McpServer{});
  }
};

TEST_F(McpRoutesTest, CreateListUpdateDelete) {
  // A user without records gets an empty array, not null or a 404.
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array());

  Json created = Create({{"name", "files"},
                         {"command", "npx"},
                         {"args", R"(["-y","server-files"])"},
                         {"env", R"({"ROOT":"/tmp"})"},
                         {"url", "http://127.0.0.1:1"},
                         {"description", "local files"}});
  EXPECT_GT(created["id"].get<int64_t>(), 0);
  EXPECT_EQ(created["user_id"], user_id_);
  EXPECT_EQ(created["server_type"], "stdio") << "stdio unless the body names a type";
  EXPECT_EQ(created["args"], R"(["-y","server-files"])") << "held and answered as text";
  EXPECT_EQ(created["env"], R"({"ROOT":"/tmp"})");
  EXPECT_EQ(created["is_enabled"], true);
  // The whole set of keys is pinned: a field added to the answer or taken out of it fails here.
  // The names are expected in alphabetical order, as the iteration gives them.
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "created_at", "description", "env", "id", "is_enabled",
                                            "name", "server_type", "updated_at", "url", "user_id"}));

  Json second = Create({{"name", "remote"}, {"server_type", "sse"}, {"args", "not json"}});
  EXPECT_EQ(second["server_type"], "sse");
  EXPECT_EQ(second["args"], "not json") << "the text is not checked";
  // Whole records are compared, so the list has to answer the same fields and values as the
  // creation did.
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array({created, second})) << "ascending by id";

  // A member of the wrong type is refused by name and changes nothing; only the members in the
  // body change.
  auto wrong = Call("PUT", Path(created), user_, Json{{"is_enabled", false}, {"name", 5}, {"command", "uvx"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Detail(wrong), "请求参数错误：字段 \"name\" 应为 string");
  // The valid is_enabled stood in the same body as the wrong name, yet the row is still enabled: a
  // body is applied as a whole or not at all.
  EXPECT_TRUE(Stored(created["id"].get<int64_t>()).is_enabled);
  auto r = Call("PUT", Path(created), user_, Json{{"is_enabled", false}, {"command", "uvx"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json updated = Parse(r);
  EXPECT_EQ(updated["is_enabled"], false);
  EXPECT_EQ(updated["name"], "files");
  EXPECT_EQ(updated["command"], "uvx");
  EXPECT_EQ(updated["args"], created["args"]);
  EXPECT_EQ(updated["created_at"], created["created_at"]);
  // Reads the row itself, as the answer alone would not show that the change was stored.
  EXPECT_FALSE(Stored(created["id"].get<int64_t>()).is_enabled);

  EXPECT_EQ(Parse(Call("DELETE", Path(created), user_)), Json({{"success", true}}));
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array({second}));
}

// Their record is created first, so that the next id is known. If theirs is 1, the body for mine
// asks for 101 and still gets 2.
TEST_F(McpRoutesTest, TheCallerOwnsTheRecord) {
  const int64_t other_id = InsertUser("other", "secret123");
  const std::string other = Token(other_id, "other");
  Json theirs = Create({{"name", "theirs"}, {"command", "a"}}, other);

  // The body cannot choose the id, the owner, the times or the switch of a new record.
  Json mine = Create({{"id", theirs["id"].get<int64_t>() + 100},
                      {"user_id", other_id},
                      {"created_at", "2001-01-01T00:00:00Z"},
                      {"updated_at", "2001-01-01T00:00:00Z"},
                      {"is_enabled", false},
                      {"name", "mine"}});
  EXPECT_EQ(mine["id"], theirs["id"].get<int64_t>() + 1);
  EXPECT_EQ(mine["user_id"], user_id_);
  // The real time is not known to the test, so it only checks that the year from the body was not
  // taken.
  EXPECT_FALSE(mine["created_at"].get<std::string>().starts_with("2001"));
  EXPECT_EQ(mine["is_enabled"], true);

  // Nor can an update move it.
  Json moved = Parse(Call("PUT", Path(mine), user_, Json{{"user_id", other_id}, {"id", 999}, {"name", "mine2"}}));
  EXPECT_EQ(moved["user_id"], user_id_);
  EXPECT_EQ(moved["id"], mine["id"]);
  EXPECT_EQ(moved["name"], "mine2");

  // Another user's record is out of reach: not listed, not changed, not deleted.
  EXPECT_EQ(Parse(Call("GET", kList, user_)).size(), 1u);
  // Updating another user's record answers just as updating one that does not exist, so the status
  // does not tell the caller that the id is taken.
  auto r = Call("PUT", Path(theirs), user_, Json{{"name", "taken"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Detail(r), "MCP 服务不存在");
  // A DELETE that matches none of the caller's records still answers success. The answer therefore
  // proves nothing, and the next two checks look at the row and at the owner's list.
  EXPECT_EQ(Parse(Call("DELETE", Path(theirs), user_)), Json({{"success", true}}));
  EXPECT_EQ(Stored(theirs["id"].get<int64_t>()).name, "theirs");
  EXPECT_EQ(Parse(Call("GET", kList, other)), Json::array({theirs}));
}

TEST_F(McpRoutesTest, RefusedRequests) {
  Json record = Create({{"name", "kept"}, {"command", "a"}});
  // An empty token sends the request without a login, and an empty detail means that only the
  // status is checked, as for the 401 cases.
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string id_path = Path(record);
  const Case cases[] = {
      {"GET", kList, "", "", 401, ""},
      {"POST", kList, "", R"({"name":"x"})", 401, ""},
      {"PUT", id_path, "", R"({"name":"x"})", 401, ""},
      {"DELETE", id_path, "", "", 401, ""},
      {"POST", kList, user_, "not json", 400, "请求参数错误"},
      {"POST", kList, user_, "[1]", 400, "请求参数错误"},
      {"POST", kList, user_, "", 400, "请求参数错误"},
      {"POST", kList, user_, R"({"name":5})", 400, "请求参数错误：字段 \"name\" 应为 string"},
      {"PUT", id_path, user_, "not json", 400, "请求参数错误"},
      {"PUT", Path(999), user_, R"({"name":"x"})", 404, "MCP 服务不存在"},
      {"PUT", std::string(kList) + "/abc", user_, R"({"name":"x"})", 404, "MCP 服务不存在"},
      {"PUT", std::string(kList) + "/1%20OR%201=1", user_, R"({"name":"x"})", 404, "MCP 服务不存在"},
      {"PUT", std::string(kList) + "/-1", user_, R"({"name":"x"})", 404, "MCP 服务不存在"},
  };
  // The trace names the request in every failure below it, which the shared expectations could not
  // do by themselves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(Detail(r), c.detail);
    }
  }
  // An id that is no number is a 404 for PUT but a success for DELETE, in line with the deletion
  // of a record out of reach.
  for (const char* odd : {"abc", "1%20OR%201=1"})
    EXPECT_EQ(Parse(Call("DELETE", std::string(kList) + "/" + odd, user_)), Json({{"success", true}}));
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array({record})) << "nothing refused changed anything";
}

// The registry is the one the running server uses, and its schemas are asked for again after each
// change. Creating or disabling a record must therefore show at once, without a restart or a new
// session.
TEST_F(McpRoutesTest, TheRuntimeOffersTheToolsWhileAServerIsEnabled) {
  auto& registry = server_.server().Context().Service<agent::kit::ToolRegistry>();
  agent::model::Session session;
  session.user_id = user_id_;
  // Keeps only the names with the mcp_ prefix, in the registry's order; other tools may be offered
  // at any time and must not disturb the comparison.
  auto mcp_tools = [&] {
    std::vector<std::string> names;
    for (const auto& t : registry.ToolSchemas(session)) {
      std::string name = t["function"]["name"].get<std::string>();
      if (name.starts_with("mcp_")) names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(mcp_tools().empty());
  Json record = Create({{"name", "x"}, {"command", "a"}});
  EXPECT_EQ(mcp_tools(), (std::vector<std::string>{"mcp_list_tools", "mcp_call_tool"}));
  // This was the user's only server, so switching it off leaves none enabled and both tools
  // disappear.
  Call("PUT", Path(record), user_, Json{{"is_enabled", false}});
  EXPECT_TRUE(mcp_tools().empty());
}

TEST_F(McpRoutesTest, StoreFailuresAnswer500) {
  Json record = Create({{"name", "x"}});
  // Renaming the table makes the statements on it fail while the database stays open. The record
  // has to be created before this, as PUT and DELETE need its path.
  ASSERT_TRUE(DB().Exec("ALTER TABLE agent_mcp_servers RENAME TO agent_mcp_servers_away"));
  const std::pair<std::string, std::string> calls[] = {
      {"GET", kList}, {"POST", kList}, {"PUT", Path(record)}, {"DELETE", Path(record)}};
  for (const auto& [method, path] : calls) {
    // The body is valid, so that POST and PUT get past the check that answers 400 and reach the
    // store. GET and DELETE are sent the same body for simplicity of the loop.
    auto r = Call(method, path, user_, std::string(R"({"name":"y"})"));
    EXPECT_EQ(r.status, 500) << method << " " << r.body;
  }
  // Gives the table its name back, so the test leaves the schema as it found it.
  ASSERT_TRUE(DB().Exec("ALTER TABLE agent_mcp_servers_away RENAME TO agent_mcp_servers"));
}

}  // namespace
}  // namespace orv::test
