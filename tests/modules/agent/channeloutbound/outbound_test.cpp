// The outbound sender registry: which sender a request reaches, the checks in their order, and
// what the sender receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/runtime/zede/tools/tools_fixture.h"
#include "platform/json/json.h"
#include "support/swap_loop.h"

namespace orv::test {
namespace {

namespace out = agent::channeloutbound;

// Sends requests through the outbound entry points against senders that record what reached them
// instead of delivering it. SetUp registers those recorders, Run turns one table row into a file,
// text or media request, and Sent stores each delivery in calls_, which the tests then read. The
// tests about swapped folders register senders of their own, because they must read the file
// through the request while the folders change beneath it. The last test goes in one layer higher,
// through the chat tools.
enum class Call { kFile, kText, kMedia };

// The defaults describe a request that passes, so a row names only the fields that make it differ.
// An empty want_error selects the success checks.
struct Case {
  const char* name;
  Call call;
  std::string config = R"({"source":"qq"})";  // the session's config
  std::string channel_type = "qq";
  int64_t channel_user = 7;  // the session's owner is 7
  std::string target = "peer-1";
  std::string content = "hello";
  std::string path = "a.txt";
  std::string want_error;      // "" when the sender runs
  std::string want_full_path;  // relative to the workspace, when the sender runs
};

class OutboundTest : public BuiltinToolsTest {
 protected:
  // A fatal assertion in the base SetUp only leaves that function, so the failure is looked up
  // here before the workspace is used.
  void SetUp() override {
    BuiltinToolsTest::SetUp();
    if (HasFatalFailure()) return;
    Put("a.txt", "a");
    Put("docs/b.txt", "b");
    auto& senders = mc_.Service<out::Senders>();
    // The three names carry different blanks while the requests ask for "qq", so a sender is found
    // only if registration trims its name.
    senders.Register(" qq ", [this](const ContextPtr&, const out::Request& r) { return Sent("file", r.full_path, ""); });
    senders.RegisterText(" qq", [this](const ContextPtr&, const out::TextRequest& r) { return Sent("text", "", r.content); });
    senders.RegisterMedia("qq ", [this](const ContextPtr&, const out::MediaRequest& r) { return Sent("media", r.full_path, r.caption); });
    // Neither of these registers anything.
    senders.Register("  ", [this](const ContextPtr&, const out::Request& r) { return Sent("blank", r.full_path, ""); });
    // The request for "feishu" must answer that there is no sender; keeping the empty function
    // would make the lookup succeed and the call fail.
    senders.Register("feishu", nullptr);
  }

  // The returned JSON is the sender's answer; the chat tool test finds it again at the end of the
  // tool's text.
  Result<Json> Sent(std::string kind, std::string full_path, std::string text) {
    calls_.push_back({std::move(kind), std::move(full_path), std::move(text)});
    return Json{{"ok", true}};
  }

  Result<Json> Run(const Case& c) {
    // A copy, so that one row's config does not carry over into the next.
    agent::model::Session session = session_;
    session.config_json = c.config;
    agent::model::Channel channel;
    channel.channel_type = c.channel_type;
    channel.user_id = c.channel_user;
    const auto ctx = Context::Background();
    // A file request has no channel: its sender type comes from "source" in the session's config,
    // whereas text and media take it from the channel.
    switch (c.call) {
      case Call::kFile:
        return out::Send(mc_, ctx, {.session = session, .path = c.path, .kind = "file"});
      case Call::kText:
        return out::SendText(mc_, ctx, {.channel = channel, .target_id = c.target, .content = c.content});
      case Call::kMedia:
        return out::SendMedia(mc_, ctx, {.session = session, .channel = channel, .target_id = c.target,
                                         .path = c.path, .kind = "image", .caption = " cap "});
    }
    return Fail("unreachable");
  }

