/*
 * Checks which roles a spoken message wakes, what context the answer carries and what gets stored.
 * The tests post utterances to a session's messages route and read the trigger lists in the
 * answer; one calls the text matching functions directly. Each accepted utterance is also saved,
 * so the posts within a test build on one another and their order matters. The last fixture
 * repeats a post while the database's write lock is held elsewhere.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings_group/system_config.h"
#include "modules/agent/model/role.h"
#include "modules/agent/session/messages_fixture.h"
#include "modules/agent/session/voice_match.h"
#include "support/held_write_lock.h"

namespace orv::agent::session {
namespace {

// Adds helpers for sessions with a group of members or with a single role, the two kinds whose
// wake rules differ.
class VoiceWake : public SessionFixture {
 protected:
  // Posts one utterance and returns the parsed answer. It checks with EXPECT because ASSERT macros
  // cannot be used in a function that returns a value. Bodies that should be refused have to go
  // through Call instead.
  Json Say(const model::Session& s, const Json& body) {
    auto r = Call("POST", Path(s, "/messages"), user_, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    return Parse(r);
  }
  static std::vector<std::string> Woken(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& id : answer["trigger_role_ids"]) out.push_back(id.get<std::string>());
    return out;
  }
  // The member order is what the expected results follow. The list mixes a disabled member with
  // two names of one character, whose readings are "ma" and "shuang", to test the limit on short
  // names.
  model::Session Group() {
    Json members = Json::array({
        {{"role_id", "r-ming"}, {"name", "小明"}},
        {{"role_id", "r-fang"}, {"name", "王芳"}},
        {{"role_id", "r-off"}, {"name", "李雷"}, {"enabled", false}},
        {{"role_id", "r-ma"}, {"name", "马"}},
        {{"role_id", "r-shuang"}, {"name", "霜"}},
    });
    return NewSession(user_id_, json::Dump(Json{{"group_participants", members}}), "group");
  }
  // Sets the role on the stored row directly, then reloads so the returned session agrees with the
  // database.
  model::Session WithRole(const std::string& role_id, const std::string& role_name) {
    auto s = NewSession(user_id_);
    EXPECT_TRUE(DB().Exec("UPDATE agent_sessions SET role_id = ?, role_name = ? WHERE id = ?",
                          {db::V(role_id), db::V(role_name), db::V(s.id)}));
    return Reload(s);
  }
};

// Names are matched by sound: 晓明 and 小明 both read "xiaoming". 马上开始 wakes nobody even though it
// contains the very character of the name 马, because "ma" is too short to count, while 双 wakes 霜
// through "shuang".
TEST_F(VoiceWake, AGroupWakesTheMembersAnUtteranceNames) {
  auto s = Group();
  struct Case {
    std::string said;
    std::vector<std::string> woken;
  } cases[] = {
      {"小明你好", {"r-ming"}},
      {"王芳和小明都来一下", {"r-ming", "r-fang"}},  // in the members' order
      {"晓明在吗", {"r-ming"}},                      // other characters, same sound
      {"小，明 你好", {"r-ming"}},                   // punctuation and blanks inside the name
      {"李雷你好", {}},                              // disabled
      {"马上开始", {}},                              // one character, two-letter syllable
      {"双人房", {"r-shuang"}},                      // one character, matched by a long syllable
      {"大家好", {}},
  };
  for (const auto& c : cases) {
    Json answer = Say(s, {{"message", c.said}});
    EXPECT_EQ(Woken(answer), c.woken) << c.said;
    // The flag and the list of names must agree with the list of ids.
    EXPECT_EQ(answer["triggered"], !c.woken.empty()) << c.said;
    EXPECT_EQ(answer["trigger_role_names"].size(), c.woken.size()) << c.said;
  }
  // The group needs the name even when the caller says no wake word is needed.
  EXPECT_EQ(Woken(Say(s, {{"message", "大家好"}, {"require_wake_word", false}})), std::vector<std::string>{});
}

// A single role answers anything by default. The need for its name can come from the request or
// from the system setting, and the session's old copy of the name must give way to the role's
// present one.
TEST_F(VoiceWake, ASessionRoleWakesOnEveryUtteranceUnlessAWakeWordIsRequired) {
  auto s = WithRole("r-1", "旧名字");
  model::Role role;
  role.role_id = "r-1";
  role.name = "小明";
  role.prompt = "p";
  role.created_by = user_id_;
  ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), role));

  Json any = Say(s, {{"message", "今天天气如何"}});
  EXPECT_EQ(Woken(any), std::vector<std::string>{"r-1"});
  EXPECT_EQ(any["trigger_role_names"], Json::array({"小明"}));  // the role's current name

  EXPECT_EQ(Woken(Say(s, {{"message", "今天天气如何"}, {"require_wake_word", true}})), std::vector<std::string>{});
  EXPECT_EQ(Woken(Say(s, {{"message", "晓明，今天天气如何"}, {"require_wake_word", true}})),
            std::vector<std::string>{"r-1"});

  // The setting supplies the default for requests that carry no flag of their own: the sentence
  // that woke the role at first no longer does, while one with the name still does.
  settings_group::SystemConfig voice;
  voice.key = "voice_service";
  voice.value_json = R"({"conversation_require_wake_word":true})";
  ASSERT_TRUE(db::Insert(DB(), settings_group::SystemConfigModel(), voice));
  EXPECT_EQ(Woken(Say(s, {{"message", "今天天气如何"}})), std::vector<std::string>{});
  EXPECT_EQ(Woken(Say(s, {{"message", "小明在吗"}})), std::vector<std::string>{"r-1"});

  auto nobody = NewSession(user_id_);
  Json none = Say(nobody, {{"message", "有人吗"}});
  EXPECT_EQ(none["triggered"], false);
  EXPECT_EQ(none["trigger_role_ids"], Json::array());
}

TEST_F(VoiceWake, UtterancesSinceTheLastReplyFormTheContext) {
  auto s = WithRole("", "助理");
  AddText(s, "user", "很早之前", At(1));
  AddText(s, "assistant", "回复", At(2));
  // The message before the assistant's reply does not count, so this is the first utterance since
  // then and there is nothing to put in front of it.
  EXPECT_EQ(Say(s, {{"message", "第一句"}})["voice_context"], "");
  Say(s, {{"message", "第二句"}});
  // The blanks around the text are trimmed both in the context and in the stored content.
  Json third = Say(s, {{"message", " 第三句 "}});
  EXPECT_EQ(third["voice_context"], "[实时通话中用户在唤醒前连续说过]\n第一句\n第二句\n第三句");
  EXPECT_EQ(third["message"]["content"], AsWritten(Json::array({{{"type", "text"}, {"text", "第三句"}}})));
  EXPECT_EQ(third["message"]["role"], "user");
  EXPECT_EQ(third["trigger_role_ids"], Json::array({""}));  // woken by name alone

  // A call of many utterances and no reply answers the newest hundred messages, not all of them,
  // and of long ones the newest that fit in 8 KB.
  for (int i = 0; i < 150; ++i) Say(s, {{"message", "句" + std::to_string(i)}});
  // The hundred newest messages include this one, which leaves 99 of the loop's 150: 句51 to 句149.
  // So 句50 is the first one to drop out.
  const std::string context = Say(s, {{"message", "最后"}})["voice_context"];
  EXPECT_EQ(context.find("\n句50\n"), std::string::npos);
  EXPECT_NE(context.find("\n句51\n"), std::string::npos) << context.substr(0, 200);
  EXPECT_TRUE(context.ends_with("\n句149\n最后")) << context.substr(context.size() - 60);
  // Four texts of 3000 bytes exceed the limit together. "c" and "d" make 6000 and fit; adding "b"
  // would make 9000, more than 8192, so the context starts at "c".
  for (char c : std::string("abcd")) Say(s, {{"message", std::string(3000, c)}});
  const std::string long_ones = Say(s, {{"message", "完"}})["voice_context"];
  EXPECT_EQ(long_ones, "[实时通话中用户在唤醒前连续说过]\n" + std::string(3000, 'c') + "\n" + std::string(3000, 'd') + "\n完");
}

// The utterance is the role's exact name and would wake it otherwise, so the empty lists come from
// the flag alone. Storing goes on as usual.
TEST_F(VoiceWake, SuppressedUtterancesAreStoredWithoutWaking) {
  auto s = WithRole("r-1", "小明");
  Json answer = Say(s, {{"message", "小明"}, {"suppress_trigger", true}});
  EXPECT_EQ(answer["triggered"], false);
  EXPECT_EQ(answer["trigger_role_ids"], Json::array());
  EXPECT_EQ(answer["trigger_role_names"], Json::array());
  EXPECT_EQ(Reload(s).message_count, 1);
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 1);
}

// Covers text of only blanks, a member of the wrong type, JSON that is no object and JSON that is
// cut off. Both the rows and the session's own counter must stay at zero, since they are kept
// separately.
TEST_F(VoiceWake, BadBodiesStoreNothing) {
  auto s = WithRole("r-1", "小明");
  struct Case {
    std::string body, detail;
  } cases[] = {
      {R"({"message":"  \n "})", "消息不能为空"},
      {R"({"message":5})", "请求参数错误：字段 \"message\" 应为 string"},
      {"[1]", "请求参数错误"},
      {"{", "请求参数错误"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", Path(s, "/messages"), user_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 0);
  EXPECT_EQ(Reload(s).message_count, 0);
}

TEST(VoiceWakeText, CompactAndPinyinForms) {
  // Case is folded beyond ASCII, Ä to ä, and digits stay, while punctuation and blanks go.
  EXPECT_EQ(CompactWakeText("Hi, 小明！ 42 ÄB"), "hi小明42äb");
  // Only Chinese characters add to the reading; Latin letters and digits are dropped.
  EXPECT_EQ(ToPinyin("小明abc3"), "xiaoming");
  // The ü of this syllable is written as a plain u.
  EXPECT_EQ(ToPinyin("绿"), "lu");
  // The utterance comes first and the name second. Compacted, the utterance is "heyxiaoming",
  // which contains the name, so Latin names match by their letters.
  EXPECT_TRUE(VoiceWakeMatch("hey XiaoMing", "xiaoming"));
  EXPECT_FALSE(VoiceWakeMatch("xiaoming", "小明"));  // Latin letters have no reading
}

class VoiceWakeUnderAHeldLock : public SessionFixture {
 protected:
  VoiceWakeUnderAHeldLock() : SessionFixture(test::kShortBusyWait) {}
};

// While another connection holds the database's write lock past the wait, a spoken message is
// answered as not stored (503 without a message), or else it was stored: never a success that
// stored nothing.
TEST_F(VoiceWakeUnderAHeldLock, AMessageTheDatabaseDidNotTakeIsAnsweredAsAFailure) {
  // Created before the lock is taken, because it needs to write to the database too.
  auto s = NewSession(user_id_);
  // A failed count gives -1, which matches none of the expected numbers, so a query error cannot
  // pass as "nothing stored".
  auto stored = [&] {
    auto n = db::Query(DB(), model::MessageModel()).Where("session_id = ?", {db::V(s.session_id)}).Count();
    return n ? *n : -1;
  };
  test::HeldWriteLock lock(server_.server().Settings().Sys.DB);
  auto r = Call("POST", Path(s, "/messages"), user_, Json{{"message", "记下这句"}});
  // Released before the checks, so that the second post further down can write.
  lock.Release();
  // Either outcome is accepted; what counts is that the status and the stored rows agree.
  if (r.status == 200) {
    EXPECT_NE(Parse(r)["message"]["id"], 0) << r.body;
    EXPECT_EQ(stored(), 1);
  } else {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_FALSE(Parse(r).contains("message")) << r.body;
    EXPECT_NE(Detail(r).find("locked"), std::string::npos) << r.body;
    EXPECT_EQ(stored(), 0);
  }
  // Once the lock is free the same message is stored.
  EXPECT_EQ(Call("POST", Path(s, "/messages"), user_, Json{{"message", "记下这句"}}).status, 200);
  // The second post adds one row to whatever the first left: two if that one was stored, otherwise
  // one.
  EXPECT_EQ(stored(), r.status == 200 ? 2 : 1);
}

}  // namespace
}  // namespace orv::agent::session
