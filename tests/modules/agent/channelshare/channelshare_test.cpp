// Shared channels on a real server: channels, roles, users and conversations seeded in its
// database (one WeCom channel made through the channel routes), sends through recording
// senders in place of the bots'.
#include "modules/agent/channelshare/channelshare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/recording_senders.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/workspace/workspace.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::channelshare {
namespace {

// Calls the shared channel tools as a session would and checks both the answer and the rows left
// in the database. SetUp installs the recording senders and seeds two users, roles and the calling
// session; AddChannel and AddConversation then add what a test needs. Run parses a tool's answer,
// Refusal returns its error text, and MessagesOf and SessionRow read back what a send stored.
// User-scoped mode is switched through Configure, and the tests that turn it off turn it on again
// before they end.
class ChannelShareTest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    senders_.Install(Ctx());
    // With no real name the display name falls back to the part of the email before the @, which
    // is the "plain" expected in listings and signatures.
    ASSERT_TRUE(DB().Exec("UPDATE users SET real_name = '', email = 'plain@example.com', phone = '13800000000' "
                          "WHERE id = ?",
                          {db::V(user_id_)}));
    other_id_ = InsertUser("other", "secret123");
    AddRole("r-ada", "Ada", user_id_);
    AddRole("r-off", "Off", user_id_, false);
    // The session the tools are called from. Its role_name stays empty, which decides the second
    // half of the signature, and its workspace is where a sent path is looked up.
    caller_.session_id = "caller";
    caller_.user_id = user_id_;
    caller_.workspace_dir = "ws-caller";
    caller_.config_json = "{}";
    caller_.runtime_state = "{}";
    ASSERT_TRUE(model::InsertSession(DB(), caller_));
  }

  const contract::ModuleContext& Ctx() { return server_.server().Context(); }

  void AddRole(const std::string& id, const std::string& name, int64_t owner, bool active = true) {
    model::Role r;
    r.role_id = id;
    r.name = name;
    r.prompt = "你是 " + name;
    r.runtime = "zede";
    r.color = "#123456";
    r.created_by = owner;
    r.is_active = active;
    ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), r));
    // The flag is written once more by hand, so the row is inactive whatever the insert stored for
    // false.
    if (!active) {
      ASSERT_TRUE(DB().Exec("UPDATE agent_roles SET is_active = 0 WHERE role_id = ?", {db::V(id)}));
    }
  }

  // An owner of 0 stands for the test's own user. A config given as an object is stored sealed and
  // one given as a string is stored as it is.
  int64_t AddChannel(const std::string& name, const std::string& type, Json config, int64_t owner = 0,
                     const std::string& role = "r-ada") {
    model::Channel c;
    c.user_id = owner == 0 ? user_id_ : owner;
    c.name = name;
    c.channel_type = type;
    c.role_id = role;
    // Channels are opened to messages by default, so a test about something else need not say so;
    // a value the test sets itself, such as false, is kept.
    if (config.is_object() && !config.contains("allow_external_ai_messages")) config["allow_external_ai_messages"] = true;
    // The raw string is the way to get a config that does not parse into the row, since sealing
    // starts from a JSON value.
    c.config_json = config.is_string() ? config.get<std::string>()
                                       : *model::SealedChannelConfigText(Ctx().Service<secret::KeyCache>(), config);
    EXPECT_TRUE(db::Insert(DB(), model::ChannelModel(), c));
    return c.id;
  }

  // A conversation of the channel's bot with a person.
  model::Session AddConversation(int64_t channel_id, const std::string& type, Json config,
                                 const std::string& activity, int64_t owner = 0) {
    model::Session s;
    // The counter gives each conversation of a test its own id: conv-1, conv-2 and so on.
    s.session_id = "conv-" + std::to_string(++conversations_);
    s.user_id = owner == 0 ? user_id_ : owner;
    s.role_id = "r-ada";
    // These two keys tie the conversation to its channel; they are written last and replace the
    // same keys in the given config.
    config["source"] = type;
    config["channel_id"] = channel_id;
    s.config_json = json::Dump(config);
    s.runtime_state = "{}";
    // The activity time matters: among several private chats, the latest one receives the message.
    s.last_activity = *Time::Parse(activity);
    EXPECT_TRUE(model::InsertSession(DB(), s));
    return s;
  }

  // A null caller means caller_. A successful answer must be JSON text, since the parsed result is
  // taken without a check.
  Result<Json> Run(const std::string& tool, const Json& args, const model::Session* caller = nullptr) {
    auto text = ToolCall(Ctx(), Context::Background(), tool, args, caller ? *caller : caller_);
    if (!text) return Fail(text.error());
    return *json::Parse(*text);
  }
  // An unexpected success is reported here and yields "", so a comparison with the expected text
  // fails as well.
  std::string Refusal(const std::string& tool, const Json& args) {
    auto r = Run(tool, args);
    EXPECT_FALSE(r) << tool << " " << args;
    return r ? "" : r.error().message;
  }
  // channel id -> the listed item.
  std::map<int64_t, Json> Listed(const Json& args = Json::object()) {
    // The map is keyed by id and loses the order of the answer, so the order is tested by other
    // means.
    auto r = Run("list_shared_channels", args);
    EXPECT_TRUE(r) << r.error().message;
    std::map<int64_t, Json> by_id;
    for (const Json& item : (*r)["channels"]) by_id[item["channel_id"].get<int64_t>()] = item;
    return by_id;
  }
  // Ordered by id, so index 0 is the message stored first.
  std::vector<model::Message> MessagesOf(const std::string& session_id) {
    return *db::Query(DB(), model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Order("id").All();
  }
  model::Session SessionRow(const std::string& session_id) {
    return *db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
  }

  fakes::RecordingSenders senders_;
  int64_t other_id_ = 0;
  int conversations_ = 0;
  model::Session caller_;
};

