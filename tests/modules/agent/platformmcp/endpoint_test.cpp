// The platform MCP endpoint over real HTTP: the JSON-RPC exchange, the session tokens and the
// tools an outside agent reaches with them.
#include "modules/agent/platformmcp/platformmcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "modules/agent/kit/tools.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::platformmcp {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Posts JSON-RPC bodies to the endpoint of a running test server and compares the replies with the
// rows left in the database. The fixture creates one plain session for the ordinary user and
// obtains its token; requests carry that token unless a test passes another. The token decides
// which session a call acts for, and through it the owner, the tools on offer and the data within
// reach. Sessions of other kinds are made by changing the config text or, for flow and group
// types, the stored row. A session must be inserted before its token is requested.
class PlatformMcpTest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    mine_ = AddSession("s-mine", user_id_, "{}");
    token_ = Token(mine_);
  }

  const contract::ModuleContext& Ctx() { return server_.server().Context(); }

  // Writes the row straight to the database and returns the same object. Later changes made by
  // SQL, such as a new session type, do not show in the returned copy.
  model::Session AddSession(const std::string& id, int64_t owner, const std::string& config) {
    model::Session s;
    s.session_id = id;
    s.user_id = owner;
    s.name = "会话 " + id;
    s.config_json = config;
    // A key that does not belong to the endpoint, present from the start, so that a test can see
    // whether storing the token preserves it.
    s.runtime_state = R"({"acp":{"kept":true}})";
    EXPECT_TRUE(model::InsertSession(DB(), s));
    return s;
  }

  // The session is taken by reference because obtaining the token also updates its runtime state.
  // The error text is read just when the check fails, since gtest evaluates the streamed part on
  // failure alone.
  std::string Token(model::Session& s) {
    auto token = EnsureSessionToken(Ctx(), s);
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : "";
  }

  // Adds no credentials of its own, so a case can leave them out or send odd ones. The content
  // type is always added here; the test of other media types therefore builds its request by hand.
  test::HttpResponse Post(const std::string& body, Headers headers) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = server_.URL(std::string(kPath));
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    return test::Fetch(req);
  }
  test::HttpResponse Post(const std::string& body) { return Post(body, {{"Authorization", "Bearer " + token_}}); }

  // One tools/call; the reply's result.
  Json CallTool(const std::string& name, const Json& arguments, const std::string& token = "") {
    const Json body = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}};
    auto r = Post(json::Dump(body), {{"Authorization", "Bearer " + (token.empty() ? token_ : token)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r)["result"];
  }
  // Takes the first content block, where these tools put their answer; get throws if the text is
  // missing or not a string.
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

  model::Session mine_;
  std::string token_;
};

