// The IM channel binding of a session: what the settings show, and the move to another session
// with its Feishu authorisation cache, through the real server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "modules/agent/model/channel.h"
#include "modules/agent/session/binding.h"
#include "modules/agent/session/push_fixture.h"

namespace orv::agent::session {
namespace {

// These rules read only the config JSON, so no server is started. A binding counts when the
// source, a non-zero numeric channel id and a peer are all present; if one is lacking, platform
// and peer both come back empty.
TEST(BindingRules, WhatCountsAsAnActiveBinding) {
  struct Case {
    std::string name;
    Json config;
    std::string platform;
    std::string peer;
  };
  // Platform names are compared without regard to case and peers are trimmed, so "WeChat" with "
  // p1 " gives weixin and p1. A blank peer_id falls through to the platform's own key: " " with
  // qq_target_id "g1" gives g1. A peer_id that is a number, such as 5, is no peer, and the channel
  // id "12" as text is no channel.
  const Case cases[] = {
      {"WeChat is weixin", {{"source", "WeChat"}, {"channel_id", 3}, {"peer_id", " p1 "}}, "weixin", "p1"},
      {"feishu falls back to the open id", {{"source", "feishu"}, {"channel_id", 3}, {"feishu_open_id", "ou"}}, "feishu", "ou"},
      {"qq target id", {{"source", "QQ"}, {"channel_id", 3}, {"peer_id", " "}, {"qq_target_id", "g1"}}, "qq", "g1"},
      {"a channel id in text", {{"source", "qq"}, {"channel_id", "12"}, {"peer_id", "p"}}, "", ""},
      {"channel 0", {{"source", "qq"}, {"channel_id", 0}, {"peer_id", "p"}}, "", ""},
      {"feishu without any peer key", {{"source", "feishu"}, {"channel_id", 3}, {"peer_id", 5}}, "", ""},
      {"no source", {{"channel_id", 3}, {"peer_id", "p"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto b = ActiveChannelBinding(c.config);
    EXPECT_EQ(b.platform, c.platform) << c.name;
    EXPECT_EQ(b.peer_id, c.peer) << c.name;
  }
  // The blank peer_type is skipped, so chat_type decides, again in any letter case.
  EXPECT_EQ(ChannelConversationType(Json{{"peer_type", " "}, {"chat_type", "Group_Chat"}}), "group");
  EXPECT_EQ(ChannelConversationType(Json{{"chat_type", "p2p"}}), "private");
  // The empty chat_name is passed over, and the platform's own sender name wins over the general
  // sender_name.
  EXPECT_EQ(ChannelConversationName(Json{{"chat_name", ""}, {"feishu_sender_name", "小王"}, {"sender_name", "x"}}), "小王");
  EXPECT_EQ(ChannelPlatformName("wecom"), "企业微信");
  // A platform without a display name is shown by its raw name.
  EXPECT_EQ(ChannelPlatformName("matrix"), "matrix");
  // The keys depend on the platform: a qq key does not belong to a feishu binding, and the bare
  // platform name is not a key at all.
  EXPECT_TRUE(IsChannelBindingKey("feishu_open_id", "feishu"));
  EXPECT_FALSE(IsChannelBindingKey("qq_scope", "feishu"));
  EXPECT_FALSE(IsChannelBindingKey("feishu", "feishu"));
}

// Gives each test a running server with one feishu channel owned by the calling user. Bindings are
// written straight into the session rows and authorisation caches straight onto disk, so a test
// can set up states without going through the routes, then act through the routes and compare rows
// and files.
class BindingRoutes : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    model::Channel c;
    c.user_id = user_id_;
    c.name = "飞书机器人";
    c.channel_type = "feishu";
    // This app_id is part of the cache file's name, so it must stay in step with the "cli_app" in
    // CachePath.
    c.config_json = R"({"app_id":"cli_app"})";
    ASSERT_TRUE(db::Insert(DB(), model::ChannelModel(), c));
    // The insert fills in the row's id, which FeishuBinding then puts into the configs. A failed
    // insert stops here and the test body does not run.
    channel_id_ = c.id;
  }

  // Mixes three kinds of key on purpose: those that travel with a feishu binding, the session's
  // own settings (model_name, enabled_skills), and a qq key that a feishu transfer must leave
  // behind.
  Json FeishuBinding() const {
    return Json{{"source", "feishu"},          {"channel_id", channel_id_},   {"receive_id", "oc_1"},
                {"chat_type", "group"},        {"chat_name", "项目群"},       {"feishu_open_id", "ou_1"},
                {"feishu_history_version", 2}, {"model_name", "gpt-x"},       {"enabled_skills", Json::array({"a"})},
                {"qq_scope", "stray"}};
  }

  // The config replaces whatever NewSession stored. A user of 0 stands for the fixture's own user.
  std::string SessionWith(const Json& config, const std::string& type = "ai", int64_t user = 0) {
    std::string id = NewSession(user ? user : user_id_, "scripted", type);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(db::UpdateWhere(DB(), model::SessionModel(), {{"config_json", db::V(json::Dump(config))}},
                                "session_id = ?", {db::V(id)}));
    return id;
  }

  // The session id is in the file name, so moving an authorisation means a different file, not an
  // edit of a shared one.
  std::string CachePath(const std::string& session_id) {
    return server_.StaticDir() + "/feishu/token_cache/cli_app_session_" + session_id + ".json";
  }
  void WriteCache(const std::string& session_id, const std::string& bytes, mode_t mode = 0600) {
    std::filesystem::create_directories(server_.StaticDir() + "/feishu/token_cache");
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the mode is set. The explicit chmod makes the mode exact whatever the umask.
    std::ofstream(CachePath(session_id)) << bytes;
    ::chmod(CachePath(session_id).c_str(), mode);
  }
  std::string ReadCache(const std::string& session_id) {
    return std::filesystem::exists(CachePath(session_id)) ? test::ReadFile(CachePath(session_id)) : "<none>";
  }

  test::HttpResponse Transfer(const std::string& from, const Json& body) {
    return Call("POST", SessionPath(from, "/channel-binding/transfer"), user_, body);
  }

  int64_t channel_id_ = 0;
};

// Six sessions exist but only two are candidates: the bound session itself, the one bound to qq,
// the group and the other user's session are all left out.
TEST_F(BindingRoutes, TheInfoNamesTheBindingAndTheSessionsItMayMoveTo) {
  const std::string older = NewSession(user_id_, "scripted");
  const std::string bound = SessionWith(FeishuBinding());
  SessionWith(Json{{"source", "qq"}, {"channel_id", 9}, {"peer_id", "x"}});  // bound itself
  NewSession(user_id_, "scripted", "group");
  NewSession(other_id_, "scripted");
  const std::string newer = NewSession(user_id_, "scripted");
  // Sets the activity times far apart, since candidates are expected with the latest activity
  // first.
  for (const auto& [id, at] : {std::pair{older, Time::FromUnix(100)}, std::pair{newer, Time::Now()}}) {
    ASSERT_TRUE(db::UpdateWhere(DB(), model::SessionModel(), {{"last_activity", db::V(at.DBText())}},
                                "session_id = ?", {db::V(id)}));
  }
  WriteCache(bound, R"({"token":"t"})");

  auto r = Call("GET", SessionPath(bound, "/channel-binding"), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json info = Parse(r);
  EXPECT_EQ(json::Dump(Json{{"bound", info["bound"]},
                            {"platform", info["platform"]},
                            {"platform_name", info["platform_name"]},
                            {"channel_name", info["channel_name"]},
                            {"conversation_name", info["conversation_name"]},
                            {"conversation_type", info["conversation_type"]},
                            {"has_session_authorization", info["has_session_authorization"]}}),
            R"({"bound":true,"platform":"feishu","platform_name":"飞书","channel_name":"飞书机器人",)"
            R"("conversation_name":"项目群","conversation_type":"group","has_session_authorization":true})");
  EXPECT_EQ(info["channel_id"], channel_id_);
  ASSERT_EQ(info["candidates"].size(), 2u);
  EXPECT_EQ(info["candidates"][0]["session_id"], newer);
  EXPECT_EQ(info["candidates"][1]["session_id"], older);
  // A member without a value is left out here, not written as null.
  EXPECT_FALSE(info["candidates"][0].contains("role_name"));

  // Without its channel the session counts as unbound.
  ASSERT_TRUE(db::DeleteWhere(DB(), model::ChannelModel(), "id = ?", {db::V(channel_id_)}));
  // The config still holds the binding keys and the cache file is still on disk, yet the answer
  // shows neither a binding nor an authorisation.
  EXPECT_EQ(json::Dump(Parse(Call("GET", SessionPath(bound, "/channel-binding"), user_))),
            R"({"bound":false,"candidates":[],"has_session_authorization":false})");
  auto gone = Transfer(bound, Json{{"target_session_id", newer}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(Detail(gone), "飞书渠道已不存在，无法迁移");
}

// Follows one binding to another session and back, checking the answer, the stored row and the
// cache files.
TEST_F(BindingRoutes, TheTransferMovesTheKeysAndTheAuthorisation) {
  const std::string source = SessionWith(FeishuBinding());
  const std::string target = SessionWith(Json{{"model_name", "own"}});
  WriteCache(source, R"({"token":"session-token"})");

  // The spaces around the target id check that it is trimmed before the lookup.
  auto r = Transfer(source, Json{{"target_session_id", " " + target + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Parse(r);
  EXPECT_EQ(answer["success"], true);
  // Only the keys of the feishu binding are gone. The names come out sorted, enabled_skills before
  // model_name, though FeishuBinding lists them the other way round.
  EXPECT_EQ(json::Dump(answer["source"]["config"]), R"({"enabled_skills":["a"],"model_name":"gpt-x","qq_scope":"stray"})");
  const Json moved = answer["target"]["config"];
  // The target keeps its own model; the source's "gpt-x" does not come along.
  EXPECT_EQ(moved["model_name"], "own");
  EXPECT_EQ(moved["feishu_open_id"], "ou_1");
  EXPECT_EQ(moved["feishu_history_version"], 2);
  EXPECT_EQ(moved["receive_id"], "oc_1");
  EXPECT_FALSE(moved.contains("qq_scope"));
  // The binding in the answer is the target's, as the source has none left.
  EXPECT_EQ(answer["binding"]["bound"], true);
  EXPECT_EQ(answer["binding"]["has_session_authorization"], true);
  EXPECT_EQ(ReadCache(target), R"({"token":"session-token"})");
  EXPECT_EQ(ReadCache(source), "<none>");
  EXPECT_EQ(Row(source).config_json, json::Dump(answer["source"]["config"]));

  // Moving back works without any cache to move.
  std::filesystem::remove(CachePath(target));
  // This works only because the first transfer freed the source; a target that is still bound is
  // refused.
  auto back = Transfer(target, Json{{"target_session_id", source}});
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(ReadCache(source), "<none>");
}

// The cache files lie outside the database, so a rollback alone cannot restore them. Both sessions
// have a cache here, and the target's differs in bytes and mode so that a restore can be told from
// a leftover.
TEST_F(BindingRoutes, AFailureInTheMiddleLeavesSessionsAndCachesAsTheyWere) {
  const std::string source = SessionWith(FeishuBinding());
  const std::string target = NewSession(user_id_, "scripted");
  WriteCache(source, "new-token");
  WriteCache(target, "target's own token", 0640);
  const std::string source_before = Row(source).config_json;
  const std::string target_before = Row(target).config_json;
  // The database fails on the second of the two writes, after the cache was put in place.
  ASSERT_TRUE(DB().Exec("CREATE TRIGGER fail_target BEFORE UPDATE OF config_json ON agent_sessions "
                        "WHEN NEW.session_id = '" + target + "' BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));

  auto r = Transfer(source, Json{{"target_session_id", target}});
  EXPECT_EQ(r.status, 500);
  // The trigger's own message must reach the caller in the detail.
  EXPECT_NE(Detail(r).find("disk on fire"), std::string::npos) << r.body;
  EXPECT_EQ(Row(source).config_json, source_before);
  EXPECT_EQ(Row(target).config_json, target_before);
  EXPECT_EQ(ReadCache(target), "target's own token");
  EXPECT_EQ(ReadCache(source), "new-token");
  struct stat st {};
  ASSERT_EQ(::stat(CachePath(target).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; the restored file must have 0640
  // again, not the 0600 of the source's cache.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A refusal inside the transaction puts an absent target cache back to absent.
  ASSERT_TRUE(DB().Exec("DROP TRIGGER fail_target"));
  const std::string bound_target = SessionWith(Json{{"source", "qq"}, {"channel_id", 7}, {"peer_id", "p"}});
  auto refused = Transfer(source, Json{{"target_session_id", bound_target}});
  EXPECT_EQ(Detail(refused), "目标会话已经绑定其他渠道会话");
  EXPECT_EQ(ReadCache(bound_target), "<none>");
  EXPECT_EQ(ReadCache(source), "new-token");
}

TEST_F(BindingRoutes, Refusals) {
  const std::string source = SessionWith(FeishuBinding());
  const std::string unbound = NewSession(user_id_, "scripted");
  const std::string group = NewSession(user_id_, "scripted", "group");
  const std::string foreign = NewSession(other_id_, "scripted");
  // Carries the same binding as source, so two sessions hold one channel conversation; the last
  // case relies on that.
  const std::string empty_cache_source = SessionWith(FeishuBinding());
  struct Case {
    std::string name;
    std::string from;
    // Raw text rather than Json, so that a malformed body can be sent.
    std::string body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"not JSON", source, "{", 400, "请求参数无效"},
      {"no target", source, R"({"target_session_id":"  "})", 400, "请选择另一个目标会话"},
      {"itself", source, R"({"target_session_id":")" + source + R"("})", 400, "请选择另一个目标会话"},
      {"nothing bound", unbound, R"({"target_session_id":")" + source + R"("})", 400, "当前会话没有渠道绑定"},
      {"a group target", source, R"({"target_session_id":")" + group + R"("})", 400, "目标必须是普通 AI 会话"},
      {"another user's target", source, R"({"target_session_id":")" + foreign + R"("})", 404, "目标会话不存在"},
      {"another session holds it", empty_cache_source, R"({"target_session_id":")" + unbound + R"("})", 400,
       "该渠道会话已绑定到其他会话"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", SessionPath(c.from, "/channel-binding/transfer"), user_, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
  }
  // An empty cache file is an error, while an absent one is not. The same conversation is also
  // held by empty_cache_source, so this message shows that the cache is looked at before the check
  // for other holders.
  WriteCache(source, "");
  auto empty = Transfer(source, Json{{"target_session_id", unbound}});
  EXPECT_EQ(Detail(empty), "迁移飞书授权失败: 飞书授权缓存为空");
  // Another user's session answers as if it did not exist.
  EXPECT_EQ(Call("GET", SessionPath(source, "/channel-binding"), other_).status, 404);
}

// A target that is not the caller's, or not an ordinary AI session, is refused before its
// authorisation cache is touched: the file is never rewritten, not even put back.
TEST_F(BindingRoutes, ARefusedTargetsCacheIsNeverWritten) {
  const std::string source = SessionWith(FeishuBinding());
  WriteCache(source, "my token");
  struct Case {
    std::string name, target;
    int status;
  };
  const Case cases[] = {
      {"another user's session", NewSession(other_id_, "scripted"), 404},
      {"a group of mine", NewSession(user_id_, "scripted", "group"), 400},
  };
  for (const auto& c : cases) {
    // The target gets a cache of its own, so there is a file that a hasty transfer would replace.
    WriteCache(c.target, "their own token", 0640);
    struct stat before {};
    ASSERT_EQ(::stat(CachePath(c.target).c_str(), &before), 0);
    auto r = Transfer(source, Json{{"target_session_id", c.target}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    struct stat after {};
    ASSERT_EQ(::stat(CachePath(c.target).c_str(), &after), 0) << c.name;
    // Renaming a new file into place gives a new inode, so even a replacement with the same bytes
    // would show here.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the file was replaced";
    EXPECT_EQ(ReadCache(c.target), "their own token") << c.name;
    EXPECT_EQ(ReadCache(source), "my token") << c.name;
  }
}

}  // namespace
}  // namespace orv::agent::session