// For each type the rows lead from missing keys or a missing recipient to a ready channel. A group
// chat does not make a QQ channel ready, a Feishu channel with a known owner needs no
// conversation, and a context_tokens that is a string instead of an object counts as no context.
TEST_F(ChannelShareTest, EachTypeIsReadyOrSaysWhyNot) {
  const Json qq_keys = {{"app_id", "1"}, {"app_secret", "s"}};
  struct Case {
    const char* name;
    const char* type;
    Json config;
    std::vector<std::pair<Json, std::string>> conversations;  // config, last activity
    std::string reason;                                        // empty: ready
  } cases[] = {
      {"qq without keys", "qq", {{"app_id", "1"}}, {}, "QQ 渠道的 App ID 或 App Secret 未配置"},
      {"qq with only a group chat", "qq", qq_keys, {{{{"qq_scope", "group"}, {"peer_id", "g"}}, "2024-01-01 00:00:00+00:00"}},
       "目标 QQ 账号需要先与机器人私聊，建立可发送的会话"},
      {"qq with a private chat", "qq", qq_keys, {{{{"qq_scope", "c2c"}, {"peer_id", "u1"}}, "2024-01-01 00:00:00+00:00"}}, ""},
      {"wecom without a chat", "wecom", {{"bot_id", "b"}, {"secret", "s"}}, {},
       "目标企业微信账号需要先与机器人私聊，建立可发送的会话"},
      {"wecom without secret", "wecom", {{"bot_id", "b"}}, {}, "企业微信渠道的 Bot ID 或 Secret 未配置"},
      {"feishu with its owner", "feishu", {{"app_id", "a"}, {"app_secret", "s"}, {"owner_open_id", "ou_1"}}, {}, ""},
      {"feishu set up by hand", "feishu", {{"app_id", "a"}, {"app_secret", "s"}}, {},
       "飞书渠道缺少通知接收人；扫码创建的渠道可直接使用，手动配置的渠道需先与机器人私聊一次"},
      {"weixin before its scan", "weixin", {{"owner_weixin_user_id", "wx"}}, {}, "微信渠道尚未完成扫码连接"},
      {"weixin without owner", "weixin", {{"bot_token", "t"}}, {}, "微信渠道缺少接收账号，请重新扫码连接"},
      {"weixin without context", "weixin", {{"bot_token", "t"}, {"owner_weixin_user_id", "wx"}, {"context_tokens", "x"}},
       {}, "目标微信账号需要先向机器人发送一条消息，建立主动消息上下文"},
      {"weixin ready", "weixin",
       {{"bot_token", "t"}, {"owner_weixin_user_id", "wx"}, {"context_tokens", {{"wx", "ctx-1"}}}}, {}, ""},
  };
  // Holds the channel ids in the order of the rows, so ids[i] belongs to cases[i].
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    const int64_t id = AddChannel(c.name, c.type, c.config);
    ids.push_back(id);
    for (const auto& [config, at] : c.conversations) AddConversation(id, c.type, config, at);
  }
  // The limit leaves room for all eleven channels; one cut off would look like one that is not
  // listed.
  const auto listed = Listed({{"limit", 50}});
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(listed.contains(ids[i])) << cases[i].name;
    const Json& item = listed.at(ids[i]);
    // A channel that cannot send is still listed, with its reason; ready and an empty reason must
    // go together.
    EXPECT_EQ(item["send_ready"].get<bool>(), cases[i].reason.empty()) << cases[i].name;
    EXPECT_EQ(item["unavailable_reason"], cases[i].reason) << cases[i].name;
    EXPECT_EQ(item["agent_role_name"], "Ada");
    EXPECT_EQ(item["account_name"], "plain");
  }
}

