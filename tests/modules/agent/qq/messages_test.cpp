// A connected QQ bot with the fake platform and a scripted runtime: private answers streamed
// as chunks, the final-chunk fallback, group messages with and without mention, media.
#include "modules/agent/qq/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fakes/scripted_runtime.h"
#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/model/session.h"
#include "qq_fixture.h"

namespace orv::test {
namespace {

// The file at an absolute path, as a sender takes it: its folder and its name.
confined::PlacedFile Placed(const std::string& path) {
  // Splits at the last slash: "/a/b/photo.png" gives "/a/b" and "photo.png". The path must contain
  // a slash, because without one npos + 1 wraps to 0 and both parts become the whole string.
  const size_t slash = path.rfind('/');
  return ::orv::test::PlacedIn(path.substr(0, slash), path.substr(slash + 1));
}

namespace qq = agent::qq;

// Puts a scripted runtime in place of the built-in one and hooks the QQ event handler and senders
// to the fixture's manager. A pushed platform event then goes through the handler to the script,
// and the answer comes back as calls recorded by the platform.
class QQMessagesTest : public QQTest {
 protected:
  void SetUp() override {
    QQTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // code below would use a half-built fixture.
    if (HasFatalFailure()) return;
    runtime_ = std::make_shared<EventScriptRuntime>("zede");
    std::vector<Json> events;
    // The three pieces join to the same "Hello world" that the completed message carries, so
    // streamed and whole answers can be compared with one text.
    for (const char* piece : {"Hello", " ", "world"}) events.push_back({{"type", "message_delta"}, {"delta", piece}});
    events.push_back({{"type", "message_completed"}, {"content", Json::array({{{"type", "text"}, {"text", "Hello world"}}})}});
    events.push_back({{"type", "done"}});
    runtime_->Script(std::move(events));
    // The factory returns the same runtime each time, which lets a test count all runs through
    // runtime_.
    mc_.Service<agent::kit::RuntimeRegistry>().SetBuiltinFactory([r = runtime_] { return r; });
    manager_->SetEventHandler(qq::MakeEventHandler(mc_, *manager_));
    qq::RegisterSenders(mc_, *manager_);
  }

  // Returns a value, so it can only use EXPECT; ASSERT needs a void function. A failed connection
  // is reported, but the test goes on.
  agent::model::Channel Connected(Json extra = Json::object()) {
    auto channel = AddChannel(Credentials(std::move(extra)));
    auto status = manager_->Connect(Context::Background(), channel);
    EXPECT_TRUE(status && *status == "QQ WebSocket 连接已启动");
    return channel;
  }

  // The user_openid is what later appears in the reply path, /v2/users/user-1/...
  static Json Direct(const std::string& id, const std::string& content) {
    return {{"id", id}, {"content", content}, {"timestamp", "t"}, {"author", {{"user_openid", "user-1"}}}};
  }
  static Json Group(const std::string& id, const std::string& content, Json author = {{"member_openid", "member-1"}, {"username", "张三"}}) {
    return {{"id", id}, {"content", content}, {"group_openid", "group-1"}, {"author", std::move(author)}};
  }

