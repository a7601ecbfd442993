// A conversation from the front end's side, on the built-in runtime against a fake provider:
// create a session, stream a message, read the stored messages back.
#include <gtest/gtest.h>

#include "fakes/openai_server.h"
#include "modules/agent/session/stream_fixture.h"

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
}

}  // namespace
}  // namespace orv::agent::session
