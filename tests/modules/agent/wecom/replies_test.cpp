// What the bot writes into chats: the streamed reply of a turn, markdown messages, uploads and
// the "wecom" outbound senders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/model/session.h"
#include "platform/core/strings.h"
#include "wecom_fixture.h"

namespace orv::test {
namespace {

// The file at an absolute path, as a sender takes it: its folder and its name.
confined::PlacedFile Placed(const std::string& path) {
  // The path must contain a slash: "/a/b.txt" gives "/a" and "b.txt". Without one, rfind returns
  // npos, npos + 1 wraps to 0, and folder and name would both be the whole string.
  const size_t slash = path.rfind('/');
  return ::orv::test::PlacedIn(path.substr(0, slash), path.substr(slash + 1));
}

namespace wecom = agent::wecom;

// A text of n bytes mixing one-, two-, three- and four-byte characters and blanks.
std::string Mixed(size_t n) {
  // 7 mod 6 is 1, so the pieces come in their listed order, 12 bytes a round. The excess is then
  // cut, and a split last character is removed whole, so the result can be up to three bytes
  // short: Mixed(50000) has 49998 bytes.
  const std::vector<std::string> pieces = {"a", "é", "中", "😀", " ", "\n"};
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += pieces[(i * 7) % pieces.size()];
  while (out.size() > n) out.pop_back();
  while (!str::IsValidUTF8(out)) out.pop_back();
  // The first piece is the one-byte "a", so replacing byte 0 never damages a character. n must be
  // at least 1, as substr(1) throws on an empty string.
  return "x" + out.substr(1);
}

// Splitting drops blanks after a cut, so joined pieces equal the source only once blanks are
// removed from both. Going byte by byte is fine in UTF-8, where space and newline bytes never
// occur inside a longer character.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

TEST(WecomText, CutsAndPiecesKeepCharactersWhole) {
  EXPECT_EQ(wecom::TruncateUTF8("abc", 3), "abc");
  // "中" takes three bytes, so "ab中" needs five; at a limit of four the whole character goes, not
  // just its last byte.
  EXPECT_EQ(wecom::TruncateUTF8("ab中", 4), "ab");
  EXPECT_EQ(wecom::TruncateUTF8("ab中", 5), "ab中");
  EXPECT_EQ(wecom::TruncateUTF8("😀😀", 7), "😀");
  EXPECT_TRUE(wecom::SplitUTF8("   ", 10).empty());
  EXPECT_TRUE(wecom::SplitUTF8("abc", 0).empty());
  // The outer blanks go first, leaving "ab  cd". The cut after three bytes gives "ab ", which
  // keeps its trailing blank, and the blank now leading the rest is dropped, leaving "cd".
  EXPECT_EQ(wecom::SplitUTF8(" ab  cd ", 3), (std::vector<std::string>{"ab ", "cd"}));

  const std::string text = Mixed(50000);
  // 49998 bytes at 20480 a piece: two pieces near the limit take about 40960, and the remaining
  // 9000 or so make the third.
  auto pieces = wecom::SplitUTF8(text, 20480);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 20480u);
    EXPECT_TRUE(str::IsValidUTF8(p));
    EXPECT_EQ(p.front(), str::TrimView(p).front()) << "blanks after a cut are dropped";
    joined += p;
  }
  EXPECT_EQ(WithoutBlanks(joined), WithoutBlanks(text));
}

