// Message callbacks through a connected bot: repeats, the chat binding, the text the agent
// reads, and received media downloaded, deciphered and saved into the session's workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "modules/agent/model/session.h"
#include "platform/core/files.h"
#include "modules/agent/workspace/workspace.h"
#include "wecom_fixture.h"

namespace orv::test {
namespace {

namespace wecom = agent::wecom;
namespace fs = std::filesystem;

// The 8-byte PNG signature and 64 filler bytes: enough for a type to be told from the leading
// bytes, though it is no image that could be drawn.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01');

Json TextMessage(const std::string& id, const std::string& content, Json extra = Json::object()) {
  Json body = {{"msgid", id},
               {"chattype", "single"},
               {"msgtype", "text"},
               {"text", {{"content", content}}},
               {"from", {{"userid", "zhangsan"}}}};
  // Replaces whole top-level values and does not merge inside them: an extra "text" object takes
  // the place of the one built from content.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

class WecomInboundTest : public WecomTest {
 protected:
  // Pushes the message and waits until its turn was finished (or, finish false, until the
  // manager's tasks are over).
  std::string Run(const Json& body) {
    std::string req_id = platform_.PushMessage(body);
    // A timeout is recorded as a failure but the id is still returned, so the caller's own checks
    // run as well.
    EXPECT_TRUE(platform_.WaitUntil([&] { return Finished(req_id); })) << json::Dump(body);
    return req_id;
  }
  std::string LastMessage() {
    auto calls = runtime_->Calls();
    // No call yet also gives an empty string, which a test cannot tell from a call with an empty
    // message.
    return calls.empty() ? "" : calls.back().payload.value("message", "");
  }
  agent::model::Session SessionOf(const std::string& session_id) {
    auto s = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s);
    return s.value_or(agent::model::Session{});
  }
  // The session bound to zhangsan's direct chat.
  agent::model::Session DirectSession() {
    // Fills in the fields by which a message from zhangsan is bound to its chat and asks the
    // orchestrator directly. A test thus gets the session and its workspace without pushing a
    // message or running a turn.
    channelcore_message_.channel_id = static_cast<uint64_t>(channel_.id);
    channelcore_message_.platform = "wecom";
    channelcore_message_.peer_type = "direct";
    channelcore_message_.peer_id = "zhangsan";
    channelcore_message_.sender_id = "zhangsan";
    channelcore_message_.sender_name = "zhangsan";
    auto s = manager_->orchestrator().PrepareSession(channelcore_message_);
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(agent::model::Session{});
  }
  std::string Root(const agent::model::Session& s) { return agent::workspace::WorkspaceRootForSession(mc_, s); }

  agent::channelcore::InboundMessage channelcore_message_;
};

// Which of the two pushes gets the turn is left open, since their callbacks may overlap. The test
// therefore waits for either one and asks that exactly one has stream frames. Two calls in all are
// one for the m-1 pair and one for m-2.
TEST_F(WecomInboundTest, TheSameMessageIdRunsOneTurn) {
  Connected();
  const Json body = TextMessage("m-1", "hi");
  const std::string first = platform_.PushMessage(body);
  const std::string repeat = platform_.PushMessage(body);
  Run(TextMessage("m-2", "again"));
  ASSERT_TRUE(platform_.WaitUntil([&] { return Finished(first) || Finished(repeat); }));
  // Counting before the stop could miss a second turn for the repeat that had not started yet.
  manager_->Stop();  // every callback task is over
  EXPECT_EQ(runtime_->Calls().size(), 2u);
  EXPECT_TRUE(StreamFrames(first).empty() != StreamFrames(repeat).empty()) << "one of the two was answered";
}

TEST_F(WecomInboundTest, TheDeDuplicationTableForgetsOldIdsOnlyBeyondItsSize) {
  auto client = Connected();
  EXPECT_TRUE(client->MarkSeen("old"));
  // Moves the entry's time back seven hours, so the test does not have to wait for it to grow old.
  client->AgeSeen("old", std::chrono::hours(7));
  // With "old" these 2047 ids make 2048, the most the table holds before it looks for entries to
  // forget.
  for (int i = 0; i < 2047; ++i) ASSERT_TRUE(client->MarkSeen("id-" + std::to_string(i)));
  EXPECT_EQ(client->SeenCount(), 2048u);
  EXPECT_FALSE(client->MarkSeen("old")) << "kept while the table holds 2048";
  // The 2049th entry sets off the clearing: "old" goes by its age and 2048 remain. That is why the
  // same id counts as new again two lines below, though it was refused just before.
  EXPECT_TRUE(client->MarkSeen("one-more"));
  EXPECT_EQ(client->SeenCount(), 2048u) << "the old id went, the recent ones stay";
  EXPECT_TRUE(client->MarkSeen("old"));
}

// A direct chat is bound to its sender and a group to its chat id, and the group's message is
// prefixed with a heading and the sender's name so the agent can tell who spoke.
TEST_F(WecomInboundTest, DirectAndGroupChatsBindTheirPeer) {
  struct Case {
    std::string name;
    Json extra;
    std::string peer_type, peer_id, session_name, message;
  };
  const std::vector<Case> cases = {
      {"direct", {{"chattype", "single"}}, "direct", "zhangsan", "zhangsan", "hi"},
      {"group", {{"chattype", "group"}, {"chatid", "group-9"}}, "group", "group-9", "企业微信群聊",
       "[企业微信群聊]\nzhangsan：hi"},
  };
  Connected();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an id of its own, because a repeated one would be dropped as already seen.
    const std::string id = "m-" + std::to_string(++n);
    // The blanks around "hi" are there to show that the content is trimmed before the agent reads
    // it.
    const std::string req_id = Run(TextMessage(id, " hi ", c.extra));
    EXPECT_EQ(LastMessage(), c.message);
    auto frames = StreamFrames(req_id);
    // At least two frames are needed, the placeholder and the finished answer. Both must carry the
    // same stream id, so that the answer takes the place of the placeholder in the chat and does
    // not appear beside it.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front()["body"]["stream"]["content"], "正在处理...");
    EXPECT_EQ(frames.front()["body"]["stream"]["finish"], false);
    EXPECT_EQ(frames.back()["body"]["stream"]["content"], "ok");
    const std::string stream_id = frames.front()["body"]["stream"]["id"];
    // The prefix is 7 characters and 36 more follow, 43 in all.
    EXPECT_TRUE(stream_id.starts_with("orvane-") && stream_id.size() == 7 + 36) << stream_id;
    EXPECT_EQ(frames.back()["body"]["stream"]["id"], stream_id);

    // The session is found through the id the runtime was called with, so this also shows that the
    // turn ran in the session bound to the chat.
    auto session = SessionOf(runtime_->Calls().back().session_id);
    EXPECT_EQ(session.name, c.session_name);
    Json config = session.Config();
    EXPECT_EQ(config["source"], "wecom");
    EXPECT_EQ(config["peer_type"], c.peer_type);
    EXPECT_EQ(config["peer_id"], c.peer_id);
    EXPECT_EQ(config["sender_id"], "zhangsan");
    EXPECT_EQ(config["wecom_chat_id"], c.peer_id);
    EXPECT_EQ(config["wecom_user_id"], "zhangsan");
    // This keeps the platform's own word, "single", whereas peer_type above holds the translated
    // "direct".
    EXPECT_EQ(config["wecom_chat_type"], c.extra["chattype"]);
    EXPECT_EQ(config["wecom_message_id"], id);
  }
}

TEST_F(WecomInboundTest, IncompleteCallbacksAreDropped) {
  Connected();
  // Three messages each lack one thing that is needed: the sender, the message id, or the chat id
  // of a group.
  Json no_sender = TextMessage("m-1", "hi");
  no_sender["from"] = Json::object();
  platform_.PushMessage(no_sender);
  platform_.PushMessage(TextMessage("", "hi"));
  platform_.PushMessage(TextMessage("m-3", "hi", {{"chattype", "group"}}));  // a group without its chat id
  // A complete message sent last gives the test something to wait for, as dropped ones produce
  // nothing. Stopping the manager then ends any task still at work on the earlier three before the
  // calls are counted.
  Run(TextMessage("m-4", "last"));
  manager_->Stop();
  ASSERT_EQ(runtime_->Calls().size(), 1u);
  EXPECT_EQ(LastMessage(), "last");
}

TEST_F(WecomInboundTest, WithoutARoleTheChatKeepsThePlaceholder) {
  Connected("");
  // Run() is not used here because it waits for a finished turn, and this stream stays unfinished.
  const std::string req_id = platform_.PushMessage(TextMessage("m-1", "hi"));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !StreamFrames(req_id).empty(); }));
  // After the stop no further frame can be added, so a count of one means the placeholder was
  // never followed by an answer.
  manager_->Stop();
  auto frames = StreamFrames(req_id);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["body"]["stream"]["finish"], false);
  EXPECT_TRUE(runtime_->Calls().empty());
}