TEST_F(PlatformMcpTest, AnswersEachJsonRpcRequestAsTheProtocolWants) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the whole body, or a part of it when contains is set
    bool contains = false;
  };
  // The expected replies include the final newline, because whole bodies are compared byte for
  // byte.
  const std::string invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"
                              "\n";
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
                                  "\n";
  // The place of the fault decides the reply. A body that is not valid JSON or UTF-8 gives -32700
  // and a bad envelope or id gives -32600, both with a null id; bad params give -32602 with the id
  // echoed. An id of 1.50 must keep its last zero, which a trip through a double would lose. Both
  // oversized integers would fit an unsigned 64-bit value, so the limit is the signed range:
  // 9223372036854775808 is one more than its maximum.
  const std::vector<Case> cases = {
      {"initialize echoes a string id", R"({"jsonrpc":"2.0","id":"a-1","method":"initialize","params":{}})", 200,
       R"({"jsonrpc":"2.0","id":"a-1","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"vantrel-platform","version":"1.0.0"}}})"
       "\n"},
      {"a number id is echoed exactly as written", R"({"jsonrpc":"2.0","id":1.50,"method":"initialize"})", 200,
       R"("id":1.50,)", true},
      {"a text id is written again as JSON", R"({"jsonrpc":"2.0","id":"a\u00e9\"b","method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":"aé\"b","result":)", true},
      {"initialized notification without an id", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      // Every notification, and a response of the client's, is taken without a reply.
      {"another notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202,
       ""},
      {"an unknown notification", R"({"jsonrpc":"2.0","method":"tools/list"})", 202, ""},
      {"a response of the client's", R"({"jsonrpc":"2.0","id":7,"result":{}})", 202, ""},
      {"an error response of the client's", R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", 202, ""},
      {"initialized with an id is no notification", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"
       "\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", 200, R"("error":{"code":-32601)", true},
      // A client's liveness check is answered with an empty result.
      {"ping", R"({"jsonrpc":"2.0","id":11,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":11,"result":{}})" "\n"},
      // No JSON-RPC 2.0 request: refused with a null id, whatever id it carried. A null id is
      // no request id: a tool never runs for one.
      {"initialized with a null id", R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", 200, invalid},
      {"a call with a null id",
       R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"memory_record","arguments":{"content":"x"}}})",
       200, invalid},
      {"ping with a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, invalid},
      {"an object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/list"})", 200, invalid},
      {"an array id", R"({"jsonrpc":"2.0","id":[1],"method":"tools/list"})", 200, invalid},
      {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})", 200, invalid},
      // An id the reply could not give back as it was sent.
      {"an id with an unpaired surrogate escape", R"({"jsonrpc":"2.0","id":"a\ud800","method":"tools/list"})", 200,
       invalid},
      {"an id beyond 64 bits", R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"initialize"})", 200, invalid},
      {"version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", 200, invalid},
      {"no version", R"({"id":1,"method":"tools/list"})", 200, invalid},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", 200, invalid},
      {"a method that is no text", R"({"jsonrpc":"2.0","id":3,"method":7})", 200, invalid},
      {"neither method nor answer", R"({"jsonrpc":"2.0","id":3})", 200, invalid},
      {"params that are no object", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":[1]})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: params must be an object"}})"
       "\n"},
      // Read as strictly as every other body: what a tolerant reader would repair is refused.
      {"params with an unpaired surrogate escape",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"memory_record","arguments":{"content":"a\ud800"}}})",
       200,
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params: params.arguments.content holds )"
       R"(an unpaired surrogate escape"}})"
       "\n"},
      {"params with a number beyond 64 bits",
       R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":"memory_query","arguments":{"limit":9223372036854775808}}})",
       200, R"("id":"n","error":{"code":-32602,"message":"invalid params: params.arguments.limit holds a number beyond)",
       true},
      {"bytes that are no UTF-8 in the params",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"memory_record\","
       "\"arguments\":{\"content\":\"a\xff\"}}}",
       200, parse_error},
      {"an id of invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xfe\",\"method\":\"tools/list\"}", 200, parse_error},
      {"no JSON", "not json", 200, parse_error},
      {"empty body", "", 200, R"("id":null,"error":{"code":-32700)", true},
      {"unknown tool",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"bash","arguments":{"command":"id"}}})", 200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"未知工具: bash"}],"isError":true}})"
       "\n"},
      {"a call without a name", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})", 200,
       R"("id":5,"error":{"code":-32602,"message":"invalid params: params.name must be text"})", true},
      {"a name that is no text", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":7}})", 200,
       R"("id":5,"error":{"code":-32602,"message":"invalid params: params.name must be text"})", true},
      {"arguments that are no object",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"memory_query","arguments":"x"}})", 200,
       R"("id":5,"error":{"code":-32602,"message":"invalid params: params.arguments must be an object"})", true},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.contains) {
      // Part of the body is enough where the rest is a long list or wording that this case does
      // not pin down.
      EXPECT_NE(r.body.find(c.reply), std::string::npos) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    // Replies with status 202 have an empty body, so there is neither a type nor JSON to check.
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
      EXPECT_TRUE(json::ParseStrict(r.body)) << c.name << ": " << r.body;
    }
  }
  // Several refused cases name memory_record, so a stored entry would mean that the tool ran
  // before the request was fully checked. A failed count becomes -1 and fails as well.
  EXPECT_EQ(db::Query(DB(), model::MemoryEntryModel()).Count().value_or(-1), 0) << "a refused call stored a memory";
}

