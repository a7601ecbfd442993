// Flow sessions: how a member's private session is made and found again, and the four flow
// routes.
#include <gtest/gtest.h>

#include "modules/agent/session/group_fixture.h"

namespace orv::agent::session {
namespace {

// The fixture gives each test a fresh group whose members are stored in the order A, B, so index 0
// of a participant or task list is A and index 1 is B. The tests call the routes, then read the
// stored sessions back to see what the call left behind.
class FlowTest : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    InsertRole("A");
    InsertRole("B");
    group_ = CreateGroup(Json{{"role_ids", {"A", "B"}}, {"name", "项目群"}})["session_id"];
  }
  std::string FlowPath(const std::string& rest) { return "/api/agent/sessions/" + group_ + rest; }
  // The listing is also what makes missing flow sessions, so some tests call this only for that
  // effect and drop the result.
  Json Tasks() {
    auto r = Call("GET", FlowPath("/flow-tasks"), user_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // Reads the stored config anew on each call, so it sees a replaced entry. The flow session must
  // exist by then, because a missing entry is not a string.
  std::string FlowOf(const std::string& role_id) { return Session(group_).Config()["flow_sessions"][role_id]; }

  std::string group_;
};

TEST_F(FlowTest, ListingMakesEachFlowSessionOnceWithTheGroupsModelAndSkillsOnly) {
  // The keys are of three kinds: model and skills, which a flow session takes over; links and
  // cursors, which belong to the group alone; and "custom", which stands for a key the code does
  // not know.
  SetConfig(group_, Json{{"model_name", "m-x"},
                         {"enabled_skills", {"web"}},
                         {"chat_with", {{"node_id", "n2"}}},
                         {"lan_conversation_id", "c1"},
                         {"group_read_cursors", {{"A", {{"last_read_row_id", 3}}}}},
                         {"custom", 1}});
  Json first = Tasks();
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["session_id"], group_);
  const std::string flow_a = FlowOf("A");
  EXPECT_EQ(first["items"][0]["flow_session_id"], flow_a);
  EXPECT_EQ(Tasks()["items"][0]["flow_session_id"], flow_a) << "found again, not made again";

  const model::Session flow = Session(flow_a);
  EXPECT_EQ(flow.session_type, "flow");
  // The name is built from the group's name and the member's name, joined by " / ".
  EXPECT_EQ(flow.name, "项目群 / A");
  EXPECT_EQ(flow.role_id, "A");
  EXPECT_EQ(flow.runtime, "zede");
  EXPECT_EQ(flow.user_id, user_id_);
  const Json config = flow.Config();
  EXPECT_EQ(config["parent_group_session_id"], group_);
  EXPECT_EQ(config["flow_role_id"], "A");
  EXPECT_EQ(config["group_role_id"], "A");
  EXPECT_EQ(config["role_name"], "A");
  EXPECT_EQ(config["group_participants"].size(), 2u);
  EXPECT_EQ(config["model_name"], "m-x");
  EXPECT_EQ(config["enabled_skills"], Json{"web"});
  EXPECT_EQ(config["permission_mode"], "bypassPermissions") << "the group's own setting";
  // The group itself holds "flow_sessions" once the listing has run, so only a choice of keys at
  // copying keeps it out of the flow session. The missing "custom" shows that unknown keys are not
  // passed on.
  for (const char* key : {"chat_with", "lan_conversation_id", "group_read_cursors", "flow_sessions", "custom"})
    EXPECT_FALSE(config.contains(key)) << key;

  // Flow sessions are never listed.
  for (const auto& s : Parse(Call("GET", "/api/agent/sessions", user_))) EXPECT_NE(s["type"], "flow");
}

TEST_F(FlowTest, TaskItemsShowTheFlowStates) {
  // Several values have the wrong type on purpose, to show how each is read: 3.7 turns become 3,
  // the text "no" is not a boolean and gives true, "x" is not an array and gives an empty one, and
  // an empty title gives null.
  SetConfig(group_, Json{{"group_flow_states",
                          {{"A",
                            {{"status", "running"},
                             {"title", ""},
                             {"turns", 3.7},
                             {"notify_group", "no"},
                             {"artifacts", "x"},
                             {"started_at", "2026-01-01T00:00:00Z"}}}}}});
  Json items = Tasks()["items"];
  const Json& a = items[0];
  EXPECT_EQ(a["flow_key"], group_ + ":A");
  EXPECT_EQ(a["role_name"], "A");
  EXPECT_EQ(a["status"], "running");
  EXPECT_EQ(a["title"], nullptr);
  EXPECT_EQ(a["goal"], nullptr);
  EXPECT_EQ(a["turns"], 3);
  EXPECT_EQ(a["notify_group"], true);
  EXPECT_EQ(a["background_running"], false);
  EXPECT_EQ(a["artifacts"], Json::array());
  EXPECT_EQ(a["started_at"], "2026-01-01T00:00:00Z");
  // B has no stored state, so its item is filled with defaults: idle, and null for the time.
  EXPECT_EQ(items[1]["status"], "idle");
  EXPECT_EQ(items[1]["updated_at"], nullptr);

  // A session that is not a group has an empty task list here, while the flow message route
  // answers 400 for the same kind of session.
  const std::string plain = Parse(Call("POST", "/api/agent/sessions", user_, std::string("{}")))["session_id"];
  EXPECT_EQ(Parse(Call("GET", "/api/agent/sessions/" + plain + "/flow-tasks", user_))["items"], Json::array());
}

TEST_F(FlowTest, HistoryPagesAndADeletedFlowSessionIsMadeAgain) {
  // Called for its effect: without it there is no flow session for FlowOf to find.
  Tasks();
  const std::string flow = FlowOf("A");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(CreateSessionMessage(DB(), flow, "user", Json::array({{{"type", "text"}, {"text", std::to_string(i)}}}),
                                     "completed"));
  struct Case {
    std::string query;
    size_t count;
    bool has_more;
  };
  // With three stored messages, a limit of 0 is raised to 1 and leaves more to read, "abc" falls
  // back to the default, and an offset of -5 counts as 0, so a limit of 2 returns two and leaves
  // one. An offset of 2 returns just the last.
  const std::vector<Case> cases = {
      {"", 3, false}, {"?limit=0", 1, true}, {"?limit=abc", 3, false}, {"?limit=2&offset=-5", 2, true},
      {"?offset=2", 1, false}, {"?limit=500", 3, false},
  };
  for (const auto& c : cases) {
    Json page = Parse(Call("GET", FlowPath("/flow/A/messages" + c.query), user_));
    EXPECT_EQ(page["messages"].size(), c.count) << c.query;
    EXPECT_EQ(page["has_more"], c.has_more) << c.query;
    EXPECT_EQ(page["total"], 3) << c.query;
    EXPECT_EQ(page["session_id"], flow);
    EXPECT_EQ(page["parent_session_id"], group_);
  }

  // Only the session row is deleted here. The group's config still names the old id, so the route
  // has to notice that the link leads nowhere, make a new session and store its id in the entry.
  ASSERT_TRUE(db::DeleteWhere(DB(), model::SessionModel(), "session_id = ?", {db::V(flow)}));
  Json fresh = Parse(Call("GET", FlowPath("/flow/A/messages"), user_));
  EXPECT_NE(fresh["session_id"], flow);
  EXPECT_EQ(FlowOf("A"), fresh["session_id"]);
  EXPECT_EQ(fresh["total"], 0);
}

TEST_F(FlowTest, RoutesRefuseWhatIsNotAMemberOfAGroup) {
  const std::string plain = Parse(Call("POST", "/api/agent/sessions", user_, std::string("{}")))["session_id"];
  // B is switched off after it joined, so it is still a member. That separates the refusal for an
  // unusable role from the one for a role that is not in the group.
  ASSERT_TRUE(db::UpdateWhere(DB(), model::RoleModel(), {{"is_active", db::V(false)}}, "role_id = ?", {db::V("B")}));
  struct Case {
    std::string method, path;
    int status;
    std::string detail;
  };
  // The details show the order of the checks: the session must be a group, then the role must be a
  // member, and only then is the role itself looked at. Z is no role at all, yet the answer is
  // about membership.
  const std::vector<Case> cases = {
      {"GET", "/api/agent/sessions/" + plain + "/flow/A/messages", 400, "仅群聊会话支持心流消息"},
      {"GET", FlowPath("/flow/Z/messages"), 404, "群聊成员不存在"},
      {"GET", FlowPath("/flow/Z/events"), 404, "群聊成员不存在"},
      {"POST", FlowPath("/flow/Z/messages/stream"), 404, "群聊成员不存在"},
      {"POST", FlowPath("/flow/B/messages/stream"), 404, "AI 角色不存在或无权限"},
      {"GET", "/api/agent/sessions/missing/flow-tasks", 404, "会话不存在"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, user_, c.method == "POST" ? std::string(R"({"message":"hi"})") : std::string());
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(Detail(r), c.detail) << c.path;
  }
  // Another user sees nothing of the group.
  auto foreign = Call("GET", FlowPath("/flow-tasks"), Token(InsertUser("other", "secret123"), "other"));
  // The status is that of a session that does not exist, so the answer does not tell a stranger
  // that the group is there.
  EXPECT_EQ(foreign.status, 404);
}

TEST_F(FlowTest, ADirectMessageRunsInTheFlowSessionWithTheMemberNamedOnEveryEvent) {
  AnswerText("A", "直接回复");
  auto r = Call("POST", FlowPath("/flow/A/messages/stream"), user_, Json{{"message", "单聊"}, {"model", "m1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream; charset=utf-8");
  auto events = Events(r.body);
  // Unlike a group turn, a direct message sends no "user_message_saved" event.
  EXPECT_EQ(Types(events), (std::vector<std::string>{"assistant_meta", "message_delta", "message_completed", "done"}));
  for (const auto& e : events) EXPECT_EQ(e["assistant_meta"]["role_id"], "A") << json::Dump(e);
  auto calls = runtime_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, FlowOf("A"));
  // The member gets the text as typed, without the block of unread group messages that a group
  // turn puts around it.
  EXPECT_EQ(calls[0].payload, (Json{{"message", "单聊"}, {"model", "m1"}})) << "the body is the run payload";
  EXPECT_TRUE(Session(FlowOf("A")).system_prompt.find("你正在自己的心流任务会话中和用户沟通。") != std::string::npos);
  EXPECT_TRUE(Messages(group_).empty()) << "nothing is copied into the group";

  // This reply has no events, only an error, so the route has to supply the "error" and "done"
  // that the client needs to end its wait.
  Answer("A", [](const Json&) { return Reply{{}, Error{0, "坏了"}}; });
  auto failed = Events(Call("POST", FlowPath("/flow/A/messages/stream"), user_, Json{{"message", "x"}}).body);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1], json::SortedKeys(Json{{"type", "error"}, {"message", "坏了"}}));
  EXPECT_EQ(failed[2], (Json{{"type", "done"}}));
}