// Voice is read as the text the platform sends along. An image without an address gets the same
// download-failed text as a real failure, and messages that leave nothing to read get a fixed
// sentence, so the agent is never called with an empty message.
TEST_F(WecomInboundTest, TheTextTheAgentReadsForEachKindOfMessage) {
  struct Case {
    std::string name;
    Json body;  // merged over a text message
    std::string message;
  };
  const std::vector<Case> cases = {
      {"voice as its text", {{"msgtype", "voice"}, {"voice", {{"content", " 语音内容 "}}}}, "语音内容"},
      {"image without an address", {{"msgtype", "image"}, {"image", {{"url", ""}}}}, "[图片] 下载失败，请用户重新发送"},
      {"type without a label", {{"msgtype", "location"}}, "收到一条消息"},
      {"empty text", {{"text", {{"content", "  "}}}}, "收到一条消息"},
      {"mixed with nothing in it", {{"msgtype", "mixed"}, {"mixed", {{"msg_item", Json::array()}}}}, "收到一条图文消息"},
  };
  Connected();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbered ids keep the cases from being taken for repeats of each other.
    Run(TextMessage("m-" + std::to_string(++n), "", c.body));
    EXPECT_EQ(LastMessage(), c.message);
  }
  // The empty image address failed without a request being sent, and a voice message's audio is
  // not fetched.
  EXPECT_EQ(platform_.MediaRequests(), 0);
}