// An MCP client's request is read whatever media type it names: the endpoint answers every
// body in its reply.
TEST_F(PlatformMcpTest, ARequestIsReadWhateverTypeItNames) {
  for (const std::string type : {"text/plain", "application/json-rpc", "application/json; charset=utf-8"}) {
    test::HttpRequest req{"POST", server_.URL(std::string(kPath)),
                          {{"Authorization", "Bearer " + token_}, {"Content-Type", type}},
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"};
    auto r = test::Fetch(req);
    ASSERT_EQ(r.status, 200) << type << ": " << r.body;
    EXPECT_TRUE(Parse(r)["result"].contains("tools")) << type << ": " << r.body;
  }
}

TEST_F(PlatformMcpTest, OnlyTheSessionsTokenFromThisMachineGetsIn) {
  identity::User disabled_owner;
  disabled_owner.username = "gone";
  disabled_owner.is_active = false;
  ASSERT_TRUE(db::Insert(DB(), identity::UserModel(), disabled_owner));
  // Sets the flag by SQL too, so the case does not depend on how the insert writes a false value.
  ASSERT_TRUE(DB().Exec("UPDATE users SET is_active = 0 WHERE id = ?", {db::V(disabled_owner.id)}));
  model::Session orphan = AddSession("s-disabled", disabled_owner.id, "{}");
  // The token is issued although the owner is already disabled. The refusal expected below
  // therefore comes from the check made on the request.
  const std::string disabled_token = Token(orphan);

  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // The Authorization header wins whenever it yields a value. "Bearer " with nothing after it
  // falls back to the token header, but "Basic ..." is taken whole as a token, matches nothing and
  // is not rescued by a valid token header. The percent signs make sure that a token is compared
  // exactly and not as an SQL pattern. An Origin header is refused with 403 even beside a valid
  // token, and a forwarded address does not replace that of the real peer.
  const std::vector<Case> cases = {
      {"bearer token", {{"Authorization", "Bearer " + token_}}, 200},
      {"token header", {{"X-Vantrel-MCP-Token", "  " + token_ + " "}}, 200},
      {"empty bearer falls back to the token header",
       {{"Authorization", "Bearer "}, {"X-Vantrel-MCP-Token", token_}},
       200},
      {"lower-case scheme", {{"Authorization", "bearer " + token_}}, 401},
      {"another scheme is taken whole", {{"Authorization", "Basic " + token_}, {"X-Vantrel-MCP-Token", token_}}, 401},
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 401},
      {"a pattern character", {{"Authorization", "Bearer %"}}, 401},
      {"a pattern around part of a token", {{"Authorization", "Bearer %" + token_.substr(4, 20) + "%"}}, 401},
      {"a disabled owner", {{"Authorization", "Bearer " + disabled_token}}, 401},
      {"a web page", {{"Authorization", "Bearer " + token_}, {"Origin", "http://127.0.0.1"}}, 403},
      {"a forwarded address does not count",
       {{"Authorization", "Bearer " + token_}, {"X-Forwarded-For", "203.0.113.9"}},
       200},
  };
  for (const auto& c : cases) {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The wording is the same for a missing, unknown or disabled token, so a caller cannot learn
    // which one it was.
    if (c.status == 401) {
      EXPECT_EQ(Detail(r), "unauthorized") << c.name << ": " << r.body;
    }
  }
}