  std::shared_ptr<EventScriptRuntime> runtime_;
};

TEST_F(QQMessagesTest, PrivateAnswerStreamsAsChunksEndingWithTheFinalOne) {
  Connected();
  // Each piece waits until its chunk left, so the stream shows every step.
  runtime_->AfterEachDelta([&](size_t i) {
    // After piece i the script holds until i + 1 chunks have arrived. Without this, quick pieces
    // could be merged into fewer chunks and the minimum of three below would not be certain.
    platform_.WaitUntil([&] { return platform_.CallsTo("/stream_messages").size() >= i + 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(platform_.Push("C2C_MESSAGE_CREATE", Direct("m-1", "hi")));
  ASSERT_TRUE(platform_.WaitUntil([&] {
    auto chunks = platform_.CallsTo("/v2/users/user-1/stream_messages");
    return !chunks.empty() && chunks.back().body["input_state"] == 10;
  }));
  auto chunks = platform_.CallsTo("/v2/users/user-1/stream_messages");
  ASSERT_GE(chunks.size(), 3u);
  std::string stream_id;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& b = chunks[i].body;
    EXPECT_EQ(b["index"], i);
    EXPECT_EQ(b["input_mode"], "replace");
    EXPECT_EQ(b["content_type"], "markdown");
    EXPECT_EQ(b["event_id"], "m-1");
    EXPECT_EQ(b["msg_id"], "m-1");
    EXPECT_EQ(b["msg_seq"], chunks[0].body["msg_seq"]);
    // State 10 belongs to the last chunk alone: with four chunks, indexes 0 to 2 carry 1 and index
    // 3 carries 10.
    EXPECT_EQ(b["input_state"], i + 1 == chunks.size() ? 10 : 1);
    if (i == 0) {
      // The opening chunk has no stream id yet. The second chunk's id is taken as the reference,
      // and all later ones must repeat it.
      EXPECT_FALSE(b.contains("stream_msg_id"));
    } else {
      if (i == 1) stream_id = b["stream_msg_id"];
      EXPECT_EQ(b["stream_msg_id"], stream_id);
    }
  }
  EXPECT_FALSE(stream_id.empty());
  // In replace mode a chunk holds the whole text so far, so the last one has the full answer and
  // not just its final piece.
  EXPECT_EQ(chunks.back().body["content_raw"], "Hello world");
  // A stream that ended well must not be followed by an ordinary message, or the user would see
  // the answer twice.
  EXPECT_TRUE(platform_.CallsTo("/v2/users/user-1/messages").empty());
}

// With every stream call failing, the whole answer goes out once as an ordinary message that still
// replies to the incoming id.
TEST_F(QQMessagesTest, AFailedFinalChunkFallsBackToAMessage) {
  Connected();
  platform_.FailPath("/stream_messages", 500);
  ASSERT_TRUE(platform_.Push("C2C_MESSAGE_CREATE", Direct("m-2", "hi")));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.CallsTo("/v2/users/user-1/messages").empty(); }));
  auto sent = platform_.CallsTo("/v2/users/user-1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["content"], "Hello world");
  EXPECT_EQ(sent[0].body["msg_id"], "m-2");
}

TEST_F(QQMessagesTest, GroupMessagesAnswerOnlyWhenTheBotIsAddressed) {
  auto channel = Connected();
  // Not addressed: stored in the chat's session, no run, no answer.
  ASSERT_TRUE(platform_.Push("GROUP_MESSAGE_CREATE", Group("g-1", "just chatting")));
  // Takes the newest session of user 1, reading the row again on each call so it can be polled.
  auto group_session = [&] {
    return db::Query(DB(), agent::model::SessionModel()).Where("user_id = ?", {db::V(1)}).Order("id DESC").First();
  };
  ASSERT_TRUE(platform_.WaitUntil([&] {
    auto s = group_session();
    // The row may not exist yet on the first polls, hence the check on s before its count is read.
    return s && s->message_count == 1;
  }));
  // A bot's message is dropped.
  ASSERT_TRUE(platform_.Push("GROUP_AT_MESSAGE_CREATE", Group("g-2", "hi", {{"member_openid", "b"}, {"bot", true}})));
  // Addressed through a mention of the app.
  Json mentioned = Group("g-3", "<@!app-1> 你好");
  mentioned["mentions"] = Json::array({{{"id", "app-1"}}});
  ASSERT_TRUE(platform_.Push("GROUP_MESSAGE_CREATE", mentioned));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.CallsTo("/v2/groups/group-1/messages").empty(); }));
  auto sent = platform_.CallsTo("/v2/groups/group-1/messages");
  // A single reply, to g-3, together with the single payload below, shows that neither g-1 nor the
  // bot's g-2 started a run.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["content"], "Hello world");
  EXPECT_EQ(sent[0].body["msg_id"], "g-3");
  EXPECT_TRUE(platform_.CallsTo("/stream_messages").empty());
  EXPECT_EQ(runtime_->Payloads().size(), 1u);

  auto session = group_session();
  ASSERT_TRUE(session);
  Json config = session->Config();
  EXPECT_EQ(config["qq_scope"], "group");
  EXPECT_EQ(config["qq_target_id"], "group-1");
  // The session keeps the id of the latest addressed message, here g-3.
  EXPECT_EQ(config["qq_message_id"], "g-3");
  EXPECT_EQ(config["channel_id"], channel.id);
  EXPECT_EQ(session->message_count, 1);  // the runtime stores nothing here: only the unaddressed text
}

// The option is given as the string "false" and must count as false; the message has neither a
// mention tag nor a mentions list.
TEST_F(QQMessagesTest, WithoutRequireMentionEveryGroupMessageIsAnswered) {
  Connected({{"require_mention", "false"}});
  ASSERT_TRUE(platform_.Push("GROUP_MESSAGE_CREATE", Group("g-4", "anyone?")));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.CallsTo("/v2/groups/group-1/messages").empty(); }));
  EXPECT_EQ(platform_.CallsTo("/v2/groups/group-1/messages")[0].body["msg_id"], "g-4");
}

TEST(QQMessageText, MentionsRemovedAndAttachmentsListed) {
  struct Case {
    Json d;
    std::string want;
  };
  const Json image = {{"content_type", "image/png"}, {"url", "https://x/1.png"}};
  // Mention tags go whoever they name, and the double space left behind shrinks to one. An
  // attachment is labelled by its filename, else its content type, else a fixed word; one without
  // a url, like "b", is skipped. With no text left, the attachment line stands first, without a
  // leading newline.
  for (const auto& c : {
           Case{{{"content", "<@!app-1> hello"}}, "hello"},
           Case{{{"content", "<@app-1>hello"}}, "hello"},
           Case{{{"content", "<@!someone>  hi <@other>there"}}, "hi there"},
           Case{{{"content", "<@!app-1>"}, {"attachments", Json::array({image})}}, "收到附件 image/png：https://x/1.png"},
           Case{{{"content", "see"},
                 {"attachments", Json::array({{{"filename", "a.pdf"}, {"url", "u"}}, {{"filename", "b"}}, {{"url", "v"}}})}},
                "see\n收到附件 a.pdf：u\n收到附件 附件：v"},
       }) {
    EXPECT_EQ(qq::MessageText(c.d, "app-1"), c.want) << json::Dump(c.d);
  }
}