  struct Recorded {
    std::string kind, full_path, text;
  };
  std::vector<Recorded> calls_;
};

TEST_F(OutboundTest, ChecksRunInOrderAndTheSenderGetsTheResolvedFile) {
  const std::string outside = std::string(agent::workspace::kOutsideWorkspace);
  const std::string unauthorised = std::string(agent::workspace::kNotAuthorized);
  // Rows that break two rules pin the order of the checks. A blank target with empty content must
  // report the target, and a "wecom" media request with an empty target must report the missing
  // sender, so the sender is looked up before the target is judged.
  const std::vector<Case> cases = {
      {.name = "text finds the sender registered with blanks", .call = Call::kText, .content = "  hi  "},
      {.name = "text on a type without sender", .call = Call::kText, .channel_type = "", .want_error = std::string(out::kNoTextSender)},
      {.name = "blank target beats empty content", .call = Call::kText, .target = "   ", .content = "", .want_error = std::string(out::kNoTarget)},
      {.name = "blank content", .call = Call::kText, .content = "  ", .want_error = std::string(out::kEmptyContent)},
      {.name = "no source", .call = Call::kFile, .config = "{}", .want_error = std::string(out::kNoFileSender)},
      {.name = "source not text", .call = Call::kFile, .config = R"({"source":1})", .want_error = std::string(out::kNoFileSender)},
      {.name = "malformed config", .call = Call::kFile, .config = "{", .want_error = std::string(out::kNoFileSender)},
      {.name = "feishu has no file sender", .call = Call::kFile, .config = R"({"source":"feishu"})", .want_error = std::string(out::kNoFileSender)},
      {.name = "relative path", .call = Call::kFile, .config = R"({"source":" qq "})", .want_full_path = "a.txt"},
      {.name = "path with @", .call = Call::kFile, .path = "@docs/b.txt", .want_full_path = "docs/b.txt"},
      {.name = "folder", .call = Call::kFile, .path = "docs", .want_error = std::string(out::kNotRegularFile)},
      {.name = "out of the workspace", .call = Call::kFile, .path = "../x.txt", .want_error = outside},
      {.name = "absolute outside the folders", .call = Call::kFile, .path = "/etc/hostname", .want_error = unauthorised},
      {.name = "missing file", .call = Call::kFile, .path = "gone.txt", .want_error = "stat"},
      {.name = "media without sender, whatever the target", .call = Call::kMedia, .channel_type = "wecom", .target = "", .want_error = std::string(out::kNoMediaSender)},
      {.name = "media to a blank target", .call = Call::kMedia, .target = " ", .want_error = std::string(out::kNoTarget)},
      {.name = "media through another user's channel", .call = Call::kMedia, .channel_user = 8, .want_error = std::string(out::kForeignChannel)},
      {.name = "media folder", .call = Call::kMedia, .path = "docs", .want_error = std::string(out::kNotRegularFile)},
      {.name = "media with @", .call = Call::kMedia, .path = "@a.txt", .want_full_path = "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so an earlier delivery would otherwise spoil the count of this
    // one.
    calls_.clear();
    auto sent = Run(c);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(sent);
      // rfind at position 0 is a prefix test: the missing file row expects only "stat" and leaves
      // the rest of the message open.
      EXPECT_EQ(sent.error().message.rfind(c.want_error, 0), 0u) << sent.error().message;
      EXPECT_TRUE(calls_.empty()) << "no sender runs on a refusal";
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(calls_.size(), 1u);
    if (c.call == Call::kText) {
      EXPECT_EQ(calls_[0].text, c.content) << "the text reaches the sender untrimmed";
    } else {
      // The sender gets an absolute path with the leading @ gone: "@docs/b.txt" arrives as the
      // workspace followed by "/docs/b.txt".
      EXPECT_EQ(calls_[0].full_path, workspace_ + "/" + c.want_full_path);
    }
    if (c.call == Call::kMedia) {
      // Run gives each media request this caption, and its blanks must survive.
      EXPECT_EQ(calls_[0].text, " cap ");
    }
  }
}

// A file named for a session whose workspace was never made is not there to send: the check
// makes no workspace for it.
TEST_F(OutboundTest, ASendFromASessionWithoutAWorkspaceMakesNone) {
  agent::model::Session session = session_;
  session.workspace_dir = "ws-never-made";
  session.config_json = R"({"source":"qq"})";
  // Were this call to make the folder itself, the first existence check below would fail.
  const std::string never = agent::workspace::WorkspaceRootForSession(mc_, session);
  for (const char* path : {"a.txt", "", "docs/b.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(out::Send(mc_, Context::Background(), {.session = session, .path = path, .kind = "file"}));
    // Checked after each path, so the trace names the path that made a folder.
    EXPECT_FALSE(std::filesystem::exists(never));
  }
  EXPECT_TRUE(calls_.empty());
}

// The sender reads the file beneath the folder the path rule found it in: a folder on the way
// swapped for a link after the check (while the request waits for its sender) leads nowhere.
TEST_F(OutboundTest, TheSenderReadsTheCheckedFileNotWhatALinkSwappedInLeadsTo) {
  namespace fs = std::filesystem;
  // The file here has the same name as the checked one, so opening the path afresh after the swap
  // would yield "secret".
  TempDir outside;
  outside.Write("b.txt", "secret");
  struct Read {
    std::string bytes;
    bool refused = false;
  };
  std::vector<Read> reads;
  // The sender does the swap itself, between two reads, which places it after the check without
  // relying on timing. It refers to locals of the test, so no send may use it once the test
  // returns.
  mc_.Service<out::Senders>().Register("swap", [&](const ContextPtr&, const out::Request& r) -> Result<Json> {
    auto before = r.file.Read();
    // The real folder has to move away first, since a link cannot be created under a name that
    // exists.
    fs::rename(workspace_ + "/docs", workspace_ + "/docs-moved");
    fs::create_directory_symlink(outside.path(), workspace_ + "/docs");
    auto after = r.file.Read();
    reads.push_back({before.value_or(""), false});
    // value_or("") makes a refused read look like an empty file, so the refusal is kept apart.
    // error() is reached only when the read failed.
    reads.push_back({after.value_or(""), !after && after.error().Is(ErrorCode::kForbidden)});
    return Json{{"ok", true}};
  });
  agent::model::Session session = session_;
  session.config_json = R"({"source":"swap"})";
  auto sent = out::Send(mc_, Context::Background(), {.session = session, .path = "docs/b.txt", .kind = "file"});
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bytes, "b");
  EXPECT_EQ(reads[1].bytes, "");
  EXPECT_TRUE(reads[1].refused);
}

// A folder of an added folder exchanged again and again with a link into the settings folder
// while its file is sent: the sender reads the file the check held, never the settings.
TEST_F(OutboundTest, AFolderSwappedForALinkIntoTheSettingsSendsNothingOfThem) {
  std::vector<std::string> read;
  mc_.Service<out::Senders>().Register("reader", [&](const ContextPtr&, const out::Request& r) -> Result<Json> {
    auto bytes = r.file.Read();
    // A read may be refused in the middle of a swap. That is an acceptable outcome, so it goes
    // back as an error and is not recorded.
    if (!bytes) return Fail(bytes.error());
    read.push_back(*bytes);
    return Json{{"ok", true}};
  });
  const std::string play = PlayBesideTheSettings();
  agent::model::Session session = session_;
  session.config_json = R"({"source":"reader"})";
  {
    // The block limits the swapping to the sends; the results are examined after it has been left.
    SwapLoop swapping(play + "/x", play + "/y");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Results are dropped because a single send may rightly fail, depending on where the swap
    // stands.
    while (std::chrono::steady_clock::now() < until)
      (void)out::Send(mc_, Context::Background(), {.session = session, .path = play + "/x/default.ini", .kind = "file"});
  }
  // Without at least one successful read, the count below would be zero for no reason.
  EXPECT_FALSE(read.empty());
  EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const std::string& b) { return b != "plain\n"; }), 0);
}