// A known kind decides alone, after trimming and lowercasing, with "audio" mapped to "voice". An
// unknown or empty kind leaves it to the extension, whose case is ignored too. The dot in
// "/dir.v2/noext" belongs to the folder and gives no extension. Whatever is left is "file".
TEST(WecomText, MediaTypeByKindThenExtension) {
  struct Case {
    std::string kind, path, type;
  };
  for (const auto& c : std::vector<Case>{{"image", "a.txt", "image"},
                                         {" VIDEO ", "a", "video"},
                                         {"Audio", "a.png", "voice"},
                                         {"voice", "", "voice"},
                                         {"other", "/x/PIC.PNG", "image"},
                                         {"", "clip.mp4", "video"},
                                         {"", "song.mp3", "voice"},
                                         {"", "doc.pdf", "file"},
                                         {"", "/dir.v2/noext", "file"},
                                         {"", "", "file"}})
    EXPECT_EQ(wecom::DetectMediaType(c.kind, c.path), c.type) << c.kind << " " << c.path;
}

class WecomRepliesTest : public WecomTest {
 protected:
  // The request id keeps answers apart: tests give each sink its own and pick out its frames with
  // StreamFrames(req_id).
  std::shared_ptr<wecom::WeComSink> Sink(const std::shared_ptr<wecom::Client>& client, const std::string& req_id = "cb_1") {
    return std::make_shared<wecom::WeComSink>(client, req_id, "chat-1", "orvane-stream");
  }
  // Returns the texts in the order the fake received them, refused frames included. It knows two
  // layouts, the stream reply and the markdown message, so it must not be used for aibot_send_msg
  // once a media message was sent, as that has no markdown part.
  std::vector<std::string> Contents(const std::string& cmd) {
    std::vector<std::string> out;
    for (auto& f : platform_.FramesOf(cmd)) {
      const Json& body = f["body"];
      out.push_back(cmd == "aibot_respond_msg" ? body["stream"]["content"].get<std::string>()
                                               : body["markdown"]["content"].get<std::string>());
    }
    return out;
  }
  std::string File(const std::string& name, size_t size) {
    const std::string path = data_.Join(name);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    return path;
  }
};

TEST_F(WecomRepliesTest, TheFinalAnswerIsOneFrameAndTheRestMarkdown) {
  auto client = Connected();
  {
    auto sink = Sink(client, "cb_empty");
    // A blank answer still has to end the stream, so a stock closing text is sent with finish set.
    ASSERT_TRUE(sink->SendText(Context::Background(), "  "));
    auto frames = StreamFrames("cb_empty");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["body"], json::SortedKeys(Json{{"msgtype", "stream"},
                                                        {"stream", {{"id", "orvane-stream"}, {"finish", true},
                                                                    {"content", "已结束本轮回复"}}}}));
  }
  const std::string text = Mixed(50000);
  ASSERT_TRUE(Sink(client, "cb_long")->SendText(Context::Background(), text));
  auto frames = StreamFrames("cb_long");
  ASSERT_EQ(frames.size(), 1u);
  const std::string first = frames[0]["body"]["stream"]["content"];
  EXPECT_LE(first.size(), 20480u);
  auto markdown = platform_.FramesOf("aibot_send_msg");
  // 49998 bytes make three pieces: one in the finishing stream frame and two as markdown. The
  // count also shows that the blank answer above sent no markdown.
  ASSERT_EQ(markdown.size(), 2u);
  // Joined in sending order, stream frame first, so a lost, repeated or swapped piece would show
  // in the comparison.
  std::string joined = first;
  for (auto& m : markdown) {
    EXPECT_EQ(m["body"]["chatid"], "chat-1");
    EXPECT_EQ(m["body"]["msgtype"], "markdown");
    joined += m["body"]["markdown"]["content"].get<std::string>();
  }
  EXPECT_EQ(WithoutBlanks(joined), WithoutBlanks(text));
}