TEST_F(PlatformMcpTest, TheTokenIsMadeOnceKeptSealedAndGoesWithItsSession) {
  // Reads the runtime state from the database, not from the test's own object. The row must exist
  // and hold valid JSON, as neither is checked before it is dereferenced.
  auto state = [&](const std::string& id) {
    return *json::Parse(db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(id)}).First()->runtime_state);
  };
  const Json first = state("s-mine");
  // 64 lower-case hexadecimal digits, the text form of 32 bytes.
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["acp"], Json({{"kept", true}})) << "other keys of the runtime state stay";
  EXPECT_EQ(first["platform_mcp"]["enabled"], true);

  // Asking again renews "updated_at"; the pause makes sure the two times differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An existing token is returned as it is. A new one would cut off an agent that already holds
  // the old one.
  EXPECT_EQ(Token(mine_), token_);
  const Json second = state("s-mine");
  EXPECT_NE(second["platform_mcp"]["updated_at"], first["platform_mcp"]["updated_at"]);
  // The caller's object must match the stored text exactly; a stale copy saved later would
  // overwrite the newer state.
  EXPECT_EQ(mine_.runtime_state, json::Dump(second));

  // Nowhere in the database in the clear.
  auto dump = DB().Query("SELECT runtime_state || config_json AS t FROM agent_sessions "
                         "UNION ALL SELECT session_id || token_sha256 FROM agent_platform_mcp_tokens");
  ASSERT_TRUE(dump);
  // The rows cover the sealed state and config of the sessions as well as the table that holds the
  // token's SHA-256.
  for (const auto& row : *dump) EXPECT_EQ(row.Text("t").find(token_), std::string::npos);

  // The session is deleted by plain SQL and not through a route. Its token must stop working and
  // the token row must be gone all the same.
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_sessions WHERE session_id = 's-mine'"));
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").status, 401);
  EXPECT_EQ(DB().Query("SELECT 1 FROM agent_platform_mcp_tokens WHERE session_id = 's-mine'")->size(), 0u);
}