// Media turn into a label in brackets, followed by a space and the address if there is one. Items
// of a mixed message are joined by line breaks. An empty text and the file item leave no line,
// while an image without an address still leaves its bare label.
TEST(WecomMessageText, MediaAsLabelAndAddress) {
  struct Case {
    Json payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"msgtype", "text"}, {"text", {{"content", " hi "}}}}, "hi"},
      {{{"msgtype", "image"}, {"image", {{"url", "https://x/1"}}}}, "[图片] https://x/1"},
      {{{"msgtype", "file"}, {"file", {{"url", ""}}}}, "[文件]"},
      {{{"msgtype", "video"}, {"video", {{"url", "u"}}}}, "[视频] u"},
      {{{"msgtype", "mixed"},
        {"mixed",
         {{"msg_item",
           Json::array({{{"msgtype", "text"}, {"text", {{"content", " a "}}}},
                        {{"msgtype", "image"}, {"image", {{"url", "u1"}}}},
                        {{"msgtype", "text"}, {"text", {{"content", ""}}}},
                        {{"msgtype", "file"}},
                        {{"msgtype", "image"}, {"image", {{"url", ""}}}}})}}}},
       "a\n[图片] u1\n[图片]"},
      {{{"msgtype", "event"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wecom::MessageText(c.payload), c.text) << json::Dump(c.payload);

  // Plain text has no label, which gives an empty string and not an error.
  for (auto [type, label] : std::vector<std::pair<std::string, std::string>>{
           {"image", "图片"}, {"voice", "语音"}, {"file", "文件"}, {"video", "视频"}, {"mixed", "图文"}, {"text", ""}})
    EXPECT_EQ(wecom::MessageTypeLabel(type), label);

  // A file counts by its type alone, even without an address. In a mixed message an image whose
  // address is empty does not count.
  EXPECT_TRUE(wecom::HasDownloadableMedia({{"msgtype", "file"}}));
  EXPECT_FALSE(wecom::HasDownloadableMedia({{"msgtype", "voice"}}));
  EXPECT_FALSE(wecom::HasDownloadableMedia(
      {{"msgtype", "mixed"}, {"mixed", {{"msg_item", Json::array({{{"msgtype", "image"}, {"image", {{"url", ""}}}}})}}}}));
}

TEST_F(WecomInboundTest, AMixedMessageSavesItsImagesInItemOrder) {
  Connected();
  const std::string key = fakes::WecomPlatform::NewAesKey();
  // The first image is served with a key and the item carries the same key for deciphering. The
  // second has no key, type or file name, so its name must come from the address and its extension
  // from the bytes.
  platform_.SetMedia("/media/a", {kPng, "image/png", R"(attachment; filename="a.png")", key});
  platform_.SetMedia("/media/b", {kPng, "", "", ""});
  Json items = Json::array({{{"msgtype", "image"}, {"image", {{"url", platform_.MediaURL("/media/a")}, {"aeskey", key}}}},
                            {{"msgtype", "text"}, {"text", {{"content", "look"}}}},
                            {{"msgtype", "image"}, {"image", {{"url", platform_.MediaURL("/media/b")}}}}});
  Run(TextMessage("m-5", "", {{"msgtype", "mixed"}, {"mixed", {{"msg_item", items}}}}));
  // Numbers count the images and not the items: the text between them takes none, so the third
  // item is 02. Each image gives two lines, its label with the saved name and the @ path inside
  // the workspace.
  EXPECT_EQ(LastMessage(),
            "[图片] m-5-01-a.png\n@wecom/m-5-01-a.png\nlook\n[图片] m-5-02-b.png\n@wecom/m-5-02-b.png");
  const std::string root = Root(SessionOf(runtime_->Calls().back().session_id));
  for (auto name : {"m-5-01-a.png", "m-5-02-b.png"}) {
    auto bytes = files::ReadFile(root + "/wecom/" + name);
    ASSERT_TRUE(bytes) << name;
    // Equal bytes for both show that the enciphered image was deciphered and the plain one left as
    // it was.
    EXPECT_EQ(*bytes, kPng) << name;
  }
}

TEST(WecomDecrypt, PaddingKeyAndLength) {
  const std::string key = fakes::WecomPlatform::NewAesKey();
  const std::string raw_key = *crypto::DecodeBase64Std(key);
  // Blocks deciphering to 48 bytes whose last n bytes are set as the case says.
  auto cipher = [&](const std::string& plain) {
    // The first 16 bytes of the key serve as the initialisation vector. The plain text passed in
    // is 48 bytes, three whole AES blocks, so the padding is exactly what the case wrote.
    return *crypto::AesCbc(crypto::Cipher::kEncrypt, raw_key, raw_key.substr(0, 16), plain);
  };
  // For example, padded(32, 32) is 16 letters and 32 bytes of value 32, from which 16 letters
  // should remain. Count and value are separate so that a case can make the value wrong.
  auto padded = [&](int n, int value) { return cipher(std::string(48 - n, 'x') + std::string(n, static_cast<char>(value))); };
  struct Case {
    std::string name;
    std::string data;
    std::string key;
    std::string result;  // the plain text, or the error
  };
  // Padding runs from 1 to 32, beyond the 16 bytes of one AES block, so 32 passes while 0 and 33
  // fail. In the case of differing bytes the last one claims four, but the first of those four is
  // 1. A cipher text of 40 bytes is no multiple of 16 and an empty one is refused too. A key may
  // lack its closing '=' but must not decode to 16 bytes.
  const std::vector<Case> cases = {
      {"pad 32", padded(32, 32), key, std::string(16, 'x')},
      {"pad 1", padded(1, 1), key, std::string(47, 'x')},
      {"pad 33", padded(33, 33), key, "企业微信媒体填充无效"},
      {"pad 0", padded(1, 0), key, "企业微信媒体填充无效"},
      {"pad bytes differ", cipher(std::string(44, 'x') + "\x01\x04\x04\x04"), key, "企业微信媒体填充校验失败"},
      {"key of 16 bytes", padded(1, 1), crypto::Base64Std(std::string(16, 'k')), "企业微信媒体 AES 密钥无效"},
      {"key not Base64", padded(1, 1), "not base64!", "企业微信媒体 AES 密钥无效"},
      {"key without its padding", padded(1, 1), key.substr(0, key.find('=')), std::string(47, 'x')},
      {"cut cipher text", padded(1, 1).substr(0, 40), key, "企业微信媒体密文长度无效"},
      {"empty", "", key, "企业微信媒体密文长度无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = wecom::DecryptMedia(c.data, c.key);
    // Text and error share one column; the error sentences cannot be mistaken for the runs of 'x'.
    EXPECT_EQ(plain ? *plain : plain.error().message, c.result);
  }
  // The platform's own form: PKCS#7 to 32 bytes.
  EXPECT_EQ(wecom::DecryptMedia(fakes::WecomPlatform::Encipher(kPng, key), key).value_or(""), kPng);
}

// The part after the last slash or backslash is kept, each unsuitable character becomes one
// underscore, and outer blanks and dots go. If nothing is left the name is "media". Names are
// limited to 160 bytes without splitting a character: after 158 letters a three-byte one would end
// at 161 and is dropped, after 157 it ends at exactly 160 and stays.
TEST(WecomFilenames, SafeNamesAndDispositions) {
  struct Name {
    std::string in, out;
  };
  const std::vector<Name> names = {
      {"report.pdf", "report.pdf"},
      {"../../evil", "evil"},
      {"a\\b\\c.txt", "c.txt"},
      {"  x<y>:z\"|?*.png ", "x_y__z____.png"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {"...hidden...", "hidden"},
      {" . ", "media"},
      {"", "media"},
      {"dir/", "media"},
      {std::string(158, 'a') + "中文", std::string(158, 'a')},
      {std::string(157, 'a') + "中文", std::string(157, 'a') + "中"},
  };
  for (const auto& n : names) EXPECT_EQ(wecom::SafeMediaFilename(n.in), n.out) << n.in;

  // The filename* form wins over filename, its charset is matched in any case and its percent
  // codes are decoded: %E6%8A%A5 becomes one character. Backslash escapes inside quotes are
  // resolved. A missing type or an unclosed quote gives no name at all, not a partial one.
  const std::vector<Name> dispositions = {
      {R"(attachment; filename="report.pdf")", "report.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {R"(attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf)", "报告.pdf"},
      {R"(attachment; filename="fallback.pdf"; filename*=utf-8'zh'%E6%8A%A5.pdf)", "报.pdf"},
      {R"(inline; filename="a \"q\".txt")", R"(a "q".txt)"},
      {"attachment", ""},
      {"; filename=x", ""},
      {R"(attachment; filename="open)", ""},
      {"", ""},
  };
  for (const auto& d : dispositions) EXPECT_EQ(wecom::DispositionFilename(d.in), d.out) << d.in;
}

TEST_F(WecomInboundTest, DownloadsKeepTheirSizeLimitAndName) {
  struct Case {
    std::string name;
    std::string path;
    fakes::WecomPlatform::Media media;
    std::string filename, content_type, error;
  };
  // Exactly at the limit is accepted and one more byte is refused, which pins the comparison down.
  const std::string big(wecom::kMaxFileBytes, 'a');
  const std::vector<Case> cases = {
      {"exactly 50 MiB", "/media/big", {big, "application/zip", "", ""}, "big", "application/zip", ""},
      {"one byte more", "/media/bigger", {big + "a", "", "", ""}, "", "", "企业微信媒体文件超过 50MB"},
      {"no name, no path", "/", {kPng, "", "", ""}, "wecom-media", "image/png", ""},
      {"type with parameters", "/media/p.jpg", {kPng, " image/jpeg ; q=1", "", ""}, "p.jpg", "image/jpeg", ""},
      {"RFC 2231 name", "/media/x", {kPng, "", "attachment; filename*=UTF-8''%E5%9B%BE.png", ""}, "图.png", "image/png", ""},
      {"not found", "/media/none", {"", "", "", "", 404}, "", "", "企业微信媒体下载失败: HTTP 404"},
      {"redirect on the same host", "/media/moved", {"", "", "", "", 302, "/media/p.jpg"}, "p.jpg", "image/jpeg", ""},
      {"redirect to another host", "/media/away", {"", "", "", "", 302, "http://127.0.0.2:9/x"}, "", "",
       "企业微信媒体下载失败: HTTP 302"},
  };
  // All addresses are registered before any download, since a redirect case leads to the path of
  // another case.
  for (const auto& c : cases) platform_.SetMedia(c.path, c.media);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty key asks for the bytes as they are. Without a name in the headers the last part of
    // the address is used, and after a redirect that is the target's: "moved" comes back as p.jpg.
    // A blank type is told from the bytes, and a redirect to another host is not followed but
    // reported as its status.
    auto got = wecom::DownloadMedia(Context::Background(), 45s, platform_.MediaURL(c.path), "");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->filename, c.filename);
    EXPECT_EQ(got->content_type, c.content_type);
    // A redirect case has no bytes of its own, so its size is that of the image it leads to.
    EXPECT_EQ(got->bytes.size(), c.media.bytes.empty() ? kPng.size() : c.media.bytes.size());
  }
}

// The saved name is the message id, a two-digit number and the cleaned file name. An extension is
// added when the name has none, by the bytes if they are recognised and otherwise by the type
// sent. An extension already there stays, even .txt on image bytes.
TEST_F(WecomInboundTest, SavedMediaAreNamedByTheirBytesAndWrittenPrivately) {
  auto client = Connected();
  auto session = DirectSession();
  const std::string key = fakes::WecomPlatform::NewAesKey();
  struct Case {
    std::string name;
    fakes::WecomPlatform::Media media;
    std::string file;
  };
  const std::vector<Case> cases = {
      // A page's type on image bytes: the bytes decide.
      {"image sent as a page", {kPng, "text/html", R"(attachment; filename="../../evil")", key}, "m-1-01-evil.png"},
      // Text bytes say little: the sender's type names the file.
      {"plain bytes", {"hello", "application/pdf", "", ""}, "m-1-01-wecom-media.pdf"},
      {"a name with its extension", {kPng, "text/html", R"(attachment; filename="keep.txt")", ""}, "m-1-01-keep.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving at "/" gives the address no last part to use as a name, so a case without a
    // disposition falls back to wecom-media.
    platform_.SetMedia("/", c.media);
    // The index passed in starts at 0 and the file name counts from 1, hence 01.
    auto part = wecom::SaveInboundMedia(Context::Background(), *client, "m-1", "图片", 0, session, platform_.MediaURL("/"),
                                        c.media.aes_key);
    ASSERT_TRUE(part) << part.error().message;
    const std::string& file = c.file;
    EXPECT_EQ(*part, "[图片] " + file + "\n@wecom/" + file);
    const std::string path = Root(session) + "/wecom/" + file;
    // The file holds the deciphered bytes, also in the case that was served with a key.
    EXPECT_EQ(files::ReadFile(path).value_or(""), c.media.bytes);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Read and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A file of the same name is replaced, and left private even when it was executable.
  const std::string again = Root(session) + "/wecom/m-1-01-evil.png";
  // Opening an existing file for writing keeps its old mode, so the wide mode set here would
  // survive a save that merely overwrote the contents. The name "evil" with image bytes leads to
  // the same path as the first case.
  ASSERT_EQ(::chmod(again.c_str(), 0755), 0);
  platform_.SetMedia("/", {kPng, "", R"(attachment; filename="evil")", ""});
  ASSERT_TRUE(wecom::SaveInboundMedia(Context::Background(), *client, "m-1", "图片", 0, session, platform_.MediaURL("/"), ""));
  struct stat st{};
  ASSERT_EQ(::stat(again.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WecomInboundTest, AWecomFolderLeadingOutOfTheWorkspaceIsRefused) {
  auto client = Connected();
  auto session = DirectSession();
  TempDir outside;
  const std::string root = Root(session);
  // The workspace folder has to exist before the link can be made in it. The link itself is an
  // ordinary entry of the workspace, so a check on the path's text alone would not notice that it
  // leads elsewhere.
  fs::create_directories(root);
  fs::create_directory_symlink(outside.path(), root + "/wecom");
  platform_.SetMedia("/media/a", {kPng, "image/png", "", ""});
  auto part = wecom::SaveInboundMedia(Context::Background(), *client, "m-1", "图片", 0, session,
                                      platform_.MediaURL("/media/a"), "");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "工作区路径越界");
  // The refusal has to come before anything is written; an error after the write would leave a
  // file here.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // Through a callback the agent reads the download-failed text in its place.
  Run(TextMessage("m-2", "", {{"msgtype", "image"}, {"image", {{"url", platform_.MediaURL("/media/a")}}}}));
  // The message comes from zhangsan's direct chat, so it meets the same workspace with the link
  // still in place. The turn goes on with the failure text instead of being given up.
  EXPECT_EQ(LastMessage(), "[图片] 下载失败，请用户重新发送");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace orv::test