// Once the final stream frame is refused, the answer falls back to markdown from its start: 30000
// bytes make two pieces, and both are sent, the first for the second time.
TEST_F(WecomRepliesTest, ARefusedFinalFrameSendsEveryPieceAsMarkdown) {
  auto client = Connected();
  platform_.FailNext("aibot_respond_msg", 1);
  auto sink = Sink(client);
  ASSERT_TRUE(sink->SendText(Context::Background(), Mixed(30000)));
  auto markdown = Contents("aibot_send_msg");
  ASSERT_EQ(markdown.size(), 2u);
  EXPECT_EQ(markdown[0], Contents("aibot_respond_msg")[0]) << "the first piece again";
  // A failing markdown message is the answer's error.
  platform_.FailNext("aibot_respond_msg", 1);
  // With the fallback refused as well, no way to deliver is left, and SendText returns the
  // markdown call's error, not that of the stream frame.
  platform_.FailNext("aibot_send_msg", 1, 93006, "invalid chatid");
  auto failed = Sink(client, "cb_2")->SendText(Context::Background(), "short");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "企业微信接口调用失败: invalid chatid (93006)");
}

TEST_F(WecomRepliesTest, ProgressNotesSkipARepeatedToolAndStopAtTheFinalAnswer) {
  auto client = Connected();
  auto note = [](const std::string& name) { return "正在处理\n\n当前正在调用：`" + name + "`"; };
  auto sink = Sink(client);
  ASSERT_TRUE(sink->Start());
  // Traced through: A gives a note, its tool_use_done repeats A and is skipped, and the delta
  // gives none. B is read from "name" and gives a note. A is noted again because B came between.
  // The last event has no name and gets the generic word. That is four notes, plus the one from
  // Start.
  for (const Json& e : {Json{{"type", "tool_call_started"}, {"tool_name", "A"}},
                        Json{{"type", "tool_use_done"}, {"tool_name", "A"}},
                        Json{{"type", "message_delta"}, {"delta", "x"}},
                        Json{{"type", "tool_call_started"}, {"name", "B"}},
                        Json{{"type", "tool_call_started"}, {"tool_name", "A"}},
                        Json{{"type", "tool_use_done"}}})
    sink->OnEvent(e);
  // The notes have to arrive before the answer goes out, since none is sent once the stream is
  // finished.
  ASSERT_TRUE(platform_.WaitUntil([&] { return StreamFrames("cb_1").size() == 5; }));
  auto contents = Contents("aibot_respond_msg");
  EXPECT_EQ(contents[0], "正在处理...");
  // Each note is sent by its own task, so their order is not fixed; a multiset compares them
  // regardless of order while still counting A twice.
  std::multiset<std::string> notes(contents.begin() + 1, contents.end());
  EXPECT_EQ(notes, (std::multiset<std::string>{note("A"), note("A"), note("B"), note("工具")}));

  ASSERT_TRUE(sink->SendText(Context::Background(), "done"));
  sink->OnEvent(Json{{"type", "tool_call_started"}, {"tool_name", "C"}});
  EXPECT_TRUE(sink->EnsureFinished("已结束本轮回复"));
  // Stopping waits for those tasks, so a stray note for C would already be recorded when the
  // frames are counted.
  manager_->Stop();  // every note's task is over
  contents = Contents("aibot_respond_msg");
  // One from Start, four notes and the answer. EnsureFinished reported success without sending,
  // because the stream was already finished.
  ASSERT_EQ(contents.size(), 6u) << "no note after the answer, no second answer";
  EXPECT_EQ(contents.back(), "done");
}