TEST(QQFileType, ByKindThenByExtension) {
  struct Case {
    std::string kind, path;
    int want;
  };
  // A given kind wins over the extension, so "file" with photo.png is 4, while an empty kind lets
  // PHOTO.PNG decide and gives 1. Case and outer spaces are ignored in the kind. Whatever is not
  // recognised ends as 4, including "dir.d/plain", whose dot belongs to the folder.
  for (const auto& c : {Case{"file", "photo.png", 4}, Case{"", "PHOTO.PNG", 1}, Case{" Image ", "x.bin", 1},
                        Case{"", "clip.mp4", 2}, Case{"voice", "a", 3}, Case{"audio", "a", 3}, Case{"", "song.mp3", 3},
                        Case{"", "notes.txt", 4}, Case{"", "no_extension", 4}, Case{"", "dir.d/plain", 4}}) {
    EXPECT_EQ(qq::FileType(c.kind, c.path), c.want) << c.kind << " " << c.path;
  }
}

TEST_F(QQMessagesTest, MediaUploadsThenSendsAndRefusesFilesOverTwentyMegabytes) {
  // Never connected: media goes over HTTP and needs only the channel's client.
  auto channel = AddChannel(Credentials());
  auto client = manager_->ClientFor(channel);
  ASSERT_TRUE(client);

  const std::string big = data_.Join("big.bin");
  { std::ofstream(big, std::ios::binary).flush(); }
  // 21 << 20 is 22020096 bytes, just over the limit of 20 MB. The empty file had to be created
  // first, since resize_file works only on an existing one.
  std::filesystem::resize_file(big, 21u << 20);
  auto refused = qq::SendMedia(Context::Background(), **client, "c2c", "user-1", "", Placed(big), "file", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "QQ 单文件发送上限为 20MB");
  // The size is checked before any call, so not even a token was fetched.
  EXPECT_TRUE(platform_.Calls().empty());

  const std::string picture = data_.Join("photo.png");
  { std::ofstream(picture, std::ios::binary) << "png-bytes"; }
  auto sent = qq::SendMedia(Context::Background(), **client, "group", "group-1", "m-5", Placed(picture), "file", "  look  ");
  ASSERT_TRUE(sent) << sent.error().message;
  auto upload = platform_.CallsTo("/v2/groups/group-1/files");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].body, (Json{{"file_data", "cG5nLWJ5dGVz"}, {"file_name", "photo.png"}, {"file_type", 4},
                                  {"srv_send_msg", false}}));
  auto message = platform_.CallsTo("/v2/groups/group-1/messages");
  ASSERT_EQ(message.size(), 1u);
  // Sending takes two steps: the upload above only stores the file (srv_send_msg is false), and
  // this message then refers to it by file_info.
  EXPECT_EQ(message[0].body["msg_type"], 7);
  EXPECT_EQ(message[0].body["media"], (Json{{"file_info", "file-info-2"}}));
  // The caption's outer spaces are trimmed.
  EXPECT_EQ(message[0].body["content"], "look");
  EXPECT_EQ(message[0].body["msg_id"], "m-5");

  // A target of only spaces counts as missing. The picture was accepted just above, so the target
  // alone causes this error.
  auto empty_target = qq::SendMedia(Context::Background(), **client, "c2c", " ", "", Placed(picture), "", "");
  ASSERT_FALSE(empty_target);
  EXPECT_EQ(empty_target.error().message, "当前 QQ 会话缺少接收目标");
}

TEST_F(QQMessagesTest, SessionFileSenderNeedsAQQChannel) {
  agent::model::Channel other = AddChannel(Credentials());
  // AddChannel makes a QQ row, so its type is changed afterwards. The session still claims source
  // "qq" and names this channel, so the sender has to look at the row itself.
  ASSERT_TRUE(DB().Exec("UPDATE agent_channels SET channel_type = 'wecom' WHERE id = ?", {db::V(other.id)}));
  agent::model::Session session;
  session.user_id = 1;
  session.config_json = json::Dump(Json{{"source", "qq"}, {"channel_id", other.id}});
  auto sender = mc_.Service<agent::channeloutbound::Senders>().FileSender("qq");
  ASSERT_TRUE(sender);
  agent::channeloutbound::Request request;
  request.session = session;
  // The path does not exist, yet the error below is about the channel, so the channel is checked
  // before the file matters.
  request.full_path = "/nonexistent";
  auto sent = sender(Context::Background(), request);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "当前会话没有可用的 QQ 渠道");
}

}  // namespace
}  // namespace orv::test
