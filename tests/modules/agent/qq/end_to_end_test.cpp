// A QQ bot from the owner's side, through the real server: the channel is created and
// connected over the routes, a private chat is answered by the built-in runtime against a fake
// model, and a sender the owner has not allowed cannot run commands until the owner says so.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/openai_server.h"
#include "fakes/qq_platform.h"
#include "modules/agent/session/stream_fixture.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

using fakes::ChatScript;

// The fake platform is made before the server, whose settings name it.
struct QQPlatformFirst {
  fakes::QQPlatform qq_;
};

class QQEndToEnd : public QQPlatformFirst, public agent::session::FakeProviderTest {
 protected:
  QQEndToEnd()
      : FakeProviderTest("qq_token_base_url = " + qq_.URL() + "\nqq_api_base_url = " + qq_.URL() +
                         "\nchannel_approval_timeout_seconds = 60\n") {}

  static Json Direct(const std::string& id, const std::string& content) {
    return {{"id", id}, {"content", content}, {"timestamp", "t"}, {"author", {{"user_openid", "user-1"}}}};
  }
  static ChatScript BashCall(const std::string& command) {
    return std::move(ChatScript::Stream()
                         .ToolCall(0, "call_1", "bash", json::Dump(Json{{"command", command}}))
                         .Finish("tool_calls")
                         .Done());
  }
  // The last chunk of the reply to a private message, once the stream has ended.
  Json FinalChunk(size_t replies) {
    const std::string path = "/v2/users/user-1/stream_messages";
    auto final_chunks = [&] {
      size_t n = 0;
      for (const auto& c : qq_.CallsTo(path)) n += c.body["input_state"] == 10 ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(qq_.WaitUntil([&] { return final_chunks() >= replies; }, std::chrono::seconds(30)));
    auto chunks = qq_.CallsTo(path);
    return chunks.empty() ? Json() : chunks.back().body;
  }
  std::string ChatSession() {
    auto sessions = Parse(Call("GET", "/api/agent/sessions", user_));
    return sessions.empty() ? "" : sessions[0]["session_id"].get<std::string>();
  }
  std::string PendingTool(const std::string& sid) {
    Json pending = Parse(Call("GET", "/api/agent/sessions/" + sid + "/pending-approval", user_));
    return pending["pending"] == true ? json::GetString(pending["approval"], "tool_name") : "";
  }

  TempDir scratch_;
};

TEST_F(QQEndToEnd, AChatIsAnsweredAndAnUnknownSenderNeedsTheOwnerForCommands) {
  auto created = Call("POST", "/api/agent/channels", user_,
                      Json{{"name", "QQ bot"},
                           {"channel_type", "qq"},
                           {"role_id", "default-assistant"},
                           {"config", {{"app_id", "app-1"}, {"app_secret", "secret-1"}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  Json channel = Parse(created);
  EXPECT_EQ(channel["config"]["app_secret"], "********");
  const std::string path = "/api/agent/channels/" + std::to_string(channel["id"].get<int64_t>());

  auto connected = Call("POST", path + "/connect", user_);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(Parse(connected)["message"], "QQ WebSocket 连接已启动");
  EXPECT_EQ(qq_.CallsTo("/app/getAppAccessToken").at(0).body["clientSecret"], "secret-1")
      << "the platform gets the opened secret";

  provider_.Play(std::move(ChatScript::Stream().Text("Hello").Text(" world").Done()));
  ASSERT_TRUE(qq_.Push("C2C_MESSAGE_CREATE", Direct("m-1", "hi")));
  EXPECT_EQ(FinalChunk(1)["content_raw"], "Hello world");
  const std::string sid = ChatSession();
  ASSERT_FALSE(sid.empty());

  // Not on the owner's list: the command waits for the owner and runs nothing meanwhile.
  const auto first = std::filesystem::path(scratch_.path()) / "first";
  provider_.Play(BashCall("touch " + first.string()));
  provider_.Play(std::move(ChatScript::Stream().Text("made it").Done()));
  ASSERT_TRUE(qq_.Push("C2C_MESSAGE_CREATE", Direct("m-2", "please run it")));
  ASSERT_TRUE(qq_.WaitUntil([&] { return PendingTool(sid) == "bash"; }, std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(first));
  auto approved = Call("POST", "/api/agent/sessions/" + sid + "/tool-approval", user_, Json{{"approved", true}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(FinalChunk(2)["content_raw"], "made it");
  EXPECT_TRUE(std::filesystem::exists(first));

  // Once the owner allows the sender, the command runs without asking.
  auto allowed = Call("PUT", path + "/allowed-senders", user_, Json{{"allowed_sender_ids", {"user-1"}}});
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  const auto second = std::filesystem::path(scratch_.path()) / "second";
  provider_.Play(BashCall("touch " + second.string()));
  provider_.Play(std::move(ChatScript::Stream().Text("done again").Done()));
  ASSERT_TRUE(qq_.Push("C2C_MESSAGE_CREATE", Direct("m-3", "once more")));
  EXPECT_EQ(FinalChunk(3)["content_raw"], "done again");
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(PendingTool(sid), "");
}

}  // namespace
}  // namespace orv::test