TEST_F(FlowTest, TheFlowStateStreamReportsIdleForTheGroup) {
  auto r = Call("GET", FlowPath("/flow/A/events"), user_);
  ASSERT_EQ(r.status, 200);
  auto events = Events(r.body);
  // No state was stored, so the stream gives one snapshot and ends. The snapshot carries the id of
  // the group, not that of the flow session.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json::SortedKeys(Json{
                           {"type", "flow_state"}, {"session_id", group_}, {"role_id", "A"}, {"status", "idle"}}));
  EXPECT_EQ(events[1], (Json{{"type", "done"}}));
}

TEST_F(FlowTest, AFlowSessionFollowsItsRolesRuntime) {
  Tasks();
  for (auto [runtime, expected] : {std::pair{"acp:codex", "acp:codex"}, std::pair{"  ", "zede"}}) {
    Json config = Session(group_).Config();
    // Only the participant entry in the group's config is changed, not the role row, so the
    // expected value must come from that entry. The blank runtime of the second round falls back
    // to "zede", which also shows a change back from "acp:codex".
    config["group_participants"][0]["runtime"] = runtime;
    SetConfig(group_, Json{{"group_participants", config["group_participants"]}});
    Call("GET", FlowPath("/flow/A/messages"), user_);
    EXPECT_EQ(Session(FlowOf("A")).runtime, expected) << runtime;
  }
}

}  // namespace
}  // namespace orv::agent::session
