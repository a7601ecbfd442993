// The QR login through the channel routes of a real server against the fake iLink service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/secret/secret.h"
#include "fakes/openai_server.h"
#include "fakes/weixin_platform.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/weixin/manager.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

constexpr const char* kChannels = "/api/agent/channels";

// The fake exists before the server, whose settings name it.
struct WeixinFake {
  fakes::WeixinPlatform platform_;
};

// Base order matters: WeixinFake comes first, so platform_ is constructed before the constructor
// below reads its URL, and it is destroyed only after the server in BackofficeTest has gone.
// Swapping the two bases would read a member that does not exist yet.
class WeixinLoginTest : public WeixinFake, public BackofficeTest {
 protected:
  // Both service addresses lead to the one fake, with the CDN under its /c2c path, so no test
  // depends on the network.
  WeixinLoginTest()
      : BackofficeTest("weixin_ilink_base_url = " + platform_.URL() + "\nweixin_cdn_base_url = " + platform_.URL() +
                       "/c2c\n") {}

  // Reads the current options, changes two and writes them all back, so the other settings stay as
  // the server made them. The server must be up first, because the manager is one of its services.
  void SetUp() override {
    BackofficeTest::SetUp();
    agent::weixin::Options options = Manager().options();
    // Bounds how long one poll waits for the platform's status answer.
    // ASlowOrFailedStatusQueryIsStillWaiting relies on this limit to end a poll whose answer is
    // held back.
    options.status_query = std::chrono::milliseconds(300);
    // Ignores the requested duration and waits 5 ms instead, so retry waits cost almost nothing.
    // Waiting on the context rather than sleeping lets a cancellation still end the wait early.
    options.wait = [](const ContextPtr& ctx, std::chrono::milliseconds) {
      return ctx->WaitFor(std::chrono::milliseconds(5));
    };
    Manager().SetOptions(options);
  }

  agent::weixin::Manager& Manager() { return server_.server().Services().Get<agent::weixin::Manager>(); }
  secret::KeyCache& Keys() { return server_.server().Services().Get<secret::KeyCache>(); }