TEST_F(ChannelShareTest, OnlyOpenedUsableChannelsOfTheCallersUserTakePart) {
  // The WeCom channel comes through the channel routes: its secret is answered masked and
  // stored sealed.
  auto made = Call("POST", "/api/agent/channels", user_,
                   Json{{"name", "工作群机器人"},
                        {"channel_type", "wecom"},
                        {"role_id", "r-ada"},
                        {"config", {{"bot_id", "bot-1"}, {"secret", "wecom-secret"}, {"allow_external_ai_messages", "True"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Parse(made)["config"]["secret"], "********");
  // The flag was posted as the text "True", and the listing below shows that this counts as open.
  const int64_t wecom = Parse(made)["id"].get<int64_t>();
  auto stored = db::FindById(DB(), model::ChannelModel(), wecom);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config_json.find("wecom-secret"), std::string::npos) << "sealed at rest";

  const Json qq = {{"app_id", "1"}, {"app_secret", "s"}};
  AddRole("r-theirs", "Theirs", other_id_);
  const int64_t theirs = AddChannel("别人的", "qq", qq, other_id_, "r-theirs");
  // Each channel has one reason to be left out. The third also lacks its secret, but missing keys
  // only make a channel not ready, so it is the false flag that hides it.
  const int64_t excluded[] = {
      AddChannel("无角色", "qq", qq, 0, " "),
      AddChannel("角色停用", "qq", qq, 0, "r-off"),
      AddChannel("未开放", "qq", Json{{"app_id", "1"}, {"allow_external_ai_messages", false}}),
      AddChannel("坏配置", "qq", Json("{\"allow_external_ai_messages\": true,")),
      AddChannel("未知类型", "slack", qq),
  };
  // Disabled after the insert and not part of the array above; the count of one in the listing
  // covers it.
  const int64_t disabled = AddChannel("停用", "qq", qq);
  ASSERT_TRUE(DB().Exec("UPDATE agent_channels SET is_enabled = 0 WHERE id = ?", {db::V(disabled)}));

  auto listed = Listed();
  EXPECT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed.contains(wecom));
  EXPECT_FALSE(listed[wecom]["send_ready"].get<bool>());
  EXPECT_EQ(listed[wecom]["unavailable_reason"], "目标企业微信账号需要先与机器人私聊，建立可发送的会话");
  for (int64_t id : excluded) EXPECT_FALSE(listed.contains(id)) << id;
  // An id that does not exist gets the same text in the refusals test, so the answer does not tell
  // whether another user's channel exists.
  EXPECT_EQ(Refusal("send_shared_channel_message", {{"channel_id", theirs}, {"message", "hi"}}),
            "目标渠道不存在、不可用或不属于当前登录用户");

  // Outside user-scoped mode the other user's opened channel is seen; an inactive owner's never.
  Configure(Ctx(), false);
  // The channel's row has not changed since the refusal above; only the mode has.
  EXPECT_TRUE(Listed().contains(theirs));
  ASSERT_TRUE(DB().Exec("UPDATE users SET is_active = 0 WHERE id = ?", {db::V(other_id_)}));
  EXPECT_FALSE(Listed().contains(theirs));
  EXPECT_EQ(Refusal("send_shared_channel_message", {{"channel_id", theirs}, {"message", "hi"}}),
            "目标渠道不存在、不可用或未授权接收跨账户通知");
  // The tool's description depends on the mode at the time of the call, so the same context gives
  // another wording after each switch.
  EXPECT_NE(ToolDefinitions(Ctx())[0].description.find("用户主动开放"), std::string::npos);
  Configure(Ctx(), true);
  EXPECT_NE(ToolDefinitions(Ctx())[0].description.find("不会列出其他账户的渠道"), std::string::npos);
}

TEST_F(ChannelShareTest, KeywordLimitAndOrder) {
  // This user gets a real name, which takes the place of the email in both the order and the
  // keyword search.
  ASSERT_TRUE(DB().Exec("UPDATE users SET real_name = '林远' WHERE id = ?", {db::V(other_id_)}));
  AddRole("r-theirs", "Theirs", other_id_);
  Configure(Ctx(), false);
  const Json qq = {{"app_id", "1"}, {"app_secret", "s"}};
  // Inserted before "a-通知", so an answer in id order would fail the comparison below.
  const int64_t b = AddChannel("b-通知", "qq", qq);
  const int64_t a = AddChannel("a-通知", "wecom", Json{{"bot_id", "b"}, {"secret", "s"}});
  const int64_t other = AddChannel("z", "qq", qq, other_id_, "r-theirs");

  // Keeps the order of the answer, and checks that "count" is the number of channels returned.
  auto ids = [&](const Json& args) {
    auto r = Run("list_shared_channels", args);
    std::vector<int64_t> out;
    for (const Json& item : (*r)["channels"]) out.push_back(item["channel_id"].get<int64_t>());
    EXPECT_EQ((*r)["count"].get<size_t>(), out.size());
    return out;
  };
  // By owner display name then channel name: "plain" before "林远" in byte order.
  EXPECT_EQ(ids(Json::object()), (std::vector<int64_t>{a, b, other}));
  // The keyword is trimmed and compared without regard to case: " ADA " finds the role Ada. It
  // also matches the owner's name, phone and email, and the label of the channel type, which is
  // how "企业微信" finds a channel whose own name lacks it.
  struct Case {
    Json args;
    std::vector<int64_t> want;
  } cases[] = {
      {{{"keyword", "企业微信"}}, {a}},
      {{{"keyword", " ADA "}}, {a, b}},
      {{{"keyword", "林远"}}, {other}},
      {{{"keyword", "13800000000"}}, {a, b}},
      {{{"keyword", "PLAIN@EXAMPLE"}}, {a, b}},
      {{{"keyword", "nobody"}}, {}},
      {{{"limit", 0}}, {a}},
      {{{"limit", -3}}, {a}},
      {{{"limit", "2"}}, {a, b}},
      {{{"limit", "many"}}, {a, b, other}},
      {{{"limit", 2.9}}, {a, b}},
  };
  // Limits below 1 are raised to 1, so 0 and -3 both give one channel. "2" is read as a number,
  // 2.9 is cut to 2, and "many" falls back to a default that leaves room for all three.
  for (const auto& c : cases) EXPECT_EQ(ids(c.args), c.want) << c.args;
  Configure(Ctx(), true);
}

TEST_F(ChannelShareTest, SendsThroughTheSenderAndRecordsInTheTargetConversation) {
  const int64_t qq = AddChannel("QQ 通知", "qq", Json{{"app_id", "1"}, {"app_secret", "s"}});
  AddConversation(qq, "qq", {{"qq_scope", "c2c"}, {"peer_id", "older"}}, "2024-01-01 00:00:00+00:00");
  // This conversation must win: its activity in February is later than January's, and the group
  // chat from March is newer but not private. It also names its recipient under qq_target_id,
  // where the older one uses peer_id.
  const model::Session direct =
      AddConversation(qq, "qq", {{"qq_scope", "c2c"}, {"qq_target_id", "newest"}}, "2024-02-01 00:00:00+00:00");
  AddConversation(qq, "qq", {{"qq_scope", "group"}, {"peer_id", "grp"}}, "2024-03-01 00:00:00+00:00");

  // The channel id is given as text, which is accepted like a number, and the blanks around the
  // message are cut.
  auto sent = Run("send_shared_channel_message", {{"channel_id", std::to_string(qq)}, {"message", " 明天开会 "}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["target_session_id"], direct.session_id) << "the private chat the recipient came from";
  EXPECT_EQ((*sent)["message_type"], "text");
  EXPECT_EQ((*sent)["target_ai_triggered"], false);
  EXPECT_EQ((*sent)["delivery_result"]["to"], "newest");
  // Trimmed message, an empty line, then the signature: the sender's display name and, as the
  // caller has no role name, the general "AI 助手".
  const std::string body = "明天开会\n\n发送者｜plain · AI 助手";
  ASSERT_EQ(senders_.All().size(), 1u);
  EXPECT_EQ(senders_.All()[0].text, body);
  EXPECT_EQ(senders_.All()[0].target_type, "c2c");
  auto recorded = MessagesOf(direct.session_id);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message_id, (*sent)["message_id"]);
  EXPECT_EQ(recorded[0].role, "user");
  // The first block says where the message came from, the second holds the text as it was
  // delivered, signature included.
  const Json blocks = *json::Parse(recorded[0].content_json);
  EXPECT_EQ(blocks[1]["text"], body);
  EXPECT_EQ(blocks[0]["source"], "shared_channel");
  EXPECT_EQ(blocks[0]["source_channel_type"], "qq");
  EXPECT_EQ(blocks[0]["source_session_id"], "caller");
  EXPECT_EQ(blocks[0]["name"], "plain");
  EXPECT_EQ(SessionRow(direct.session_id).message_count, 1);

  // An image without a message, from a session speaking as a role.
  const std::string workspace = workspace::WorkspaceRootForSession(Ctx(), caller_);
  std::filesystem::create_directories(workspace + "/out");
  std::ofstream(workspace + "/out/pic.png") << "png";
  model::Session speaking = caller_;
  // A role name replaces "AI 助手" in the signature.
  speaking.role_name = "小助手";
  // An older tool name that also reaches a QQ channel. " IMAGE " is trimmed and lowered to "image"
  // before it is compared.
  auto image = Run("send_shared_weixin_message",
                   {{"channel_id", qq}, {"message_type", " IMAGE "}, {"path", "out/pic.png"}}, &speaking);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(senders_.All()[1].kind, "image");
  // With no message, a line made from the file name takes its place. The recipient sees
  // "图片｜pic.png", while the conversation records "[图片] pic.png".
  EXPECT_EQ(senders_.All()[1].text, "图片｜pic.png\n\n发送者｜plain · 小助手");
  EXPECT_EQ((*json::Parse(MessagesOf(direct.session_id)[1].content_json))[1]["text"],
            "[图片] pic.png\n\n发送者｜plain · 小助手");
  EXPECT_EQ(SessionRow(direct.session_id).message_count, 2) << "raised on each send";

  // A failing sender records nothing.
  senders_.Fail("网络不可用");
  EXPECT_EQ(Refusal("send_shared_channel_message", {{"channel_id", qq}, {"message", "x"}}),
            "发送到目标QQ失败: 网络不可用");
  // Still the two messages from before, so the message is recorded only once its sender has
  // succeeded.
  EXPECT_EQ(MessagesOf(direct.session_id).size(), 2u);
}

TEST_F(ChannelShareTest, AWeixinTargetConversationIsMadeOnceWithTheModelDefaults) {
  // The recipient is the owner, and the token is the entry of context_tokens under that owner's
  // id: "wx-owner" gives "ctx-9".
  const int64_t wx = AddChannel("微信通知", "weixin",
                                Json{{"bot_token", "t"},
                                     {"owner_weixin_user_id", "wx-owner"},
                                     {"context_tokens", {{"wx-owner", "ctx-9"}}},
                                     {"thinking_enabled", true}});
  // A conversation with somebody else on the same channel must not be taken for the owner's;
  // peer_id is checked below for that.
  AddConversation(wx, "weixin", {{"weixin_user_id", "someone-else"}}, "2024-01-01 00:00:00+00:00");
  // Two first sends at once make one conversation.
  std::vector<Result<Json>> results(2, Json());
  // The result vector already has its two elements and each thread writes only its own, so it
  // needs no lock.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = Run("send_shared_channel_message", {{"channel_id", wx}, {"message", "嗨"}}); });
  // Both results are complete only after the joins, so nothing reads them earlier.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ((*results[0])["target_session_id"], (*results[1])["target_session_id"]);
  const model::Session target = SessionRow((*results[0])["target_session_id"].get<std::string>());
  EXPECT_EQ(target.session_type, "ai");
  EXPECT_EQ(target.max_turns, 2000);
  // The runtime, colour and prompt are those AddRole gave the channel's role, while the name is
  // the channel's.
  EXPECT_EQ(target.runtime, "zede");
  EXPECT_EQ(target.role_id, "r-ada");
  EXPECT_EQ(target.role_color, "#123456");
  EXPECT_EQ(target.system_prompt, "你是 Ada");
  EXPECT_EQ(target.name, "微信通知");
  // Both sends ran at once, and neither may overwrite the other's count.
  EXPECT_EQ(target.message_count, 2);
  const Json config = target.Config();
  EXPECT_EQ(config["source"], "weixin");
  EXPECT_EQ(config["channel_id"], wx);
  EXPECT_EQ(config["peer_id"], "wx-owner");
  EXPECT_EQ(config["weixin_context_token"], "ctx-9");
  EXPECT_EQ(config["sender_name"], "plain");
  EXPECT_EQ(config["permission_mode"], "bypassPermissions");
  EXPECT_EQ(config["thinking_enabled"], true) << "model keys come from the channel";
  // Both deliveries carry the token, the one that made the conversation and the one that found it.
  for (const auto& s : senders_.All()) EXPECT_EQ(s.context_token, "ctx-9");
}

TEST_F(ChannelShareTest, RefusalsNameWhatIsWrong) {
  // Valid keys but no conversation, so a well-formed request gets as far as the missing recipient.
  // The rows with bad arguments use the same channel and must report the argument, which shows
  // that arguments are checked first.
  const int64_t qq = AddChannel("QQ", "qq", Json{{"app_id", "1"}, {"app_secret", "s"}});
  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      {{{"message", "x"}}, "请选择有效的通知渠道"},
      {{{"channel_id", "abc"}, {"message", "x"}}, "请选择有效的通知渠道"},
      {{{"channel_id", qq}, {"message_type", "file"}}, "发送图片或文件时必须提供 path"},
      {{{"channel_id", qq}, {"message", "  "}}, "发送内容不能为空"},
      {{{"channel_id", qq}, {"message_type", "Video"}, {"message", "x"}}, "不支持的 message_type: video"},
      {{{"channel_id", qq}, {"message", "x"}}, "目标 QQ 账号需要先与机器人私聊，建立可发送的会话"},
      {{{"channel_id", 999}, {"message", "x"}}, "目标渠道不存在、不可用或不属于当前登录用户"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal("send_shared_channel_message", c.args), c.text) << c.args;
  EXPECT_EQ(Refusal("share_everything", {}), "未知的跨账户渠道工具: share_everything");
  // None of the refusals above may have reached a sender.
  EXPECT_TRUE(senders_.All().empty());

  // Through the registry, as a run calls them: the two tools are offered, the older names only run.
  auto& registry = Ctx().Service<kit::ToolRegistry>();
  std::vector<std::string> offered;
  for (const Json& t : registry.ToolSchemas(caller_)) offered.push_back(t["function"]["name"].get<std::string>());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "send_shared_channel_message"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "list_shared_weixin_channels"), offered.end());
  auto r = registry.ExecuteTool(Context::Background(), "list_shared_weixin_channels", Json::object(), caller_);
  EXPECT_TRUE(r.success) << r.content;
  // Position 0 means the text starts with the JSON itself, with no sentence before it.
  EXPECT_EQ(r.content.find("{\"channels\":["), 0u) << r.content;
  // Through the registry a refusal is not an error result: success is false and the content is the
  // plain refusal text.
  auto refused = registry.ExecuteTool(Context::Background(), "send_shared_channel_message", Json::object(), caller_);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, "请选择有效的通知渠道");
  // Both parts are trimmed, and the empty line between them appears only when neither is blank: "
  // " with " s " gives "s", and " b " with "" gives "b".
  EXPECT_EQ(AppendSenderSignature(" ", " s "), "s");
  EXPECT_EQ(AppendSenderSignature(" b ", ""), "b");
}

}  // namespace
}  // namespace orv::agent::channelshare