TEST_F(PlatformMcpTest, TheAddressFollowsHostPortAndMode) {
  struct Case {
    std::string host;
    int port;
    bool local;
    std::string url;
  };
  // Wildcard hosts, including an empty one, can be listened on but are no address to connect to,
  // so they become 127.0.0.1. An IPv6 address gets brackets unless it has them already. A port of
  // zero or below, or a server that is not local, gives an empty address, and that counts as
  // disabled.
  const std::vector<Case> cases = {
      {"", 8006, true, "http://127.0.0.1:8006/api/agent/platform-mcp"},
      {"0.0.0.0", 1, true, "http://127.0.0.1:1/api/agent/platform-mcp"},
      {" :: ", 80, true, "http://127.0.0.1:80/api/agent/platform-mcp"},
      {"[::]", 80, true, "http://127.0.0.1:80/api/agent/platform-mcp"},
      {"::1", 80, true, "http://[::1]:80/api/agent/platform-mcp"},
      {"[::1]", 80, true, "http://[::1]:80/api/agent/platform-mcp"},
      {"localhost", 80, true, "http://localhost:80/api/agent/platform-mcp"},
      {"192.168.1.4", 80, true, "http://192.168.1.4:80/api/agent/platform-mcp"},
      {"127.0.0.1", 0, true, ""},
      {"127.0.0.1", -1, true, ""},
      {"127.0.0.1", 80, false, ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.Configure(c.host, c.port, c.local);
    EXPECT_EQ(s.URL(), c.url) << c.host << ":" << c.port;
    EXPECT_EQ(s.Enabled(), !c.url.empty()) << c.host << ":" << c.port;
  }
  // The running test server is local and has a real port, so the endpoint is on and its address is
  // the one the tests post to.
  EXPECT_TRUE(Enabled(Ctx()));
  EXPECT_EQ(EndpointURL(Ctx()), server_.URL(std::string(kPath)));
}

TEST_F(PlatformMcpTest, ListsTheToolsOfTheSessionsKindInOrder) {
  auto names = [&](const std::string& token) {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {{"Authorization", "Bearer " + token}});
    std::vector<std::string> out;
    EXPECT_EQ(r.status, 200) << r.body;
    // The reply needs a name: a range-for over a part of a temporary would go on reading after the
    // temporary is destroyed.
    const Json reply = Parse(r);
    for (const Json& t : reply["result"]["tools"]) out.push_back(t["name"].get<std::string>());
    return out;
  };
  const std::vector<std::string> plain = names(token_);
  ASSERT_GE(plain.size(), 11u);
  // Compares the first eleven names, in order. Tools added after them do not break the test, while
  // one inserted between them does.
  const std::vector<std::string> head(plain.begin(), plain.begin() + 11);
  EXPECT_EQ(head, (std::vector<std::string>{"chat_sessions_overview", "chat_people_overview", "chat_search",
                                            "chat_message_context", "agent_create_role", "memory_record",
                                            "memory_query", "memory_update", "create_scheduled_task",
                                            "list_scheduled_tasks", "cancel_scheduled_task"}));
  for (const std::string& name : plain) EXPECT_FALSE(name.starts_with("history_")) << name;
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "send_channel_file"), 0);

  // The source in the session's config makes it a channel session, which adds the two sending
  // tools at the end of the list.
  model::Session qq = AddSession("s-qq", user_id_, R"({"source":"QQ"})");
  const std::vector<std::string> channel = names(Token(qq));
  ASSERT_GE(channel.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(channel.end() - 2, channel.end()),
            (std::vector<std::string>{"send_channel_image", "send_channel_file"}));

  auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Index 4 relies on the order checked above; the name is compared first so that a shifted list
  // fails clearly.
  const Json role = Parse(r)["result"]["tools"][4];
  EXPECT_EQ(role["name"], "agent_create_role");
  EXPECT_EQ(role["inputSchema"]["type"], "object");
  EXPECT_EQ(role["inputSchema"]["required"], Json::array({"name", "prompt"}));
  // The schema does not forbid extra members, and the role test below sends a "color" that is
  // accepted but not used.
  EXPECT_FALSE(role["inputSchema"].contains("additionalProperties"));
  EXPECT_EQ(role["inputSchema"]["properties"]["enabled_skills"]["items"]["type"], "string");
}