TEST_F(OutboundTest, ALaterRegistrationReplacesTheSender) {
  // The recorder from SetUp would have answered with success, so the error below can only come
  // from this second sender.
  mc_.Service<out::Senders>().RegisterText("qq", [](const ContextPtr&, const out::TextRequest&) -> Result<Json> {
    return Fail("platform down");
  });
  agent::model::Channel channel;
  channel.channel_type = "qq";
  auto sent = out::SendText(mc_, Context::Background(), {.channel = channel, .target_id = "p", .content = "x"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "platform down") << "the sender's error comes back unchanged";
}

// The chat tools of the built-in runtime send through the registry.
TEST_F(OutboundTest, ChannelToolsSendTheSessionFile) {
  session_.config_json = R"({"source":"qq"})";
  // Here the name means the function inherited from the base fixture; it hides the enum of the
  // same name, which stays reachable as Call:: in Run.
  auto blank = Call("send_channel_image", {{"path", "   "}});
  EXPECT_FALSE(blank.success);
  EXPECT_EQ(blank.content, "文件路径为空");
  EXPECT_TRUE(calls_.empty());

  auto sent = Call("send_channel_file", {{"path", "@a.txt"}, {"caption", " c "}});
  EXPECT_TRUE(sent.success) << sent.content;
  EXPECT_EQ(sent.content, "已发送到当前渠道会话。{\"ok\":true}");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].full_path, workspace_ + "/a.txt");

  // Only the null function was registered for this type, so the registry's refusal must come back
  // as the tool's text with nothing added.
  session_.config_json = R"({"source":"feishu"})";
  auto refused = Call("send_channel_file", {{"path", "a.txt"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, out::kNoFileSender);
}

}  // namespace
}  // namespace orv::test