TEST_F(WecomRepliesTest, UploadsGoInChunksOfHalfAMebibyte) {
  auto client = Connected();
  struct Case {
    size_t size;
    size_t chunks;
  };
  // Sizes around the limit: 524288 bytes fill one chunk exactly, one byte more needs a second, and
  // an empty file still sends one empty chunk instead of none.
  for (auto [size, chunks] : {Case{524288, 1}, Case{524289, 2}, Case{0, 1}}) {
    SCOPED_TRACE(size);
    // Frames from earlier sizes stay in the record, so this run's chunks start at this index.
    const size_t before = platform_.FramesOf("aibot_upload_media_chunk").size();
    const std::string path = File("doc-" + std::to_string(size) + ".bin", size);
    auto sent = wecom::SendMedia(Context::Background(), *client, "chat-1", Placed(path), "file", "");
    ASSERT_TRUE(sent) << sent.error().message;
    auto init = platform_.FramesOf("aibot_upload_media_init").back()["body"];
    EXPECT_EQ(init["type"], "file");
    EXPECT_EQ(init["filename"], "doc-" + std::to_string(size) + ".bin");
    EXPECT_EQ(init["total_size"], size);
    EXPECT_EQ(init["total_chunks"], chunks);
    // The checksum covers the whole file, not a single chunk.
    EXPECT_EQ(init["md5"], crypto::Md5Hex(std::string(size, 'z')));
    auto all = platform_.FramesOf("aibot_upload_media_chunk");
    ASSERT_EQ(all.size() - before, chunks);
    std::string data;
    for (size_t j = 0; j < chunks; ++j) {
      const Json& body = all[before + j]["body"];
      EXPECT_EQ(body["chunk_index"], j);
      EXPECT_EQ(body["upload_id"], init.contains("upload_id") ? init["upload_id"] : body["upload_id"]);
      // Every chunk is encoded on its own and must decode on its own. Undecodable data becomes
      // "?", which the comparison with a run of 'z' then rejects.
      data += crypto::DecodeBase64Std(body["base64_data"].get<std::string>()).value_or("?");
    }
    EXPECT_EQ(data, std::string(size, 'z'));
    auto message = platform_.FramesOf("aibot_send_msg").back()["body"];
    EXPECT_EQ(message["msgtype"], "file");
    EXPECT_TRUE(message["file"]["media_id"].get<std::string>().starts_with("media-"));
    EXPECT_EQ((*sent)["success"], true);
  }
}