TEST_F(PlatformMcpTest, ToolsActForTheSessionsOwner) {
  // The text contains a tag and must come back in the answer, which shows that it was recorded as
  // given.
  const Json recorded = CallTool("memory_record", {{"content", "后天交付需求页面 #工作"}});
  EXPECT_FALSE(recorded["isError"].get<bool>()) << Text(recorded);
  EXPECT_NE(Text(recorded).find("后天交付需求页面"), std::string::npos);

  // Arguments are read leniently: the name is trimmed, the skills come as plain text where the
  // schema asks for a list, and the requested colour is ignored in favour of "#3b82f6".
  const Json role = CallTool("agent_create_role", {{"name", " 翻译 "}, {"prompt", "你是翻译"}, {"color", "red"},
                                                   {"enabled_skills", "pdf"}});
  ASSERT_FALSE(role["isError"].get<bool>()) << Text(role);
  auto stored = db::Query(DB(), model::RoleModel()).Where("name = ?", {db::V("翻译")}).First();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->color, "#3b82f6");
  // The owner comes from the session behind the token; the call itself names no user.
  EXPECT_EQ(stored->created_by, user_id_);
  EXPECT_TRUE(Text(role).starts_with("角色已创建：\n"));
  const Json no_prompt = CallTool("agent_create_role", {{"name", "x"}});
  EXPECT_TRUE(no_prompt["isError"].get<bool>());
  EXPECT_EQ(Text(no_prompt), "角色提示词不能为空");

  const Json created = CallTool("create_scheduled_task", {{"trigger_message", "开会"}, {"delay_minutes", 5}});
  ASSERT_FALSE(created["isError"].get<bool>()) << Text(created);
  // The task just created is the only one this test makes, so the first row is the one to cancel.
  const int64_t task_id = db::Query(DB(), model::ScheduledTaskModel()).First()->id;
  // The id is sent as text, which the tool accepts in place of a number.
  const Json cancelled = CallTool("cancel_scheduled_task", {{"task_id", std::to_string(task_id)}});
  EXPECT_FALSE(cancelled["isError"].get<bool>()) << Text(cancelled);
  EXPECT_EQ(Text(cancelled), "定时任务已取消: 开会");
  // No task has the id 0, so the call comes back as a tool error and not as a silent success.
  const Json again = CallTool("cancel_scheduled_task", {{"task_id", "0"}});
  EXPECT_TRUE(again["isError"].get<bool>());

  model::Session feishu = AddSession("s-feishu", user_id_, R"({"source":"feishu"})");
  // Feishu is a source, but not one of the channels that can send files, so the session kind
  // itself is refused.
  const Json refused = CallTool("send_channel_file", {{"path", "a.txt"}}, Token(feishu));
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_EQ(Text(refused), "当前会话不是可发送文件的 QQ、微信或企业微信渠道会话");
  model::Session qq = AddSession("s-qq2", user_id_, R"({"source":"QQ"})");
  // This session passes the channel check and fails later, with another message, because no way to
  // send the file is set up.
  const Json no_sender = CallTool("send_channel_file", {{"path", "a.txt"}}, Token(qq));
  EXPECT_EQ(Text(no_sender), "当前渠道不支持发送文件");
  // An empty path names the workspace folder itself.
  model::Session qq_lower = AddSession("s-qq3", user_id_, R"({"source":"qq"})");
  ASSERT_EQ(Call("GET", "/api/agent/sessions/s-qq3/workspace-path", user_).status, 200);
  // The lower-case "qq" is taken as a channel too, so the refusal concerns the path. A blank path
  // is treated like an empty one: both lead to a folder, which is no ordinary file.
  for (const char* path : {"", "  "}) {
    const Json empty = CallTool("send_channel_file", {{"path", path}}, Token(qq_lower));
    EXPECT_TRUE(empty["isError"].get<bool>());
    EXPECT_EQ(Text(empty), "发送路径不是普通文件") << "path '" << path << "'";
  }
}

