// Feishu sessions and group context on a real database: which session a chat finds, the model
// a new session takes, sender names, the unread messages of a turn and the read cursor.
#include <gtest/gtest.h>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishu/handler.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/role.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "platform/db/mapper.h"

namespace orv::test {
namespace {

using agent::feishu::Handler;
using fakes::FeishuOpenPlatform;

// Calls the handler directly, with a real database from the base fixture and the fake platform
// behind its service. No webhook or agent turn is involved, so the role is filled in by hand and
// conversations are built by the helpers. manager_ only points at the object held by the service
// container, while handler_ is owned here and is built from that manager.
class FeishuSessionsTest : public RunContextTest {
 protected:
  void SetUp() override {
    RunContextTest::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp, so without this check
    // the code below would go on with a half-built context.
    if (HasFatalFailure()) return;
    // Has to be in the settings before NewService is called, so that the service built there talks
    // to the fake.
    mc_.settings.Sys.Extra["feishu_open_base_url"] = platform_.URL();
    manager_ = &mc_.Service<agent::feishu::Manager>();
    manager_->Attach(mc_);
    handler_ = std::make_unique<Handler>(mc_, *manager_, manager_->NewService());
    role_.role_id = "default-assistant";
    role_.name = "助手";
    role_.prompt = "你是助手";
  }
  void TearDown() override {
    // TearDown also runs when SetUp gave up early, and manager_ is still null then.
    if (manager_) manager_->Stop();
  }
  // Inserts a new row on each call, so two calls give channels with the same app and role that
  // differ in their id. Keys in extra are added to the config and replace the app id or secret if
  // they have the same name.
  agent::model::Channel AddChannel(Json extra = Json::object()) {
    Json config = {{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", FeishuOpenPlatform::kAppSecret}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
    agent::model::Channel c;
    c.user_id = 1;
    c.name = "飞书";
    c.channel_type = "feishu";
    c.config_json = json::Dump(config);
    c.role_id = role_.role_id;
    // The insert also fills in c.id, by which sessions are later tied to their channel. A function
    // that returns a value cannot use ASSERT_TRUE, hence EXPECT_TRUE.
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ChannelModel(), c,
                                  {"user_id", "name", "channel_type", "config_json", "is_enabled", "role_id"}));
    return c;
  }
  // In a private chat the person is the address: receive_id is the open id and there is no chat
  // id.
  static Handler::Conversation Private(const std::string& open_id) {
    return {.open_id = open_id, .receive_id = open_id, .receive_id_type = "open_id", .chat_id = "", .chat_type = "p2p"};
  }
  // In a group the chat is the address, and open_id only says who spoke. Sessions are therefore
  // looked up by chat_id here.
  static Handler::Conversation Group(const std::string& chat_id, const std::string& name = "") {
    return {.open_id = "ou_a", .receive_id = chat_id, .receive_id_type = "chat_id", .chat_id = chat_id,
            .chat_type = "group", .chat_name = name};
  }
  // The handler returns the session together with a flag that is true when it was newly made;
  // created receives that flag.
  agent::model::Session Find(const agent::model::Channel& channel, const Handler::Conversation& c, bool* created = nullptr) {
    auto found = handler_->FindOrCreateSession(role_, channel, c);
    EXPECT_TRUE(found) << found.error().message;
    if (created) *created = found->second;
    return found->first;
  }
  // Reads the stored row, because a Session already in hand keeps its old config after the row is
  // changed. The row must exist, as the result is dereferenced unchecked.
  agent::model::Session Reload(const std::string& sid) {
    return *db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(sid)}).First();
  }

  FeishuOpenPlatform platform_;
  agent::feishu::Manager* manager_ = nullptr;
  std::unique_ptr<Handler> handler_;
  agent::model::Role role_;
};