TEST_F(WecomRepliesTest, AChunkIsTriedThreeTimesWithItsWaits) {
  auto client = Connected();
  const std::string path = File("pic.png", 10);
  // Two failures leave the third and last try to succeed, so the upload as a whole does too.
  platform_.FailNext("aibot_upload_media_chunk", 2);
  auto sent = wecom::SendMedia(Context::Background(), *client, "chat-1", Placed(path), "", "a caption");
  ASSERT_TRUE(sent) << sent.error().message;
  auto chunks = platform_.FramesOf("aibot_upload_media_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_NE(chunks[0]["headers"]["req_id"], chunks[1]["headers"]["req_id"]) << "each try a request of its own";
  auto sends = platform_.FramesOf("aibot_send_msg");
  // The caption is a markdown message of its own, sent after the media. With an empty kind, the
  // type "image" came from the .png extension.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["body"]["msgtype"], "image");
  EXPECT_EQ(sends[1]["body"]["markdown"]["content"], "a caption");

  // Three failures use up all tries. The error names the chunk counting from 1, though chunk_index
  // on the wire starts at 0, and wraps the message of the failed call.
  platform_.FailNext("aibot_upload_media_chunk", 3, 40001, "chunk refused");
  auto failed = wecom::SendMedia(Context::Background(), *client, "chat-1", Placed(path), "file", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "企业微信文件第 1 个分片上传失败: 企业微信接口调用失败: chunk refused (40001)");
  std::vector<std::chrono::milliseconds> waits;
  for (auto& [what, wait] : Waits())
    if (what == "chunk") waits.push_back(wait);
  // Two waits for each upload: 5ms after the first failure and 10ms after the second. The second
  // upload's third failure adds none, as no further try follows.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 5ms, 10ms}));
}

TEST_F(WecomRepliesTest, SendsRefuseWhatCannotGo) {
  auto client = Connected();
  const std::string big = data_.Join("big.bin");
  {
    std::ofstream(big, std::ios::binary).close();
    // Resizing gives the file its length, one byte over the limit, without writing 50 MiB of
    // content; it needs the file to exist, hence the empty one created first.
    std::filesystem::resize_file(big, wecom::kMaxFileBytes + 1);
  }
  struct Case {
    std::string name;
    std::function<Result<Json>()> send;
    std::string error;
  };
  // The case without a chat uses the oversized file as well, yet gets the chat error, so the chat
  // is checked before the size. A chat id of one blank counts as missing.
  const std::vector<Case> cases = {
      {"file over 50 MiB", [&] { return wecom::SendMedia(Context::Background(), *client, "chat-1", Placed(big), "file", ""); },
       "企业微信单文件发送上限为 50MB"},
      {"media without a chat", [&] { return wecom::SendMedia(Context::Background(), *client, " ", Placed(big), "file", ""); },
       "企业微信接收会话不存在"},
      {"text without a chat", [&] { return wecom::SendMarkdown(Context::Background(), *client, "", "hi"); },
       "企业微信接收会话不存在"},
      {"channel not connected",
       [&] {
         auto other = AddChannel(Credentials());
         return manager_->SendText(Context::Background(), other, "chat-1", "hi");
       },
       "企业微信渠道未连接，请先检查渠道配置并重新连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = c.send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, c.error);
  }
  // Each refusal came before the upload began, so the service saw no init request.
  EXPECT_TRUE(platform_.FramesOf("aibot_upload_media_init").empty());

  // A long text is cut, not split, outside a reply.
  ASSERT_TRUE(manager_->SendText(Context::Background(), channel_, "chat-1", std::string(20479, 'a') + "中文"));
  // 20479 letters and the three bytes of "中" make 20482, over the limit of 20480, so the cut falls
  // back to before that character and everything after it is lost.
  EXPECT_EQ(Contents("aibot_send_msg").back(), std::string(20479, 'a'));
}

TEST_F(WecomRepliesTest, TheSessionFileSenderUsesOnlyTheOwnersWecomChannel) {
  Connected();
  auto& senders = mc_.Service<agent::channeloutbound::Senders>();
  auto send_file = senders.FileSender("wecom");
  ASSERT_TRUE(send_file);
  const std::string path = File("note.txt", 5);
  struct Case {
    std::string name;
    int64_t owner;
    Json config;
    std::string error;  // "" when sent
  };
  // The session's config must name a channel, and the session's user must own it. Another user's
  // channel gets the same answer as none at all, so the error does not reveal that it exists. The
  // last case gives the id as a string, which is accepted, and its receive_id becomes the chat.
  const std::vector<Case> cases = {
      {"no channel id", 1, {{"source", "wecom"}, {"wecom_chat_id", "chat-1"}}, "当前会话没有可用的企业微信渠道"},
      {"another user's channel", 2, {{"source", "wecom"}, {"channel_id", channel_.id}, {"peer_id", "chat-1"}},
       "当前会话没有可用的企业微信渠道"},
      {"bound", 1, {{"source", "wecom"}, {"channel_id", std::to_string(channel_.id)}, {"receive_id", "user-7"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::channeloutbound::Request request;
    request.session.user_id = c.owner;
    request.session.config_json = json::Dump(c.config);
    request.full_path = c.error.empty() ? path : "/does/not/exist";  // refused before any read
    request.file = Placed(request.full_path);
    request.kind = "file";
    auto sent = send_file(Context::Background(), request);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(platform_.FramesOf("aibot_send_msg").back()["body"]["chatid"], "user-7");
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message, c.error);
    }
  }

  auto send_text = senders.TextSender("wecom");
  agent::channeloutbound::TextRequest text;
  // The text sender gets its channel and target directly, so no session config is read and there
  // is no owner to compare.
  text.channel = channel_;
  text.target_id = "group-1";
  text.content = "hello";
  auto sent = send_text(Context::Background(), text);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(platform_.FramesOf("aibot_send_msg").back()["body"],
            json::SortedKeys(Json{{"chatid", "group-1"}, {"msgtype", "markdown"}, {"markdown", {{"content", "hello"}}}}));
}

}  // namespace
}  // namespace orv::test
