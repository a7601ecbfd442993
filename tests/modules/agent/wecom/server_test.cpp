// The whole road through a real server: a "wecom" channel made and connected through the
// channel routes, a chat message answered by the built-in runtime through a fake provider, and
// a received image saved into the chat's session workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "fakes/openai_server.h"
#include "fakes/wecom_platform.h"
#include "modules/agent/model/session.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Runs the base fixture's server between two fakes: provider_ plays the model service and wecom_
// the chat platform. A test queues a model script, pushes a chat message, then waits on the reply
// frames that carry that message's request id.
class WecomServerTest : public BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    // Nothing later in the test names a provider or a model, so the two is_default flags are what
    // the reply has to go by.
    auto made = Call("POST", "/api/agent/providers", admin_,
                     Json{{"name", "Fake"},
                          {"base_url", provider_.BaseURL()},
                          {"api_key", "sk-fake"},
                          {"is_default", true},
                          {"models", {{{"name", "M1"}, {"model_id", "m1"}, {"is_default", true}}}}});
    ASSERT_EQ(made.status, 200) << made.body;
  }

  // Both messages are answered over one platform, so frames are told apart by the req_id header.
  // The order of FramesOf is kept, because the test reads the first and the last frame.
  std::vector<Json> Frames(const std::string& req_id) {
    std::vector<Json> out;
    for (auto& f : wecom_.FramesOf("aibot_respond_msg"))
      if (f["headers"]["req_id"] == req_id) out.push_back(f);
    return out;
  }
  // Looks at the last frame alone; the empty check keeps back() from being called before the first
  // reply arrives.
  bool Finished(const std::string& req_id) {
    auto frames = Frames(req_id);
    return !frames.empty() && frames.back()["body"]["stream"]["finish"] == true;
  }

  fakes::OpenAIServer provider_;
  fakes::WecomPlatform wecom_;
};

TEST_F(WecomServerTest, AChatMessageIsAnsweredAndAnImageSavedInItsSession) {
  auto created = Call("POST", "/api/agent/channels", user_,
                      Json{{"name", "企业微信机器人"},
                           {"channel_type", "wecom"},
                           {"config", {{"bot_id", "bot-1"}, {"secret", "s3cret"}, {"ws_url", wecom_.WsURL()}}},
                           {"role_id", "default-assistant"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const Json channel = Parse(created);
  // The answer shows a mask, while the subscribe frame below carries "s3cret": the mask must never
  // be what is stored.
  EXPECT_EQ(channel["config"]["secret"], "********");
  const std::string path = "/api/agent/channels/" + std::to_string(channel["id"].get<int64_t>());

  auto connected = Call("POST", path + "/connect", user_);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(Parse(connected)["message"], "企业微信 WebSocket 连接已启动");
  // at(0) throws when there is no subscribe frame, so the subscription must have gone out by the
  // time the connect route answers.
  EXPECT_EQ(wecom_.FramesOf("aibot_subscribe").at(0)["body"]["secret"], "s3cret");
  auto listed = Parse(Call("GET", "/api/agent/channels", user_));
  EXPECT_EQ(listed[0]["ws_connected"], true);

  // The script is queued before the push, since the answer may start at once. Its two pieces come
  // back joined in the last frame, so a frame holds the whole text so far and not just the newest
  // piece.
  provider_.Play(std::move(fakes::ChatScript::Stream().Text("Hello").Text(" world").Done()));
  const std::string hi = wecom_.PushMessage({{"msgid", "msg-1"},
                                             {"chattype", "single"},
                                             {"msgtype", "text"},
                                             {"text", {{"content", "hi"}}},
                                             {"from", {{"userid", "zhangsan"}}}});
  ASSERT_TRUE(wecom_.WaitUntil([&] { return Finished(hi); }, std::chrono::seconds(20)));
  auto frames = Frames(hi);
  EXPECT_EQ(frames.front()["body"]["stream"]["content"], "正在处理...");
  EXPECT_EQ(frames.front()["body"]["stream"]["finish"], false);
  EXPECT_EQ(frames.back()["body"]["stream"]["content"], "Hello world");

  // An image that calls itself "../../evil", PNG bytes sent as a page.
  const std::string key = fakes::WecomPlatform::NewAesKey();
  // The explicit length takes the 8 signature bytes, and 100 filler bytes follow. Only the leading
  // bytes say PNG; the content type says HTML and the offered name has no extension.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x02');
  wecom_.SetMedia("/media/evil", {png, "text/html", R"(attachment; filename="../../evil")", key});
  provider_.Play(std::move(fakes::ChatScript::Stream().Text("Got it").Done()));
  // The same key goes to the fake and into aeskey. Sender and chat type match the first message,
  // which keeps both in one session.
  const std::string image = wecom_.PushMessage({{"msgid", "msg-2"},
                                                {"chattype", "single"},
                                                {"msgtype", "image"},
                                                {"image", {{"url", wecom_.MediaURL("/media/evil")}, {"aeskey", key}}},
                                                {"from", {{"userid", "zhangsan"}}}});
  ASSERT_TRUE(wecom_.WaitUntil([&] { return Finished(image); }, std::chrono::seconds(20)));

  auto sessions = db::Query(DB(), agent::model::SessionModel()).Where("user_id = ?", {db::V(user_id_)}).All();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u) << "both messages in the chat's one session";
  const auto& session = sessions->front();
  const fs::path root = fs::path(server_.StaticDir()) / "agent" / "workspaces" / session.workspace_dir;
  std::vector<std::string> saved;
  // Counts regular files whose direct parent is "wecom", so other files in the workspace don't
  // disturb the comparison.
  for (auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "wecom")
      saved.push_back(entry.path().filename().string());
  // "msg-2" is the message id, "evil" is what remains of "../../evil", and ".png" follows the
  // bytes, not the declared type.
  EXPECT_EQ(saved, std::vector<std::string>{"msg-2-01-evil.png"});
  struct stat st{};
  ASSERT_EQ(::stat((root / "wecom" / "msg-2-01-evil.png").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<fs::path> named_evil;
  // Searches the whole data folder, directories included, so a file that climbed out of the
  // workspace would show up as a second entry.
  for (auto& entry : fs::recursive_directory_iterator(server_.DataDir()))
    if (entry.path().filename().string().find("evil") != std::string::npos) named_evil.push_back(entry.path());
  EXPECT_EQ(named_evil, std::vector<fs::path>{root / "wecom" / "msg-2-01-evil.png"}) << "nothing landed elsewhere";

  // The agent read where the file lies.
  const Json messages = Parse(Call("GET", "/api/agent/sessions/" + session.session_id + "/messages", user_))["messages"];
  // Index 0 is "hi", 1 its answer and 2 the image message, so three entries are enough for the
  // check below.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[2]["content"][0]["text"], "[图片] msg-2-01-evil.png\n@wecom/msg-2-01-evil.png");

  auto disconnected = Call("POST", path + "/disconnect", user_);
  EXPECT_EQ(Parse(disconnected)["message"], "企业微信 WebSocket 已断开");
}

}  // namespace
}  // namespace orv::test