  // Creates the channel through the real route and returns its id. A Weixin channel starts with an
  // empty config, since the login fills it in later; another type gets an app id and secret. The
  // status check is an EXPECT because gtest's ASSERT macros work only in functions returning void.
  int64_t CreateChannel(const std::string& token, const std::string& type = "weixin") {
    Json config = type == "weixin" ? Json::object() : Json{{"app_id", "a"}, {"app_secret", "s"}};
    auto r = Call("POST", kChannels, token,
                  Json{{"name", "微信"}, {"channel_type", type}, {"config", config}, {"role_id", "default-assistant"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r)["id"].get<int64_t>();
  }
  // Builds the path without checking the id, so tests can also ask for channels such as 0 or -3.
  static std::string Login(int64_t id) { return std::string(kChannels) + "/" + std::to_string(id) + "/weixin/login"; }
  static std::string Poll(int64_t id, const std::string& login) { return Login(id) + "/" + login + "/poll"; }

  // Acts as user_, so the channel must belong to that user; calls for other owners or other tokens
  // are written out with Call.
  Json Start(int64_t id) {
    auto r = Call("POST", Login(id), user_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // An empty code sends no body at all. A code of blanks is not empty here, so it does go out as
  // "verify_code", and dropping it is left to the server.
  HttpResponse PollCall(int64_t id, const std::string& login, const std::string& code = "") {
    return code.empty() ? Call("POST", Poll(id, login), user_) : Call("POST", Poll(id, login), user_, Json{{"verify_code", code}});
  }
  // Reads the row itself rather than the API's answer, which masks the token. Gives a null Json
  // when the row is missing or its text does not parse.
  Json StoredConfig(int64_t id) {
    auto c = db::FindById(DB(), agent::model::ChannelModel(), id);
    return c ? json::Parse(c->config_json).value_or(Json()) : Json();
  }
  // The query of the latest status call.
  std::string LastStatusQuery() {
    auto calls = platform_.CallsTo("/ilink/bot/get_qrcode_status");
    return calls.empty() ? "" : calls.back().query;
  }
};

// Each row makes a login, queues one platform answer, polls once to compare the reply, then polls
// again to see whether the login is still there. The cases after the loop cover platform errors.
TEST_F(WeixinLoginTest, StatusTable) {
  const int64_t id = CreateChannel(user_);
  struct Case {
    std::string status;
    std::string answer_status;
    std::string message;
    // True when the login can be polled again afterwards. It also decides the QR address in the
    // answer: the original one while the login lives, an empty string once it is dropped.
    bool keeps_login;
  };
  // Two rows show the normalising. An empty status becomes "wait". " Scaned " loses its blanks but
  // keeps its capital, so it does not match "scaned" and gets the default text.
  // "verify_code_blocked" keeps its login even though its message asks for a new code.
  const Case cases[] = {
      {"expired", "expired", "二维码已过期，请重新生成", false},
      {"binded_redirect", "binded_redirect", "该微信机器人已经绑定", false},
      {"need_verifycode", "need_verifycode", "请输入手机微信显示的数字", true},
      {"verify_code_blocked", "verify_code_blocked", "多次输入错误，请重新生成二维码", true},
      {"scaned", "scaned", "已扫码，请在手机上确认", true},
      {"scaned_but_redirect", "scaned_but_redirect", "正在切换微信服务节点", true},
      {"wait", "wait", "请使用手机微信扫码", true},
      {"", "wait", "请使用手机微信扫码", true},
      {" Scaned ", "Scaned", "请使用手机微信扫码", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Every row needs a login of its own, because the "expired" and "binded_redirect" rows remove
    // theirs.
    Json started = Start(id);
    EXPECT_EQ(started["status"], "wait");
    EXPECT_EQ(started["message"], "请使用手机微信扫码");
    EXPECT_TRUE(started["qrcode_url"].get<std::string>().starts_with("https://qr.example/"));
    EXPECT_EQ(started["login_id"].get<std::string>().size(), 36u);
    const std::string login = started["login_id"];
    // Only one answer is queued, so the second poll below gets whatever the fake replies by
    // default. That is why it checks the HTTP status and not the login's status.
    platform_.QueueStatus({{"ret", 0}, {"status", c.status}});
    auto r = PollCall(id, login);
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = Parse(r);
    EXPECT_EQ(answer["login_id"], login);
    EXPECT_EQ(answer["status"], c.answer_status);
    EXPECT_EQ(answer["message"], c.message);
    EXPECT_EQ(answer["qrcode_url"], c.keeps_login ? started["qrcode_url"] : Json(""));
    // A dropped login is reported as not existing, with a 500, the same answer as for an id used
    // with the wrong channel.
    auto again = PollCall(id, login);
    if (c.keeps_login) {
      EXPECT_EQ(again.status, 200) << again.body;
    } else {
      EXPECT_EQ(again.status, 500);
      EXPECT_EQ(Detail(again), "微信登录状态不存在，请重新生成二维码");
    }
  }

  // "confirmed" without the bot's id is the platform's failure, and the login stays.
  const std::string login = Start(id)["login_id"];
  platform_.QueueStatus({{"ret", 0}, {"status", "confirmed"}, {"bot_token", "t"}});
  auto incomplete = PollCall(id, login);
  EXPECT_EQ(incomplete.status, 502);
  EXPECT_EQ(Detail(incomplete), "微信扫码已确认，但没有返回完整机器人凭据");
  // A non-zero "ret" is an error shown to the caller, with the number and "errmsg" joined: 7 and
  // "busy" become "ret=7 busy". Like the incomplete confirmation, it leaves the login in place, so
  // the last poll succeeds.
  platform_.QueueStatus({{"ret", 7}, {"errmsg", "busy"}});
  auto refused = PollCall(id, login);
  EXPECT_EQ(Detail(refused), "查询微信扫码状态失败: ret=7 busy");
  EXPECT_EQ(PollCall(id, login).status, 200);
}

// Checks that a login id works only together with the channel it was made for, and that the
// channel must be a Weixin one belonging to the caller.
TEST_F(WeixinLoginTest, LoginsBelongToTheirChannelAndOwner) {
  const int64_t id = CreateChannel(user_);
  const int64_t other = CreateChannel(user_);
  const int64_t qq = CreateChannel(user_, "qq");
  const int64_t theirs = CreateChannel(admin_);
  const std::string login = Start(id)["login_id"];

  // Both channels belong to the same user, so ownership alone does not let a login move from one
  // to the other.
  auto foreign = PollCall(other, login);
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(Detail(foreign), "微信登录状态不存在，请重新生成二维码");
  EXPECT_EQ(Call("POST", Login(qq), user_).status, 400);
  EXPECT_EQ(Detail(Call("POST", Login(qq), user_)), "该渠道不是微信渠道");
  // Another user's channel, impossible ids and an id that is not a number all give the same 404
  // and text, so the answer does not tell a caller that someone else's channel exists.
  for (const std::string& path : {Login(theirs), Poll(theirs, login), Login(0), Login(-3), std::string(kChannels) + "/x/weixin/login"}) {
    auto r = Call("POST", path, user_);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Detail(r), "渠道不存在");
  }
  EXPECT_EQ(Call("POST", Login(id), "").status, 401);
  EXPECT_EQ(PollCall(id, login).status, 200) << "the login survives the refusals";
}

TEST_F(WeixinLoginTest, AnOldLoginExpiresWithoutAsking) {
  const int64_t id = CreateChannel(user_);
  auto options = Manager().options();
  // With a lifetime of zero a login is too old as soon as any time has passed. The option is set
  // before Start, so the login is made and polled under the same setting.
  options.login_lifetime = std::chrono::milliseconds(0);
  Manager().SetOptions(options);
  const std::string login = Start(id)["login_id"];
  // Lets the clock move on, so the login's age is surely above zero when it is polled.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Json answer = Parse(PollCall(id, login));
  EXPECT_EQ(answer["status"], "expired");
  EXPECT_EQ(answer["message"], "二维码已过期，请重新生成");
  EXPECT_EQ(answer["qrcode_url"], "");
  // The age is checked before the platform is asked, so no status query arrives. The first poll
  // reports "expired" and drops the login, and the second finds nothing.
  EXPECT_TRUE(platform_.CallsTo("/ilink/bot/get_qrcode_status").empty());
  EXPECT_EQ(Detail(PollCall(id, login)), "微信登录状态不存在，请重新生成二维码");
}

TEST_F(WeixinLoginTest, ASlowOrFailedStatusQueryIsStillWaiting) {
  const int64_t id = CreateChannel(user_);
  Json started = Start(id);
  const std::string login = started["login_id"];
  // The fake holds back its status answer, so the poll ends at the 300 ms limit from SetUp.
  // Running out of time is reported as "wait" with the same QR address, and the page can simply
  // poll again.
  platform_.HoldStatus(true);
  Json held = Parse(PollCall(id, login));
  platform_.HoldStatus(false);
  EXPECT_EQ(held["status"], "wait");
  EXPECT_EQ(held["qrcode_url"], started["qrcode_url"]);

  // An HTTP 500 and a body that is not JSON both count as no news yet. This differs from a
  // readable answer with a non-zero "ret", which StatusTable expects to surface as an error.
  platform_.Queue("/ilink/bot/get_qrcode_status", {500, "oops"});
  EXPECT_EQ(Parse(PollCall(id, login))["status"], "wait");
  platform_.Queue("/ilink/bot/get_qrcode_status", {200, "not json"});
  EXPECT_EQ(Parse(PollCall(id, login))["status"], "wait");
}

TEST_F(WeixinLoginTest, VerifyCodeIsSentTrimmedAndOnlyWhenGiven) {
  const int64_t id = CreateChannel(user_);
  const std::string login = Start(id)["login_id"];
  ASSERT_EQ(PollCall(id, login).status, 200);
  EXPECT_EQ(LastStatusQuery(), "qrcode=qr-1");
  // Three blanks pass the empty check in PollCall and reach the server, which trims them to
  // nothing and leaves the parameter out of the query.
  ASSERT_EQ(PollCall(id, login, "   ").status, 200);
  EXPECT_EQ(LastStatusQuery(), "qrcode=qr-1");
  // Only the outer blanks go. The inner one is kept and encoded as a plus sign, so " 12 34 " is
  // sent as "12+34".
  ASSERT_EQ(PollCall(id, login, " 12 34 ").status, 200);
  EXPECT_EQ(LastStatusQuery(), "qrcode=qr-1&verify_code=12+34");
  // The query is compared with the previous one: had the server asked the platform despite the bad
  // body, the latest call would no longer carry the old code.
  ASSERT_EQ(Call("POST", Poll(id, login), user_, std::string("not json")).status, 400);
  EXPECT_EQ(LastStatusQuery(), "qrcode=qr-1&verify_code=12+34") << "a body that does not decode asks nothing";
}

TEST_F(WeixinLoginTest, ARedirectMovesLaterPollsAndBecomesTheBaseAddress) {
  const int64_t id = CreateChannel(user_);
  // A second fake plays the node the login is moved to, so the calls each one receives show where
  // a poll went.
  fakes::WeixinPlatform node;
  const std::string login = Start(id)["login_id"];

  // A host without a scheme is reached over https: the plain fake never hears of it.
  platform_.QueueStatus({{"ret", 0}, {"status", "scaned_but_redirect"}, {"redirect_host", platform_.HostPort()}});
  // The redirect itself is still answered by the first address; it takes effect from the next poll
  // on.
  EXPECT_EQ(Parse(PollCall(id, login))["status"], "scaned_but_redirect");
  const size_t before = platform_.CallsTo("/ilink/bot/get_qrcode_status").size();
  EXPECT_EQ(Parse(PollCall(id, login))["status"], "wait");
  // The unchanged count shows that the poll left the old address. Its https request cannot succeed
  // against a plain HTTP fake, and that failure reads as "wait".
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/get_qrcode_status").size(), before);

  // A later redirect with a scheme, then "confirmed" without "baseurl" there.
  const std::string login2 = Start(id)["login_id"];
  // The trailing slash is there on purpose: the stored "base_url" below must equal the node's URL
  // without it.
  platform_.QueueStatus({{"ret", 0}, {"status", "scaned_but_redirect"}, {"redirect_host", node.URL() + "/"}});
  ASSERT_EQ(PollCall(id, login2).status, 200);
  node.QueueStatus({{"ret", 0}, {"status", "confirmed"}, {"bot_token", fakes::WeixinPlatform::kToken},
                    {"ilink_bot_id", "bot@im.bot"}, {"ilink_user_id", "owner@im.wechat"}});
  auto r = PollCall(id, login2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["status"], "confirmed");
  // The node sees one status call, the confirming one, since the redirect came from the first
  // fake.
  EXPECT_EQ(node.CallsTo("/ilink/bot/get_qrcode_status").size(), 1u);
  EXPECT_EQ(StoredConfig(id)["base_url"], node.URL());
  // The message loop polls the node too, so the stored address is really used and not just saved.
  EXPECT_TRUE(node.WaitUntil([&] { return !node.CallsTo("/ilink/bot/getupdates").empty(); }));
  // Ends the loop while node still exists: node is a local of this test, but the server lives in
  // the fixture and outlasts it.
  Call("POST", std::string(kChannels) + "/" + std::to_string(id) + "/disconnect", user_);
}

TEST_F(WeixinLoginTest, TheTenNewestTokensGoOpened) {
  const int64_t first = CreateChannel(user_);
  platform_.Queue("/ilink/bot/get_bot_qrcode", {200, R"({"ret":0,"qrcode":"q","qrcode_img_content":"u"})"});
  Start(first);
  // With no linked channel the list is sent as an empty array, neither left out nor null.
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/get_bot_qrcode").back().json["local_token_list"], Json::array());

  // Eleven rows, one more than the limit of ten, inserted directly because a login for each would
  // be slow. Their tokens are sealed with the server's own keys, so it has to open them before
  // sending.
  std::vector<int64_t> ids;
  for (int i = 0; i < 11; ++i) {
    agent::model::Channel c;
    c.user_id = user_id_;
    c.name = "w" + std::to_string(i);
    c.channel_type = "weixin";
    c.config_json = agent::model::SealedChannelConfigText(Keys(), Json{{"bot_token", "tok-" + std::to_string(i)}}).value();
    ASSERT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
  }
  CreateChannel(admin_);  // another user's tokens never go
  Start(first);
  const auto call = platform_.CallsTo("/ilink/bot/get_bot_qrcode").back();
  Json expected = Json::array();
  // Newest first: tok-10 down to tok-1. The oldest, tok-0, falls off the end, and the first
  // channel takes no place because it has no token.
  for (int i = 10; i >= 1; --i) expected.push_back("tok-" + std::to_string(i));
  EXPECT_EQ(call.json["local_token_list"], expected);
  EXPECT_EQ(call.query, "bot_type=3");
  EXPECT_FALSE(call.HasHeader("Authorization"));

  // A QR answer without the code, or with an error.
  platform_.Queue("/ilink/bot/get_bot_qrcode", {200, R"({"ret":0,"qrcode":"q"})"});
  // The queued answer has "ret" 0 but lacks the QR content, so success by number alone is not
  // enough.
  EXPECT_EQ(Detail(Call("POST", Login(first), user_)), "微信服务未返回有效二维码");
  platform_.Queue("/ilink/bot/get_bot_qrcode", {200, R"({"ret":5,"errmsg":"no"})"});
  EXPECT_EQ(Detail(Call("POST", Login(first), user_)), "生成微信二维码失败: ret=5 no");
}

// The whole link: confirmed, the token sealed on the row (nowhere readable in the database
// files) and masked in answers, the keys the row had kept, and the loop running.
TEST_F(WeixinLoginTest, ConfirmedLinksTheChannelAndSealsTheToken) {
  const int64_t id = CreateChannel(user_);
  // Gives the row state from before the login. The checks below expect linking to keep the context
  // tokens but to clear the cursor.
  ASSERT_TRUE(db::UpdateJSONColumn(DB(), "agent_channels", "config_json", id, [](Json& c) -> Result<> {
    c["context_tokens"] = {{"someone", "ctx-old"}};
    c["get_updates_buf"] = "old-cursor";
    return orv::Ok();
  }));
  const std::string login = Start(id)["login_id"];
  // A distinctive text, so the search through the data files at the end cannot match something
  // else by chance.
  const std::string token = "weixin-bot-token-7f3a9c";
  platform_.SetToken(token);
  platform_.QueueStatus({{"ret", 0}, {"status", "confirmed"}, {"bot_token", token}, {"ilink_bot_id", "bot@im.bot"},
                         {"baseurl", platform_.URL()}, {"ilink_user_id", "owner@im.wechat"}});
  auto r = PollCall(id, login);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole answer, so an extra field, such as the token, would fail the test.
  EXPECT_EQ(json::SortedKeys(Parse(r)), json::SortedKeys(Json{{"login_id", login}, {"qrcode_url", ""},
                                                               {"status", "confirmed"}, {"message", "微信连接成功"}}));
  Json stored = StoredConfig(id);
  // Checks both halves: the stored value has the sealed form, and opening it with the server's
  // keys gives the original token back.
  EXPECT_TRUE(secret::IsSealed(stored["bot_token"].get<std::string>()));
  EXPECT_EQ(secret::Open(Keys(), stored["bot_token"].get<std::string>()).value_or(""), token);
  EXPECT_EQ(stored["ilink_bot_id"], "bot@im.bot");
  EXPECT_EQ(stored["base_url"], platform_.URL());
  EXPECT_EQ(stored["owner_weixin_user_id"], "owner@im.wechat");
  EXPECT_EQ(stored["get_updates_buf"], "");
  EXPECT_EQ(stored["context_tokens"], Json({{"someone", "ctx-old"}}));

  Json listed = Parse(Call("GET", kChannels, user_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["config"]["bot_token"], "********");
  // The channel already counts as connected once the confirming poll has returned, without a
  // separate connect call.
  EXPECT_EQ(listed[0]["ws_connected"], true);
  // The loop runs apart from the request, so its first poll has to be waited for before the
  // recorded calls are read.
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.CallsTo("/ilink/bot/getupdates").empty(); }));
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/msg/notifystart").front().Header("Authorization"), "Bearer " + token);
  // The first poll starts from an empty cursor, not from "old-cursor", which shows that the loop
  // uses the row as the login left it.
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/getupdates").front().json["get_updates_buf"], "");

  // Reads the raw bytes of every regular file under the data directory, not only the main database
  // file, so a copy left in a side file would be found as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server_.DataDir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(token), std::string::npos) << entry.path();
  }

  auto disconnected = Call("POST", std::string(kChannels) + "/" + std::to_string(id) + "/disconnect", user_);
  EXPECT_EQ(Parse(disconnected)["message"], "微信消息通道已断开");
  // The stop notice is not part of the disconnect answer, so the test waits for it to arrive.
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.CallsTo("/ilink/bot/msg/notifystop").empty(); }));
  EXPECT_EQ(Parse(Call("GET", kChannels, user_))[0]["ws_connected"], false);
}