TEST_F(PlatformMcpTest, ChatHistoryToolsReadTheOwnersSessions) {
  // Belongs to a user id other than the caller's, so nothing from this session may appear in a
  // search.
  AddSession("s-other", user_id_ + 100, "{}");
  AddSession("s-flow", user_id_, "{}");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = 'flow' WHERE session_id = 's-flow'"));
  int n = 0;
  // The ids run from msg-1 to msg-5 in this order: msg-4 is the other owner's and msg-5 is in the
  // flow session. Four of the five contain the word searched for.
  for (const auto& [session, text] : std::vector<std::pair<std::string, std::string>>{
           {"s-mine", "周报 初稿"}, {"s-mine", "周报 定稿"}, {"s-mine", "午饭"}, {"s-other", "周报 别人的"},
           {"s-flow", "周报 心流"}}) {
    model::Message m;
    m.message_id = "msg-" + std::to_string(++n);
    m.session_id = session;
    m.role = "user";
    m.content_json = json::Dump(Json::array({text}));
    ASSERT_TRUE(db::Insert(DB(), model::MessageModel(), m));
  }
  // Without further arguments the search stays in the current session, where two messages match.
  // The limit of 1 shows one of them and leaves one, while the total still counts both.
  const Json found = CallTool("chat_search", {{"query", "周报"}, {"limit", " 1 "}});
  ASSERT_FALSE(found["isError"].get<bool>()) << Text(found);
  EXPECT_NE(Text(found).find("- 命中总数: 2\n- 当前页: offset=0, limit=1"), std::string::npos)
      << "a limit given as decimal text counts\n" << Text(found);
  EXPECT_NE(Text(found).find("还有 1 条结果。"), std::string::npos);

  // The wider search finds the same 2 of the 4 matches: the other owner's message and the one in
  // the flow session are left out.
  const Json global = CallTool("chat_search", {{"query", "周报"}, {"current_session_only", false}});
  EXPECT_NE(Text(global).find("- 命中总数: 2"), std::string::npos) << "no other owner's, no flow session\n"
                                                                   << Text(global);
  // Naming the flow session explicitly does reach it, as it belongs to the caller.
  const Json named = CallTool("chat_search", {{"query", "周报"}, {"session_id", "s-flow"}});
  EXPECT_NE(Text(named).find("- 命中总数: 1"), std::string::npos) << Text(named);
  // Someone else's session is not reported as forbidden. The search answers without an error that
  // there is nothing to search.
  const Json refused = CallTool("chat_search", {{"session_id", "s-other"}});
  EXPECT_FALSE(refused["isError"].get<bool>());
  EXPECT_EQ(Text(refused), "# 聊天记录搜索结果\n\n- 没有可搜索的会话。");

  // msg-4 exists but has another owner. One message covers both "not found" and "no access", so
  // the reply does not reveal that it exists.
  const Json missing = CallTool("chat_message_context", {{"message_id", "msg-4"}, {"current_session_only", false}});
  EXPECT_TRUE(missing["isError"].get<bool>());
  EXPECT_EQ(Text(missing), "未找到该消息，或当前用户无权访问");
  // The window sizes are given as text here as well. One message before msg-2 is msg-1, shown
  // under the offset -1.
  const Json context = CallTool("chat_message_context", {{"message_id", "msg-2"}, {"before", "1"}, {"after", "0"}});
  ASSERT_FALSE(context["isError"].get<bool>()) << Text(context);
  EXPECT_NE(Text(context).find("### [before -1]"), std::string::npos) << Text(context);

  const Json history = CallTool("history_search", {{"query", "周报"}});
  EXPECT_TRUE(history["isError"].get<bool>());
  EXPECT_EQ(Text(history), "未知工具: history_search") << "the endpoint has no history tools";
}

// A group member's flow session enters its task through the tool as a run calls it; the group's
// flow-task list then shows it running.
TEST_F(PlatformMcpTest, EnterFlowShowsInTheGroupsFlowTasks) {
  AddSession("g-flow", user_id_, R"({"group_participants":[{"role_id":"r-x","name":"研究员"}]})");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = 'group' WHERE session_id = 'g-flow'"));
  // Asks the route afresh on each call, so the list before and the list after the tool call can be
  // compared.
  auto tasks = [&] {
    auto r = Call("GET", "/api/agent/sessions/g-flow/flow-tasks", user_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r)["items"];
  };
  const Json before = tasks();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0]["status"], "running");
  // The list names a flow session for the member; its stored row is loaded because the tool must
  // run as that session and not as the group's.
  auto flow = db::Query(DB(), model::SessionModel())
                  .Where("session_id = ?", {db::V(before[0]["flow_session_id"].get<std::string>())})
                  .First();
  ASSERT_TRUE(flow) << before;
  // Called on the registry directly and not through the endpoint, the way a run does it.
  auto entered = Ctx().Service<kit::ToolRegistry>().ExecuteTool(Context::Background(), "enter_flow",
                                                                {{"title", "调研"}}, *flow);
  ASSERT_TRUE(entered.success) << entered.content;
  const Json after = tasks();
  // Still a single entry: entering the flow changes the existing task's status and title and does
  // not add a second one.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["status"], "running") << after;
  EXPECT_EQ(after[0]["title"], "调研");
}

}  // namespace
}  // namespace orv::agent::platformmcp
