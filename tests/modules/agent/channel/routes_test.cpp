/*
 * Tests the channel HTTP routes from request to table row and bot, through a running back office
 * server with a fake QQ bot in its slot. Requests go in as an ordinary user, another user or the
 * admin. The tests then compare the answer, the stored row and the bot's recorded calls, because
 * secrets look different in each: masked in answers, sealed in rows written by the routes, and
 * opened for the bot. Rows that the routes would refuse are inserted directly into the table.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/secret/secret.h"
#include "fake_bot.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using agent::model::Channel;

constexpr const char* kList = "/api/agent/channels";
// Decoded answers hold their members sorted; so does what they are compared with.
Json J(const Json& j) { return json::SortedKeys(j); }

const Json kQqConfig = {{"app_id", "1024"}, {"app_secret", "s3cret-value"}, {"gateway_session_id", "gw"}};

// Helpers take either a bare id or a JSON object with an "id" member, so a test can address a row
// it inserted itself with {"id", id} just as it does a created channel.
class ChannelRoutesTest : public BackofficeTest {
 protected:
  // The base set-up has to run first, since it provides the server whose services hold the bot
  // slot.
  void SetUp() override {
    BackofficeTest::SetUp();
    bot_ = std::make_shared<FakeQqBot>();
    server_.server().Services().Get<agent::channel::BotSlots>().SetQq(bot_);
  }

  static std::string Path(int64_t id, const std::string& tail = "") {
    return std::string(kList) + "/" + std::to_string(id) + tail;
  }
  static std::string Path(const Json& answer, const std::string& tail = "") {
    return Path(answer["id"].get<int64_t>(), tail);
  }

  // An empty token stands for the ordinary user. A failed status is reported with its body, but
  // the test goes on with whatever was parsed.
  Json Create(const Json& body, const std::string& token = "") {
    auto r = Call("POST", kList, token.empty() ? user_ : token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  Json Put(const Json& channel, const Json& body) {
    auto r = Call("PUT", Path(channel), user_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // A missing row comes back as a default Channel, so a test sees empty fields instead of a crash.
  Channel Stored(int64_t id) { return db::FindById(DB(), agent::model::ChannelModel(), id).value_or(Channel{}); }
  Json StoredConfig(const Json& answer) { return json::Parse(Stored(answer["id"].get<int64_t>()).config_json).value(); }
  // A value that cannot be opened becomes "?", which fails the comparison with the expected
  // secret.
  std::string Opened(const std::string& stored) {
    return secret::Open(server_.server().Services().Get<secret::KeyCache>(), stored).value_or("?");
  }
  // A channel written straight to the table (an incomplete config the routes would refuse).
  int64_t Insert(int64_t user_id, const std::string& type, const std::string& config) {
    Channel c;
    c.user_id = user_id;
    c.name = "raw";
    c.channel_type = type;
    c.config_json = config;
    EXPECT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
    return c.id;
  }
  // The owner decides who may use the role: a role created by another user is refused as if it did
  // not exist.
  std::string AddRole(const std::string& role_id, std::optional<int64_t> owner) {
    agent::model::Role role;
    role.role_id = role_id;
    role.name = "Role " + role_id;
    role.prompt = "p";
    role.created_by = owner;
    EXPECT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
    return role_id;
  }

  std::shared_ptr<FakeQqBot> bot_;
};

TEST_F(ChannelRoutesTest, CreateAnswersMaskedAndStoresSealed) {
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array());
  Json created = Create({{"name", " QQ bot "},
                         {"channel_type", "qq"},
                         {"config", kQqConfig},
                         {"role_id", "default-assistant"}});
  // The members in their declared order, as the body has them.
  auto r = Call("GET", kList, user_);
  // Searches the raw body, because parsed answers are sorted and would hide the order. Each key is
  // looked for from where the previous one was found, so a key that comes too early is not found
  // and fails the test.
  size_t at = 0;
  for (std::string key : {"id", "name", "channel_type", "config", "description", "is_enabled", "role_id",
                          "role_name", "ws_connected", "created_at", "updated_at"}) {
    size_t found = r.body.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << r.body;
    at = found;
  }
  // The same eleven members as in the loop above, so an extra member in the answer fails here.
  EXPECT_EQ(created.size(), 11u);
  // The name was sent as " QQ bot " and comes back trimmed.
  EXPECT_EQ(created["name"], "QQ bot");
  EXPECT_EQ(created["config"]["app_secret"], "********");
  EXPECT_EQ(created["config"]["app_id"], "1024");
  EXPECT_TRUE(created["description"].is_null());
  EXPECT_EQ(created["role_id"], "default-assistant");
  EXPECT_FALSE(created["role_name"].get<std::string>().empty());
  EXPECT_EQ(created["ws_connected"], false);
  EXPECT_TRUE(bot_->Connects().empty()) << "creating does not connect";

  // Reads the row itself, since the answer shows the mask whatever is stored.
  const std::string stored = StoredConfig(created)["app_secret"].get<std::string>();
  EXPECT_TRUE(secret::IsSealed(stored)) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(Opened(stored), "s3cret-value");

  // The mask sent back keeps the stored secret (and is never stored as a secret of its own).
  Json back = created["config"];
  // The additional key shows below that a later config without it drops it, rather than being
  // merged into the old one.
  back["extra"] = "x";
  Json kept = Put(created, {{"config", back}});
  EXPECT_EQ(kept["config"]["app_secret"], "********");
  EXPECT_EQ(Opened(StoredConfig(created)["app_secret"].get<std::string>()), "s3cret-value");

  // A config given replaces the stored one whole; a new secret is stored sealed.
  Json replaced = Put(created, {{"config", {{"app_id", "1024"}, {"app_secret", "fresh"}}}});
  // The new config names neither key, so both must be gone; a merge would have kept them.
  EXPECT_FALSE(replaced["config"].contains("gateway_session_id"));
  EXPECT_FALSE(replaced["config"].contains("extra"));
  EXPECT_EQ(Opened(StoredConfig(created)["app_secret"].get<std::string>()), "fresh");

  // The bot gets the opened secret; the answer tells it runs.
  r = Call("POST", Path(created, "/connect"), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), J({{"success", true}, {"message", "QQ WebSocket 连接已启动"}}));
  // Read without waiting: the connect route has called the bot by the time it answers, unlike the
  // account switch, whose connects run in the background.
  ASSERT_EQ(bot_->Connects().size(), 1u);
  EXPECT_EQ(json::Parse(bot_->Connects()[0].config_json).value()["app_secret"], "fresh");
  EXPECT_EQ(Parse(Call("GET", kList, user_))[0]["ws_connected"], true);

  // Deleting disconnects first.
  EXPECT_EQ(Parse(Call("DELETE", Path(created), user_)), J({{"success", true}, {"message", "删除成功"}}));
  // Exactly one disconnect for this id: the earlier config updates caused none.
  EXPECT_EQ(bot_->Disconnects(), std::vector<int64_t>{created["id"].get<int64_t>()});
  EXPECT_EQ(Parse(Call("GET", kList, user_)), Json::array());
}

// A secret stored in plain text is passed to the bot as it is, is masked in answers like a sealed
// one, and is sealed by the next write even if that write only changes the name.
TEST_F(ChannelRoutesTest, OlderPlainSecretsStillWork) {
  const int64_t id = Insert(user_id_, "qq", R"({"app_id":"1","app_secret":"plain-old"})");
  auto r = Call("POST", Path(id, "/connect"), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(bot_->Connects().at(0).config_json).value()["app_secret"], "plain-old");
  EXPECT_EQ(Parse(Call("GET", kList, user_))[0]["config"]["app_secret"], "********");
  // The next write seals it.
  Put(Json{{"id", id}}, {{"name", "renamed"}});
  // The rename sent no config, so the seal found here comes from rewriting the stored one.
  const std::string stored = json::Parse(Stored(id).config_json).value()["app_secret"].get<std::string>();
  EXPECT_TRUE(secret::IsSealed(stored));
  EXPECT_EQ(Opened(stored), "plain-old");
}

// Runs one table of requests that must fail, then checks that none of them left a trace. Another
// user's channel answers 404 with the same text as a missing one, so the answer does not reveal
// that it exists.
TEST_F(ChannelRoutesTest, RefusedRequests) {
  const int64_t other_id = InsertUser("other", "secret123");
  const std::string other = Token(other_id, "other");
  const int64_t theirs = Insert(other_id, "qq", json::Dump(kQqConfig));
  const int64_t mine = Insert(user_id_, "qq", json::Dump(kQqConfig));
  const std::string foreign_role = AddRole("their-role", other_id);
  // An empty detail means that only the status is checked, and a null body means that the request
  // is sent without one.
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    Json body;
    int status;
    std::string detail;
  };
  // A body that would be accepted as it stands. The cases below copy it and change one member, so
  // the refusal must come from that member.
  const Json qq_named = {{"name", "n"}, {"channel_type", "qq"}, {"config", kQqConfig}};
  const Case cases[] = {
      {"GET", kList, "", nullptr, 401, ""},
      {"PUT", Path(theirs), user_, {{"name", "x"}}, 404, "渠道不存在"},
      {"DELETE", Path(theirs), user_, nullptr, 404, "渠道不存在"},
      {"POST", Path(theirs, "/connect"), user_, nullptr, 404, "渠道不存在"},
      {"POST", Path(theirs, "/disconnect"), user_, nullptr, 404, "渠道不存在"},
      {"GET", Path(theirs, "/allowed-senders"), user_, nullptr, 404, "渠道不存在"},
      {"PUT", std::string(kList) + "/0", user_, {{"name", "x"}}, 404, "渠道不存在"},
      {"PUT", std::string(kList) + "/-3", user_, {{"name", "x"}}, 404, "渠道不存在"},
      {"DELETE", std::string(kList) + "/abc", user_, nullptr, 404, "渠道不存在"},
      {"POST", kList, user_, {{"name", "n"}, {"channel_type", "wechat"}}, 400, "不支持的渠道类型"},
      {"POST", kList, user_, nullptr, 400, "不支持的渠道类型"},
      {"POST", kList, user_, {{"name", "n"}, {"channel_type", "qq"}, {"config", {{"app_id", "1"}}}}, 400,
       "请填写 QQ 机器人的 AppID 和 AppSecret"},
      {"POST", kList, user_, {{"name", " "}, {"channel_type", "qq"}, {"config", kQqConfig}}, 400, "请填写渠道名称"},
      {"POST", kList, user_, {{"name", "n"}, {"channel_type", "feishu"}, {"config", "text"}}, 400, "请填写完整的飞书配置"},
      {"POST", kList, user_, [&] { Json b = qq_named; b["role_id"] = "no-such-role"; return b; }(), 404,
       "关联的角色不存在"},
      {"POST", kList, user_, [&] { Json b = qq_named; b["role_id"] = foreign_role; return b; }(), 404,
       "关联的角色不存在"},
      {"PUT", Path(mine), user_, {{"role_id", foreign_role}}, 404, "关联的角色不存在"},
      {"PUT", Path(mine), user_, {{"channel_type", "telegram"}}, 400, "不支持的渠道类型"},
      {"POST", kList, user_, [&] { Json b = qq_named; b["config"]["allowed_sender_ids"] = "a"; return b; }(), 400,
       "发送者列表无效"},
      {"POST", Path(mine, "/connect"), other, nullptr, 404, "渠道不存在"},
      {"POST", Path(Insert(user_id_, "feishu", R"({"app_id":"a"})"), "/connect"), user_, nullptr, 400,
       "请填写完整的飞书配置"},
  };
  // All requests run against the same rows, so a case that changed something would show in the
  // checks after the loop.
  for (const auto& c : cases) {
    auto r = c.body.is_null() ? Call(c.method, c.path, c.token) : Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << json::Dump(c.body) << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(Detail(r), c.detail) << c.method << " " << c.path << " " << json::Dump(c.body);
    }
  }
  EXPECT_EQ(Stored(theirs).name, "raw") << "another user's channel is untouched";
  // The two are the QQ channel inserted at the top and the incomplete feishu one inserted inside
  // the table of cases.
  EXPECT_EQ(Parse(Call("GET", kList, user_)).size(), 2u) << "refused creates stored nothing";
  EXPECT_EQ(Parse(Call("GET", kList, other)).size(), 1u);
  EXPECT_TRUE(bot_->Connects().empty());
}

// Walks one channel through the update rules in order. It starts with a config that lacks its
// secret, and later steps build on the row that earlier ones left, so the order of the steps
// matters.
TEST_F(ChannelRoutesTest, UpdateRules) {
  const int64_t id = Insert(user_id_, "qq", R"({"app_id":"1"})");
  const Json ch = {{"id", id}};

  // A rename alone is not validated; enabling re-checks the stored config.
  EXPECT_EQ(Put(ch, {{"name", "renamed"}})["name"], "renamed");
  // The stored config has an AppID but no AppSecret, so switching the channel on is refused
  // although the request itself carries no config.
  auto r = Call("PUT", Path(id), user_, Json{{"is_enabled", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "请填写 QQ 机器人的 AppID 和 AppSecret");

  // Config, role and description go in with one request; the description " d " is trimmed like the
  // name.
  Json full = Put(ch, {{"config", kQqConfig}, {"role_id", "default-assistant"}, {"description", " d "}});
  EXPECT_EQ(full["description"], "d");
  EXPECT_EQ(full["role_id"], "default-assistant");

  // Disabling disconnects; a null flag disables; the connect route still connects.
  Json off = Put(ch, {{"is_enabled", false}});
  EXPECT_EQ(off["is_enabled"], false);
  // The bot is told to disconnect although this channel was not connected before, and the updates
  // up to here caused no other disconnect.
  EXPECT_EQ(bot_->Disconnects(), std::vector<int64_t>{id});
  Put(ch, {{"is_enabled", true}});
  EXPECT_EQ(Put(ch, {{"is_enabled", nullptr}})["is_enabled"], false);
  // Succeeds while is_enabled is false, because the flag does not bar a connect that is asked for
  // by hand.
  EXPECT_EQ(Call("POST", Path(id, "/connect"), user_).status, 200);
  EXPECT_EQ(bot_->Connects().size(), 1u);
  r = Call("POST", Path(id, "/disconnect"), user_);
  EXPECT_EQ(Parse(r), J({{"success", true}, {"message", "QQ WebSocket 已断开"}}));

  // An empty role id clears the role; a role deleted later answers as none while the row keeps it.
  EXPECT_TRUE(Put(ch, {{"role_id", ""}})["role_id"].is_null());
  EXPECT_TRUE(Stored(id).role_id.empty());
  AddRole("mine-role", user_id_);
  EXPECT_EQ(Put(ch, {{"role_id", "mine-role"}})["role_name"], "Role mine-role");
  // Deletes the role behind the routes' back, so that nothing gets the chance to clear the
  // reference in the channel row.
  ASSERT_TRUE(db::DeleteWhere(DB(), agent::model::RoleModel(), "role_id = ?", {db::V("mine-role")}));
  Json listed = Parse(Call("GET", kList, user_))[0];
  EXPECT_TRUE(listed["role_id"].is_null());
  EXPECT_TRUE(listed["role_name"].is_null());
  // The answer hides the lost role when the row is read; the stored id is not rewritten.
  EXPECT_EQ(Stored(id).role_id, "mine-role");

  // A config that is no object reads as empty: fine for a type that needs nothing, refused for QQ.
  r = Call("PUT", Path(id), user_, Json{{"config", Json::array({1})}});
  EXPECT_EQ(r.status, 400);
}

// Follows the sender list through its own route and through the channel update, which share one
// stored config: a change made by either shows in the other.
TEST_F(ChannelRoutesTest, AllowedSenders) {
  Json ch = Create({{"name", "n"}, {"channel_type", "qq"}, {"config", kQqConfig}});
  const std::string path = Path(ch, "/allowed-senders");
  EXPECT_EQ(Parse(Call("GET", path, user_)),
            J({{"allowed_sender_ids", Json::array()}, {"recent_senders", Json::array()}}));

  // A chat bound to the channel shows among the recent senders.
  agent::model::Session s;
  s.session_id = "sess-bound";
  s.user_id = user_id_;
  s.name = "chat";
  // These keys tie the session to the channel. The recent sender is built from them: sender_id
  // becomes id, and sender_name becomes name.
  s.config_json = json::Dump(Json{{"source", "qq"},
                                  {"channel_id", ch["id"]},
                                  {"peer_type", "private"},
                                  {"sender_id", "u-77"},
                                  {"sender_name", "Ann"}});
  ASSERT_TRUE(db::Insert(DB(), agent::model::SessionModel(), s));

  // Entries are trimmed, then blanks and repeats are dropped in order: " u-77 ", "u-77", "" and
  // "*" leave "u-77" and "*".
  auto r = Call("PUT", path, user_, Json{{"allowed_sender_ids", Json::array({" u-77 ", "u-77", "", "*"})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json expected = {{"allowed_sender_ids", Json::array({"u-77", "*"})},
                         {"recent_senders", Json::array({Json{{"id", "u-77"},
                                                              {"name", "Ann"},
                                                              {"peer_type", "private"},
                                                              {"session_id", "sess-bound"}}})}};
  EXPECT_EQ(Parse(r), J(expected));
  EXPECT_EQ(Parse(Call("GET", path, user_)), J(expected));

  // A sender id of 129 characters is too long, and one bad entry refuses the whole list.
  r = Call("PUT", path, user_, Json{{"allowed_sender_ids", Json::array({std::string(129, 'x')})}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "发送者列表无效");
  // A body without the list is an error and is not read as an empty list, which would have cleared
  // the stored one.
  r = Call("PUT", path, user_, Json::object());
  EXPECT_EQ(r.status, 400);

  // A channel PUT whose config lacks the list keeps it; one that gives it replaces it.
  Json same = Put(ch, {{"config", ch["config"]}});
  EXPECT_EQ(same["config"]["allowed_sender_ids"], Json::array({"u-77", "*"}));
  Json changed = Put(ch, {{"config", {{"app_id", "1"}, {"app_secret", "********"}, {"allowed_sender_ids", {"z"}}}}});
  EXPECT_EQ(changed["config"]["allowed_sender_ids"], Json::array({"z"}));
  // Both updates sent the mask as the secret, and the original one is still there.
  EXPECT_EQ(Opened(StoredConfig(ch)["app_secret"].get<std::string>()), "s3cret-value");
}

// The routes for a desktop that changes accounts: each acts on the user of the token, and the
// answer to an activation tells how many connects were started.
TEST_F(ChannelRoutesTest, DesktopAccountSwitch) {
  const int64_t id = Insert(user_id_, "qq", json::Dump(kQqConfig));
  EXPECT_EQ(Parse(Call("POST", std::string(kList) + "/activate-current-user", user_)),
            J({{"success", true}, {"started", 1}}));
  // The answer may arrive before the background task has reached the bot, so the test waits here
  // before it reads the list.
  ASSERT_TRUE(bot_->AwaitConnects(1));
  EXPECT_EQ(bot_->Connects()[0].id, id);
  bot_->Reset();
  // The user is already active, so nothing is started and the count is 0.
  EXPECT_EQ(Parse(Call("POST", std::string(kList) + "/activate-current-user", user_)),
            J({{"success", true}, {"started", 0}}));
  // The admin's request succeeds but is ignored, since another user's channels are the ones
  // running.
  EXPECT_EQ(Parse(Call("POST", std::string(kList) + "/deactivate-current-user", admin_)), J({{"success", true}}));
  EXPECT_TRUE(bot_->Disconnects().empty()) << "not the active user";
  EXPECT_EQ(Parse(Call("POST", std::string(kList) + "/deactivate-current-user", user_)), J({{"success", true}}));
  EXPECT_EQ(bot_->Disconnects(), std::vector<int64_t>{id});
}

}  // namespace
}  // namespace orv::test
