#include <gtest/gtest.h>

#include "modules/agent/runtime/local_agents.h"
#include "modules/agent/session/stream_fixture.h"

namespace orv::agent::session {
namespace {

using RuntimeOptions = SessionRoutesTest;

TEST_F(RuntimeOptions, OnlyExternalAgentSessionsHaveOptions) {
  struct Case {
    std::string runtime;
    std::string detail;
  };
  // The prefix "acp:" decides and is case-sensitive, so "ACP:codex" is refused like a built-in
  // runtime. With the right prefix but an unknown agent the wording changes.
  const Case cases[] = {
      {"", "当前 Runtime 不使用 ACP 会话配置"},
      {"zede", "当前 Runtime 不使用 ACP 会话配置"},
      {"scripted", "当前 Runtime 不使用 ACP 会话配置"},
      {"ACP:codex", "当前 Runtime 不使用 ACP 会话配置"},
      {"acp:unknown", "当前 Runtime 不支持会话配置"},
  };
  for (const auto& c : cases) {
    auto id = NewSession(user_id_, c.runtime);
    auto get = Call("GET", SessionPath(id, "/runtime-config-options"), user_);
    EXPECT_EQ(get.status, 400) << c.runtime;
    EXPECT_EQ(Detail(get), c.detail) << c.runtime;
    // The body is valid, so the refusal can come only from the runtime.
    auto put = Call("PUT", SessionPath(id, "/runtime-config-options"), user_, Json{{"config_id", "model"}, {"value", 1}});
    EXPECT_EQ(put.status, 400) << c.runtime;
    EXPECT_EQ(Detail(put), c.detail) << c.runtime;
  }
}

TEST_F(RuntimeOptions, AnAgentSessionWhileLocalAgentsAreOffHasNoConfigurator) {
  // Once local agents are off, a known agent answers exactly like an unknown one.
  runtime::ConfigureLocalAgents(server_.server().Context(), false);
  auto id = NewSession(user_id_, "acp:codex");
  EXPECT_EQ(Detail(Call("GET", SessionPath(id, "/runtime-config-options"), user_)), "当前 Runtime 不支持会话配置");
}

TEST_F(RuntimeOptions, ReadsAndChangesPassThroughToTheAgent) {
  auto id = NewSession(user_id_, "acp:codex");
  auto got = Call("GET", SessionPath(id, "/runtime-config-options"), user_);
  ASSERT_EQ(got.status, 200) << got.body;
  // Compared as raw text, which also fixes the key order and the closing newline.
  EXPECT_EQ(got.body, R"({"config_options":[{"id":"model","value":"small"}],"runtime":"acp:codex"})" "\n");

  // The id is trimmed before it is passed on, and an explicit null counts as a value.
  auto set = Call("PUT", SessionPath(id, "/runtime-config-options"), user_, std::string(R"({"config_id":" mode ","value":null})"));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"config_options":[{"id":"mode","value":null}],"runtime":"acp:codex"})" "\n");
  EXPECT_EQ(External("acp:codex")->Calls(), (std::vector<std::string>{"options " + id, "set " + id + " mode=null"}));

  // The agent's own refusal reaches the caller word for word as a 400, for reads and changes
  // alike.
  External("acp:codex")->SetConfigError("消息生成中暂时无法修改 Runtime 配置");
  for (const std::string method : {"GET", "PUT"}) {
    auto refused = Call(method, SessionPath(id, "/runtime-config-options"), user_, Json{{"config_id", "m"}, {"value", 1}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Detail(refused), "消息生成中暂时无法修改 Runtime 配置");
  }
}

TEST_F(RuntimeOptions, AChangeNeedsAnOptionIdAndAValue) {
  auto id = NewSession(user_id_, "acp:codex");
  struct Case {
    std::string body;
    std::string detail;
  };
  // A body that is not a JSON object is a format error, the empty one included. Leaving "value"
  // out is refused, unlike sending null, and an id of spaces counts as missing. A wrong type names
  // its field.
  const Case cases[] = {
      {"[1]", "配置参数格式错误"},
      {"not json", "配置参数格式错误"},
      {"", "配置参数格式错误"},
      {"\"text\"", "配置参数格式错误"},
      {"null", "配置参数格式错误"},
      {R"({"config_id":"model"})", "config_id 和 value 不能为空"},
      {R"({"config_id":"   ","value":1})", "config_id 和 value 不能为空"},
      {R"({"config_id":5,"value":1})", "配置参数格式错误：字段 \"config_id\" 应为 string"},
      {R"({"value":1})", "config_id 和 value 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", SessionPath(id, "/runtime-config-options"), user_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  // Each body was turned down before the agent heard of it.
  EXPECT_TRUE(External("acp:codex")->Calls().empty());
}

}  // namespace
}  // namespace orv::agent::session