TEST_F(FeishuSessionsTest, AChatFindsItsOwnSession) {
  const auto channel = AddChannel();
  const auto other = AddChannel();
  bool created = false;
  const auto first = Find(channel, Private("ou_1"), &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(first.name, "飞书私聊");
  const Json config = first.Config();
  EXPECT_EQ(config["source"], "feishu");
  EXPECT_EQ(config["channel_id"], channel.id);
  EXPECT_EQ(config["permission_mode"], "bypassPermissions");
  EXPECT_EQ(config["receive_id_type"], "open_id");
  EXPECT_EQ(Find(channel, Private("ou_1"), &created).session_id, first.session_id);
  EXPECT_FALSE(created);
  EXPECT_NE(Find(other, Private("ou_1")).session_id, first.session_id) << "another channel, another session";
  // The group's name is trimmed before it becomes the session's name; a group without one gets the
  // general name checked next.
  EXPECT_EQ(Find(channel, Group("oc_1", " 研发 ")).name, "研发");
  EXPECT_EQ(Find(channel, Group("oc_2")).name, "飞书群聊");

  // An older session without "channel_id" is found through the channel's role; a "Feishu" one never.
  for (const char* source : {"Feishu", "feishu"}) {
    // Both rows have the same role and receive id and differ only in the case of "source". Finding
    // old-feishu below shows that the comparison is exact and that no new session is made when an
    // older one fits.
    agent::model::Session old;
    old.session_id = std::string("old-") + source;
    old.user_id = 1;
    old.session_type = "ai";
    old.role_id = role_.role_id;
    old.config_json = json::Dump(Json{{"source", source}, {"receive_id", "ou_old"}});
    ASSERT_TRUE(agent::model::InsertSession(DB(), old));
  }
  EXPECT_EQ(Find(channel, Private("ou_old")).session_id, "old-feishu");
}

TEST_F(FeishuSessionsTest, ANewSessionTakesTheChannelsModel) {
  // Gives the system a default model, so that the checks below show the channel's own choice
  // winning over it. No turn runs, so the provider's address is never called for an answer.
  AddProvider("http://127.0.0.1:9", "openai", "m-default");
  agent::model::ModelConfig five;
  five.provider_id = DB().Query("SELECT id FROM agent_model_providers")->front().Int("id");
  five.name = "five";
  five.model_id = "m-five";
  ASSERT_TRUE(db::InsertColumns(DB(), agent::model::ModelConfigModel(), five, {"provider_id", "name", "model_id"}));

  // A channel that names only a config id gets "local" as its source. No model_name is stored
  // beside the id, so the two cannot disagree later.
  auto session = Find(AddChannel(Json{{"model_config_id", five.id}}), Private("ou_1"));
  Json config = session.Config();
  EXPECT_EQ(config["model_source"], "local");
  EXPECT_EQ(config["model_config_id"], five.id);
  EXPECT_FALSE(config.contains("model_name"));

  // This is another channel, so the same person gets a fresh session instead of the one above. The
  // source is stored in lower case and the name is copied as given.
  session = Find(AddChannel(Json{{"model_name", "m1"}, {"model_source", "LOCAL"}}), Private("ou_1"));
  config = session.Config();
  EXPECT_EQ(config["model_source"], "local");
  EXPECT_EQ(config["model_name"], "m1");
}

TEST_F(FeishuSessionsTest, SenderNamesAreCachedOnlyWhenFound) {
  const auto channel = AddChannel();
  auto session = Find(channel, Group("oc_1"));
  platform_.SetUserName("ou_known", "小王");
  EXPECT_EQ(handler_->SenderName(Context::Background(), FeishuOpenPlatform::kAppID, FeishuOpenPlatform::kAppSecret,
                                 session, "ou_known", "oc_1"),
            "小王");
  EXPECT_EQ(handler_->SenderName(Context::Background(), FeishuOpenPlatform::kAppID, FeishuOpenPlatform::kAppSecret,
                                 session, "ou_known", "oc_1"),
            "小王");
  EXPECT_EQ(platform_.CallsTo("/open-apis/contact/v3/users/ou_known").size(), 1u) << "the second comes from the session";
  // Found names are kept in the stored session config, keyed by open id, so several speakers of
  // one group can be remembered side by side.
  EXPECT_EQ(Reload(session.session_id).Config()["feishu_sender_names"]["ou_known"], "小王");

  // The platform knows no such user, and the answer falls back on a general word chosen by the
  // chat id: one for a group member here, another for a plain Feishu user when the chat id is
  // empty.
  EXPECT_EQ(handler_->SenderName(Context::Background(), FeishuOpenPlatform::kAppID, FeishuOpenPlatform::kAppSecret,
                                 session, "ou_stranger", "oc_1"),
            "群成员");
  Json config = Reload(session.session_id).Config();
  // The open id of the latest sender is recorded but no name with it. A stored placeholder, or the
  // name of the sender before, would otherwise pass for the stranger's own.
  EXPECT_FALSE(config.contains("feishu_sender_name"));
  EXPECT_EQ(config["feishu_sender_open_id"], "ou_stranger");
  EXPECT_EQ(handler_->SenderName(Context::Background(), FeishuOpenPlatform::kAppID, FeishuOpenPlatform::kAppSecret,
                                 session, "ou_stranger", ""),
            "飞书用户");
}

TEST_F(FeishuSessionsTest, UnreadMessagesOfATurn) {
  const auto channel = AddChannel();
  auto session = Find(channel, Group("oc_1"));
  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), session.id, [](Json& c) -> Result<> {
    c["group_unread_context_max_messages"] = 3;
    return Ok();
  }));
  // The update changed only the database, and the limit is read from the session passed in, so the
  // old copy would not carry the 3.
  session = Reload(session.session_id);
  std::vector<int64_t> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(handler_->CreateMessage(session.session_id, "user", "第" + std::to_string(i) + "条").id);
  // Five messages are unread and the limit is 3, so the oldest two are dropped and the text says
  // so. The row passed in belongs to the range: the fifth message appears. The rest runs from
  // oldest to newest, and the empty sender name becomes the general word for a group member.
  const std::string text = handler_->BuildGroupUnreadContext("default-assistant", rows.back(), "", session);
  EXPECT_TRUE(text.starts_with("## 本次未读飞书群聊消息\n（未读消息超过 3 条，本轮仅提供最新 3 条。）\n- [")) << text;
  EXPECT_EQ(text.find("第2条"), std::string::npos);
  EXPECT_LT(text.find("第3条"), text.find("第5条"));
  EXPECT_TRUE(text.ends_with("\n\n本轮由 群成员 触发，请结合以上未读消息回复当前请求。")) << text;

  // Once read up to the last one, nothing is unread.
  ASSERT_TRUE(handler_->UpdateGroupReadCursor(session.session_id, "default-assistant", rows[1]));
  ASSERT_TRUE(handler_->UpdateGroupReadCursor(session.session_id, "default-assistant", rows.back()));
  auto cursors = DB().Query("SELECT last_read_row_id FROM agent_channel_read_cursors WHERE session_id = ?",
                            {db::V(session.session_id)});
  ASSERT_TRUE(cursors);
  ASSERT_EQ(cursors->size(), 1u) << "one row per session and role";
  EXPECT_EQ(cursors->front().Int("last_read_row_id"), rows.back());
  // The cursor now equals the last row asked for, and only rows after it count as unread. The text
  // still has its heading and the closing request.
  EXPECT_EQ(handler_->BuildGroupUnreadContext("default-assistant", rows.back(), "小王", session),
            "## 本次未读飞书群聊消息\n（没有新的群聊消息。）\n\n本轮由 小王 触发，请结合以上未读消息回复当前请求。");

  // A row of another session moves nothing.
  auto other = Find(channel, Group("oc_2"));
  const int64_t foreign = handler_->CreateMessage(other.session_id, "user", "x").id;
  // The foreign row has the highest id so far. Accepting it would put the cursor past messages of
  // this session that nobody has read.
  EXPECT_FALSE(handler_->UpdateGroupReadCursor(session.session_id, "default-assistant", foreign));
  // Row 0 is accepted as a success, unlike a row of another session.
  EXPECT_TRUE(handler_->UpdateGroupReadCursor(session.session_id, "default-assistant", 0));

  // A message of three lines, the middle one empty: the dated line and one indented line.
  const int64_t multi = handler_->CreateMessage(session.session_id, "user", "甲\n\n  乙  ").id;
  const std::string lines = handler_->BuildGroupUnreadContext("default-assistant", multi, "", session);
  // Each line is trimmed, empty ones are dropped, and those after the first are indented by two
  // spaces, so they read as part of the same list item.
  EXPECT_NE(lines.find("] 甲\n  乙\n"), std::string::npos) << lines;
}