// The whole road through the real server: a channel linked by its login routes, a Weixin
// user's "hi" answered by the built-in runtime through a fake model, and the owner's own
// "bash" request run without asking anyone.
TEST_F(WeixinLoginTest, ALinkedChannelAnswersAndTheOwnersCommandRuns) {
  fakes::OpenAIServer provider;
  // The provider and its model are both marked as default, so the channel's turns reach the fake
  // model without naming one.
  auto made = Call("POST", "/api/agent/providers", admin_,
                   Json{{"name", "Fake"}, {"base_url", provider.BaseURL()}, {"api_key", "sk-fake"}, {"is_default", true},
                        {"models", {{{"name", "M1"}, {"model_id", "m1"}, {"is_default", true}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  platform_.SetPollHold(std::chrono::milliseconds(100));

  const int64_t id = CreateChannel(user_);
  const std::string login = Start(id)["login_id"];
  // This answer has no "baseurl" and no redirect came before it, yet the messages below travel
  // through platform_, the address from the settings.
  platform_.QueueStatus({{"ret", 0}, {"status", "confirmed"}, {"bot_token", fakes::WeixinPlatform::kToken},
                         {"ilink_bot_id", "bot@im.bot"}, {"ilink_user_id", "owner@im.wechat"}});
  Json confirmed = Parse(PollCall(id, login));
  ASSERT_EQ(confirmed["status"], "confirmed");
  EXPECT_EQ(confirmed["message"], "微信连接成功");
  EXPECT_EQ(Parse(Call("GET", kChannels, user_))[0]["config"]["bot_token"], "********");

  // Collects the text replies sent to one user, in the order they arrived. Items of other types,
  // such as tool progress, are skipped.
  auto texts = [&](const std::string& to) {
    std::vector<std::string> out;
    for (const auto& c : platform_.CallsTo("/ilink/bot/sendmessage")) {
      const Json& msg = c.json["msg"];
      if (msg["to_user_id"] == to && msg["item_list"][0]["type"] == 1)
        out.push_back(msg["item_list"][0]["text_item"]["text"]);
    }
    return out;
  };
  // Both messages below carry "message_id" 1, and each still gets its own answer.
  auto message = [](const std::string& from, const std::string& text, const std::string& token) {
    return Json{{"message_id", 1}, {"from_user_id", from}, {"message_type", 1}, {"context_token", token},
                {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
  };

  provider.Play(std::move(fakes::ChatScript::Stream().Text("Hello").Text(" world").Done()));
  platform_.QueueMessage(message("friend@im.wechat", "hi", "ctx-friend"));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !texts("friend@im.wechat").empty(); }, std::chrono::seconds(30)));
  // The two streamed pieces arrive as one message, not as one per piece.
  EXPECT_EQ(texts("friend@im.wechat"), std::vector<std::string>{"Hello world"});
  // A reply carries the context token of the message it answers. This runs before the owner
  // writes, so "ctx-friend" is the only token expected.
  for (const auto& c : platform_.CallsTo("/ilink/bot/sendmessage"))
    EXPECT_EQ(c.json["msg"]["context_token"], "ctx-friend");

  // The shell has to work out 6*7, so "weixin-42" can only come from real output: the command
  // text, which also goes back to the model, holds "weixin-$((6*7))". The second script answers
  // the request that follows the tool call and ends the turn.
  provider.Play(std::move(fakes::ChatScript::Stream()
                              .ToolCall(0, "call-1", "bash", json::Dump(Json{{"command", "echo weixin-$((6*7))"}}))
                              .Finish("tool_calls")
                              .Done()));
  provider.Play(std::move(fakes::ChatScript::Stream().Text("done").Done()));
  platform_.QueueMessage(message("owner@im.wechat", "run echo", "ctx-owner"));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !texts("owner@im.wechat").empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(texts("owner@im.wechat"), std::vector<std::string>{"done"});
  bool tool_result_seen = false;
  for (const auto& r : provider.Requests())
    if (json::Dump(r.body).find("weixin-42") != std::string::npos) tool_result_seen = true;
  EXPECT_TRUE(tool_result_seen) << "the command ran and its output went back to the model";
  // Tool progress went to the owner too (a task of its own each, so not ordered).
  EXPECT_TRUE(platform_.WaitUntil([&] {
    // A set, because the order is not fixed: 1 is the text, 11 the start of the tool and 12 its
    // result. The check repeats until all three have arrived.
    std::set<int> seen;
    for (const auto& c : platform_.CallsTo("/ilink/bot/sendmessage"))
      if (c.json["msg"]["to_user_id"] == "owner@im.wechat") seen.insert(c.json["msg"]["item_list"][0]["type"].get<int>());
    return seen == std::set<int>{1, 11, 12};
  }));
}

}  // namespace
}  // namespace orv::test
