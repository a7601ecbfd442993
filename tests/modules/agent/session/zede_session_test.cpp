// A conversation from the front end's side, on the built-in runtime against a fake provider:
// create a session, stream a message, read the stored messages back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/openai_server.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "modules/agent/session/stream_fixture.h"
#include "support/run_events.h"

namespace orv::agent::session {
namespace {

using fakes::ChatScript;

class ZedeSessionTest : public FakeProviderTest {};

TEST_F(ZedeSessionTest, CreateStreamAndReadBack) {
  auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  ASSERT_EQ(created.status, 200) << created.body;
  Json session = Parse(created);
  EXPECT_EQ(session["name"], "新会话");
  EXPECT_EQ(session["runtime"], "zede");
  EXPECT_EQ(session["config"]["permission_mode"], "bypassPermissions");
  const std::string id = session["session_id"];

  provider_.Play(std::move(ChatScript::Stream().Reasoning("hm").Text("Hel").Text("lo").Done()));
  auto streamed = Call("POST", "/api/agent/sessions/" + id + "/messages/stream", user_, Json{{"content", "hi"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.Header("Content-Type"), "text/event-stream; charset=utf-8");
  auto events = Events(streamed.body);
  std::vector<std::string> shape;
  for (auto& t : Types(events))
    if (shape.empty() || shape.back() != t) shape.push_back(t);
  EXPECT_EQ(shape, (std::vector<std::string>{"thinking_start", "thinking_delta", "message_delta", "message_completed",
                                             "done"}));
  EXPECT_EQ(events.back()["serial"], static_cast<int64_t>(events.size())) << "numbered from 1, done last";
  EXPECT_EQ(provider_.LastRequest().headers.Get("Authorization"), "Bearer sk-fake");
  EXPECT_EQ(provider_.LastRequest().body["model"], "m1");

  auto page = Call("GET", "/api/agent/sessions/" + id + "/messages", user_);
  ASSERT_EQ(page.status, 200) << page.body;
  Json messages = Parse(page)["messages"];
  ASSERT_EQ(messages.size(), 2u) << page.body;
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"][0]["text"], "hi");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"].back()["text"], "Hello");
  EXPECT_EQ(messages[1]["model"], "m1");

  const std::string other = Token(InsertUser("other", "secret123"), "other");
  auto foreign = Call("GET", "/api/agent/sessions/" + id, other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Parse(foreign), (Json{{"detail", "会话不存在"}}));

  auto list = Parse(Call("GET", "/api/agent/sessions", user_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["last_message"], "Hello");
  EXPECT_EQ(list[0]["message_count"], 2);

  // The runtime keeps the turn for a reconnecting client until the session is deleted.
  auto runtime = std::dynamic_pointer_cast<zede::BuiltinRuntime>(
      server_.server().Context().Service<kit::RuntimeRegistry>().Get("zede"));
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->Events().Snap(id).events.empty());
  ASSERT_EQ(Call("DELETE", "/api/agent/sessions/" + id, user_).status, 200);
  EXPECT_TRUE(runtime->Events().Snap(id).events.empty());
}

// A turn with thoughts, a command that waits for its approval, its result and the answer: each
// event the stream carries is one the API document declares, with members it declares.
TEST_F(ZedeSessionTest, EveryEventOfATurnIsOneTheDocumentDeclares) {
  auto created = Call("POST", "/api/agent/sessions", user_, Json{{"config", {{"permission_mode", "default"}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Parse(created)["session_id"];
  provider_.Play(std::move(ChatScript::Stream()
                               .Reasoning("a command")
                               .Text("Let me look.")
                               .ToolCall(0, "call-1", "bash", R"({"command":"echo hi"})")
                               .Finish("tool_calls")
                               .Done()));
  provider_.Play(std::move(ChatScript::Stream().Text("It said hi.").Done()));

  auto turn = std::async(std::launch::async, [&] {
    return Call("POST", "/api/agent/sessions/" + id + "/messages/stream", user_, Json{{"message", "run echo hi"}});
  });
  bool asked = false;
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = json::GetBool(Parse(Call("GET", "/api/agent/sessions/" + id + "/pending-approval", user_)), "pending");
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(Call("POST", "/api/agent/sessions/" + id + "/tool-approval", user_, Json{{"approved", true}}).status, 200);
  auto events = Events(turn.get().body);
  std::set<std::string> seen;
  for (const auto& t : Types(events)) seen.insert(t);
  for (const char* type : {"thinking_delta", "tool_call_started", "tool_approval_required", "tool_use_done",
                           "tool_call_finished", "message_completed", "done"})
    EXPECT_TRUE(seen.contains(type)) << type;
  test::ExpectDeclaredRunEvents(test::DeclaredRunEvent(server_.URL("/openapi.json")), events);
}

// A tool turn whose arguments are markup: each event that repeats them carries the brackets as
// they are, not as six-byte escapes, so the answer stays a few times the arguments, and the
// stored reply reads back whole.
TEST_F(ZedeSessionTest, ATurnOfMarkupAnswersItAsItIs) {
  auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Parse(created)["session_id"];
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<p><b>a</b> & b</p>";
  const std::string arguments = *json::Encode(Json{{"path", "page.html"}, {"content", page}}, {.escape_html = false});
  provider_.Play(std::move(
      ChatScript::Stream().ToolCall(0, "call-1", "write_file", arguments).Finish("tool_calls").Done()));
  provider_.Play(std::move(ChatScript::Stream().Text("Written.").Done()));

  auto streamed = Call("POST", "/api/agent/sessions/" + id + "/messages/stream", user_, Json{{"message", "write"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.body.find("\\u003c"), std::string::npos) << streamed.body.substr(0, 400);
  EXPECT_NE(streamed.body.find("<p><b>a</b> & b</p>"), std::string::npos);
  // The arguments go out in the call's delta, its "tool_use_done" and twice in
  // "message_completed" (its content and its message).
  EXPECT_LT(streamed.body.size(), 5 * arguments.size()) << "the answer repeats the arguments more than it should";
  auto events = Events(streamed.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");

  Json messages = Parse(Call("GET", "/api/agent/sessions/" + id + "/messages", user_))["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"][0]["tool_input"]["content"], page);
}

}  // namespace
}  // namespace orv::agent::session