TEST_F(FeishuSessionsTest, HistorySnapshotRunsOncePerFormatVersion) {
  const auto channel = AddChannel();
  auto session = Find(channel, Group("oc_1"));
  platform_.SetHistory(Json::array({{{"message_id", "m1"}, {"msg_type", "text"}, {"body", {{"content", R"({"text":"旧消息"})"}}},
                                     {"sender", {{"name", "老张"}}}}}));
  handler_->InitializeGroupHistory(Context::Background(), session, FeishuOpenPlatform::kAppID,
                                   FeishuOpenPlatform::kAppSecret, "oc_1", "m-now");
  // The first call stored the format version in the session, so this one returns without asking
  // the platform again.
  handler_->InitializeGroupHistory(Context::Background(), session, FeishuOpenPlatform::kAppID,
                                   FeishuOpenPlatform::kAppSecret, "oc_1", "m-now");
  EXPECT_EQ(platform_.CallsOf("GET", "/open-apis/im/v1/messages").size(), 1u);
  EXPECT_EQ(Reload(session.session_id).Config()["feishu_history_version"], 3);

  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), session.id, [](Json& c) -> Result<> {
    // Makes the snapshot look like one written in an older format. The reload below is needed so
    // that the handler sees the 2, and the new history text shows whether the stored message was
    // rewritten.
    c["feishu_history_version"] = 2;
    return Ok();
  }));
  session = Reload(session.session_id);
  platform_.SetHistory(Json::array({{{"message_id", "m2"}, {"msg_type", "text"}, {"body", {{"content", R"({"text":"新消息"})"}}},
                                     {"sender", {{"name", "老张"}}}}}));
  handler_->InitializeGroupHistory(Context::Background(), session, FeishuOpenPlatform::kAppID,
                                   FeishuOpenPlatform::kAppSecret, "oc_1", "m-now");
  // The snapshot is kept as a system message of the session. Adding a second one would put the
  // same history before the model twice.
  auto rows = DB().Query("SELECT content_json FROM agent_messages WHERE session_id = ? AND role = 'system'",
                         {db::V(session.session_id)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u) << "overwritten in place";
  EXPECT_NE(rows->front().Text("content_json").find("新消息"), std::string::npos);
}

TEST(FeishuPaths, DedupeAddsANumberBeforeTheExtension) {
  TempDir dir;
  auto folder = confined::Folder::OpenServerFolder(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(agent::feishu::DedupeName(*folder, "a.png"), "a.png");
  dir.Write("a.png", "x");
  EXPECT_EQ(agent::feishu::DedupeName(*folder, "a.png"), "a_1.png");
  dir.Write("a_1.png", "x");
  dir.Write("noext", "x");
  // Numbers are tried upwards until a name is free: a.png and a_1.png are taken, which leaves
  // a_2.png. A name without an extension gets the number at its end.
  EXPECT_EQ(agent::feishu::DedupeName(*folder, "a.png"), "a_2.png");
  EXPECT_EQ(agent::feishu::DedupeName(*folder, "noext"), "noext_1");
}

}  // namespace
}  // namespace orv::test
