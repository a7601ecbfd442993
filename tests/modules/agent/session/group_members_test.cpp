// Creating groups and replacing their members, and the config keys that concurrent writers of
// one group share.
#include <gtest/gtest.h>

#include <thread>

#include "modules/agent/session/group_fixture.h"

namespace orv::agent::session {
namespace {

// These tests change members through the routes and then look at the group's config and at the
// tables, because a removed member has to leave both. The concurrent tests add threads that write
// different keys of the same config.
class GroupMembersTest : public GroupTest {
 protected:
  // The table name is joined into the text because a placeholder can stand only for a value; the
  // callers pass fixed names. A failed query gives -1, so it cannot be taken for the 0 that a
  // deletion test expects.
  int64_t CountRows(const std::string& table, const std::string& session_id) {
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM " + table + " WHERE session_id = ?", {db::V(session_id)});
    return rows && !rows->empty() ? rows->front().Int("n") : -1;
  }
};

TEST_F(GroupMembersTest, CreateResolvesRolesOnceInRequestOrderWithTheGroupDefaults) {
  auto a = InsertRole("A", "阿尔法");
  // The two skill lists are merged for the group: " pdf " is trimmed, "" is dropped, and "web",
  // which both roles have, appears once. The result is sorted: docx, pdf, web.
  a.enabled_skills_json = R"(["web", " pdf "])";
  ASSERT_TRUE(db::Update(DB(), model::RoleModel(), a));
  auto b = InsertRole("B");
  b.enabled_skills_json = R"(["docx", "web", ""])";
  // A blank runtime counts as not set, so B's participant entry gets "zede".
  b.runtime = " ";
  ASSERT_TRUE(db::Update(DB(), model::RoleModel(), b));

  // The ids are trimmed, blanks are dropped and a repeated id keeps its first place, so "B", " A
  // ", "", "B" becomes B, A. The order of the request is kept, not sorted.
  Json group = CreateGroup(Json{{"role_ids", {"B", " A ", "", "B"}}});
  EXPECT_EQ(group["type"], "group");
  EXPECT_EQ(group["runtime"], "zede");
  EXPECT_EQ(group["name"], "AI 群聊");
  EXPECT_EQ(group["system_prompt"], "AI 群聊会话");
  EXPECT_EQ(group["max_turns"], 2000);
  const Json& config = group["config"];
  EXPECT_EQ(config["group_max_handoffs"], 6);
  EXPECT_EQ(config["group_unread_context_max_messages"], 1000);
  EXPECT_EQ(config["flow_sessions"], Json::object());
  // The config holds an empty text for a missing avatar, while the top level of the answer gives
  // null for it.
  EXPECT_EQ(config["group_avatar_url"], "");
  EXPECT_EQ(group["group_avatar_url"], nullptr);
  EXPECT_EQ(config["enabled_skills"], (Json{"docx", "pdf", "web"}));
  ASSERT_EQ(config["group_participants"].size(), 2u);
  // The whole entry is compared, so a field added to or lost from the participant entries fails
  // here.
  EXPECT_EQ(config["group_participants"][0], json::SortedKeys(Json{{"role_id", "B"},
                                                   {"name", "B"},
                                                   {"runtime", "zede"},
                                                   {"avatar_url", ""},
                                                   {"color", b.color},
                                                   {"mention_key", "B"},
                                                   {"enabled", true}}));
  // The name comes from the role's own name, which differs from its id here, and the list is
  // repeated at the top level of the answer.
  EXPECT_EQ(group["group_participants"][1]["name"], "阿尔法");
}

TEST_F(GroupMembersTest, ClientConfigKeepsItsGroupSettingsButNotTheSystemLinks) {
  InsertRole("A");
  auto mine = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  // A real session of the same user, so the link is not dropped merely because its id is unknown
  // or belongs to someone else.
  const std::string other_session = Parse(mine)["session_id"];
  Json group = CreateGroup(Json{{"role_ids", {"A"}},
                                {"name", ""},
                                {"avatar_url", ""},
                                {"config",
                                 {{"group_max_handoffs", 3},
                                  {"group_avatar_url", "/a.png"},
                                  {"flow_sessions", {{"A", other_session}}},
                                  {"lan_enabled", true}}}});
  // An empty name that was sent is kept. The default name is used only when the body has no name,
  // as in the test before.
  EXPECT_EQ(group["name"], "");
  EXPECT_EQ(group["config"]["group_max_handoffs"], 3);
  EXPECT_EQ(group["config"]["group_avatar_url"], "") << "the body's avatar wins, also an empty one";
  EXPECT_EQ(group["config"]["flow_sessions"], Json::object()) << "a client never names a flow session";
  // The LAN mark is dropped from client config just as the flow links are, while an ordinary
  // setting such as the hand-off limit of 3 passes through.
  EXPECT_FALSE(group["config"].contains("lan_enabled"));
}

TEST_F(GroupMembersTest, RolesThatCannotJoinAreRefused) {
  InsertRole("A");
  auto inactive = InsertRole("off");
  inactive.is_active = false;
  ASSERT_TRUE(db::Update(DB(), model::RoleModel(), inactive));
  // This role is active but belongs to another user, so ownership is the one reason for refusing
  // it.
  InsertRole("private", "", /*system=*/false, InsertUser("other", "secret123"));
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // A list of blanks is empty after trimming and gets the same answer as no list. An unknown, a
  // switched-off and another user's role share one status and wording, so the answer does not
  // reveal which it was. In the list with "A" and "nope", the detail names the role that failed.
  const std::vector<Case> cases = {
      {Json::object(), 400, "请选择至少一个 AI 角色"},
      {Json{{"role_ids", {" ", ""}}}, 400, "请选择至少一个 AI 角色"},
      {Json{{"role_ids", "A"}}, 400, "请求参数错误：字段 \"role_ids\" 应为 array"},
      {Json{{"role_ids", {"A", "nope"}}}, 404, "角色不存在或不可用: nope"},
      {Json{{"role_ids", {"off"}}}, 404, "角色不存在或不可用: off"},
      {Json{{"role_ids", {"private"}}}, 404, "角色不存在或不可用: private"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agent/sessions/group", user_, c.body);
    EXPECT_EQ(r.status, c.status) << json::Dump(c.body);
    EXPECT_EQ(Detail(r), c.detail) << json::Dump(c.body);
  }
}

TEST_F(GroupMembersTest, MemberUpdateRefusals) {
  InsertRole("A");
  const std::string group = CreateGroup(Json{{"role_ids", {"A"}}})["session_id"];
  const std::string plain = Parse(Call("POST", "/api/agent/sessions", user_, std::string("{}")))["session_id"];
  struct Case {
    std::string session;
    std::string body;
    int status;
    std::string detail;
  };
  // The bodies are raw text so that one of them can be malformed JSON. The errors differ by cause:
  // wrong kind of session, unreadable body, wrong element type with its index, empty list, unknown
  // role, unknown session.
  const std::vector<Case> cases = {
      {plain, R"({"role_ids":["A"]})", 400, "仅群聊会话支持成员管理"},
      {group, "not json", 400, "请求参数格式错误"},
      {group, R"({"role_ids":[1]})", 400, "请求参数格式错误：字段 \"role_ids[0]\" 应为 string"},
      {group, R"({"role_ids":[]})", 400, "群聊至少需要一个 AI 成员"},
      {group, R"({"role_ids":["A","gone"]})", 404, "角色不存在或不可用: gone"},
      {"missing", R"({"role_ids":["A"]})", 404, "会话不存在"},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/agent/sessions/" + c.session + "/members", user_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  // A refused list changes nothing, also when part of it was valid, as in "A" with "gone".
  EXPECT_EQ(Session(group).Config()["group_participants"].size(), 1u);
}

TEST_F(GroupMembersTest, RemovingAMemberDeletesItsFlowSessionAndEntries) {
  InsertRole("A");
  InsertRole("B");
  const std::string group = CreateGroup(Json{{"role_ids", {"A", "B"}}})["session_id"];
  // One turn that mentions both members gives each of them a flow session and a read cursor, which
  // the removal below has to sort out.
  auto events = Call("POST", "/api/agent/sessions/" + group + "/messages/stream", user_, Json{{"content", "@A @B 开始"}});
  ASSERT_EQ(events.status, 200);
  Json config = Session(group).Config();
  const std::string flow_a = config["flow_sessions"]["A"], flow_b = config["flow_sessions"]["B"];
  // The turn leaves no flow states the test could rely on, so they are set by hand. Now each map
  // keyed by member has an entry for B to lose and one for A to keep.
  SetConfig(group, Json{{"group_flow_states", {{"A", {{"status", "running"}}}, {"B", {{"status", "running"}}}}}});
  // An event and a message are put into B's flow session, so the zero counts further down show a
  // deletion and not tables that were empty anyway.
  model::Event stored_event;
  stored_event.session_id = flow_b;
  stored_event.type = "delta";
  stored_event.payload = "{}";
  ASSERT_TRUE(db::Insert(DB(), model::EventModel(), stored_event));
  model::Message flow_message;
  flow_message.message_id = "flow-b-msg";
  flow_message.session_id = flow_b;
  flow_message.role = "user";
  flow_message.content_json = "[]";
  ASSERT_TRUE(db::Insert(DB(), model::MessageModel(), flow_message));

  auto updated = Call("PUT", "/api/agent/sessions/" + group + "/members", user_, Json{{"role_ids", {"A"}}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  config = Parse(updated)["config"];
  // A's entry must still hold the same id: the update prunes the map and does not rebuild it, or A
  // would lose its private history.
  EXPECT_EQ(config["flow_sessions"], (Json{{"A", flow_a}}));
  EXPECT_EQ(config["group_flow_states"], (Json{{"A", {{"status", "running"}}}}));
  EXPECT_TRUE(config["group_read_cursors"].contains("A"));
  EXPECT_FALSE(config["group_read_cursors"].contains("B"));
  EXPECT_EQ(config["group_participants"].size(), 1u);

  // The session row, its messages and its events go together; rows left behind would belong to no
  // session.
  EXPECT_EQ(CountRows("agent_sessions", flow_b), 0);
  EXPECT_EQ(CountRows("agent_messages", flow_b), 0);
  EXPECT_EQ(CountRows("agent_events", flow_b), 0);
  EXPECT_EQ(CountRows("agent_sessions", flow_a), 1);
  // The removed member's run is interrupted and A's is not, so a member who stays can go on
  // speaking through the change.
  EXPECT_EQ(runtime_->Interrupted(), (std::vector<std::string>{flow_b}));

  // The same list again keeps everything of the remaining member.
  auto same = Call("PUT", "/api/agent/sessions/" + group + "/members", user_, Json{{"role_ids", {"A"}}});
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(Parse(same)["config"]["flow_sessions"], (Json{{"A", flow_a}}));
}

TEST_F(GroupMembersTest, FlowTasksAtTheSameTimeMakeEachFlowSessionOnce) {
  InsertRole("A");
  InsertRole("B");
  const std::string group = CreateGroup(Json{{"role_ids", {"A", "B"}}})["session_id"];
  std::vector<std::thread> callers;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<int> statuses(4);
  // All four callers may find the entries missing at the same moment. Unless looking up and making
  // are one step for the group, each could make its own pair, up to eight sessions.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { statuses[i] = Call("GET", "/api/agent/sessions/" + group + "/flow-tasks", user_).status; });
  for (auto& t : callers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);

  // The query goes over all flow sessions and not just those the group names, so a duplicate whose
  // entry was overwritten by another caller would still be counted.
  auto flows = db::Query(DB(), model::SessionModel()).Where("session_type = ?", {db::V("flow")}).All();
  ASSERT_TRUE(flows);
  EXPECT_EQ(flows->size(), 2u);
  Json entries = Session(group).Config()["flow_sessions"];
  EXPECT_EQ(entries.size(), 2u);
  // Each stored session must also be the one its entry points to, so no caller was given an id
  // that another then replaced.
  for (const auto& f : *flows) EXPECT_EQ(entries[f.role_id], f.session_id);
}

TEST_F(GroupMembersTest, TurnsAndAMemberChangeAtTheSameTimeKeepEveryKey) {
  for (auto id : {"A", "B", "C"}) InsertRole(id);
  const std::string group = CreateGroup(Json{{"role_ids", {"A", "B"}}})["session_id"];
  // Neither key is written by the turns or by the member change, so each shows whether a writer
  // put back an old copy of the whole config.
  SetConfig(group, Json{{"custom_key", "kept"}, {"group_flow_states", {{"A", {{"status", "running"}}}}}});
  // The delay keeps both turns running for at least 30 ms, which makes it likely that the member
  // change falls between a turn's first and last write to the config.
  auto slow = [](const Json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return test::ReplyRuntime::Text("好");
  };
  Answer("A", slow);
  Answer("B", slow);

  // The writers need different keys: the turns add flow sessions and read cursors, and the member
  // change replaces the participants. If one of them read the config, waited and then saved all of
  // it, it would erase what the others had stored meanwhile.
  std::vector<std::thread> writers;
  writers.emplace_back([&] { Stream(group, Json{{"content", "@A 一"}}); });
  writers.emplace_back([&] { Stream(group, Json{{"content", "@B 二"}}); });
  writers.emplace_back([&] {
    EXPECT_EQ(Call("PUT", "/api/agent/sessions/" + group + "/members", user_, Json{{"role_ids", {"A", "B", "C"}}}).status,
              200);
  });
  for (auto& t : writers) t.join();

  const Json config = Session(group).Config();
  EXPECT_EQ(config["custom_key"], "kept");
  EXPECT_EQ(config["group_flow_states"]["A"]["status"], "running");
  EXPECT_EQ(config["group_participants"].size(), 3u);
  EXPECT_TRUE(config["group_read_cursors"].contains("A"));
  EXPECT_TRUE(config["group_read_cursors"].contains("B"));
  for (auto id : {"A", "B"}) {
    ASSERT_TRUE(config["flow_sessions"].contains(id)) << id;
    // An entry must lead to a session of its own role, so that the two turns did not mix up their
    // members.
    EXPECT_EQ(Session(config["flow_sessions"][id]).role_id, id);
  }
  // These were stored when the group was created and have to survive all the writers.
  for (const char* key : {"permission_mode", "group_max_handoffs", "group_unread_context_max_messages", "enabled_skills"})
    EXPECT_TRUE(config.contains(key)) << key;
}

// A role the user may not use joins no group, whichever route names it, and the flow routes
// refuse a member whose role the user may not use (stored before, or made private since) alike.
TEST_F(GroupMembersTest, ARoleTheUserMayNotUseIsRefusedOnEveryRoute) {
  InsertRole("A");
  InsertRole("private", "", /*system=*/false, InsertUser("other", "secret123"));
  const std::string group = CreateGroup(Json{{"role_ids", {"A"}}})["session_id"];
  // The list before any attempt; each attempt below is compared with it.
  const Json members = Session(group).Config()["group_participants"];
  // A complete participant entry, as a client could send it, for a role owned by another user.
  const Json planted = Json::array({{{"role_id", "private"}, {"name", "private"}, {"runtime", "zede"}}});
  struct Change {
    std::string name, method, path;
    Json body;
  };
  const Change changes[] = {
      {"the members route", "PUT", "/api/agent/sessions/" + group + "/members", Json{{"role_ids", {"private"}}}},
      {"a session update", "PUT", "/api/agent/sessions/" + group, Json{{"config", {{"group_participants", planted}}}}},
  };
  for (const auto& c : changes) {
    auto r = Call(c.method, c.path, user_, c.body);
    // Either answer is allowed, since a route may refuse the request or accept it and ignore the
    // key. What counts is that the stored members stay the same.
    EXPECT_TRUE(r.status == 200 || r.status == 404) << c.name << ": " << r.body;
    EXPECT_EQ(Session(group).Config()["group_participants"], members) << c.name;
  }
  // The general route also makes sessions of type "group". It drops the participants from the
  // client's config, so the group starts without members, and roles have to come in through the
  // routes that check them.
  auto made = Call("POST", "/api/agent/sessions", user_,
                   Json{{"type", "group"}, {"config", {{"group_participants", planted}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(Parse(made)["config"].contains("group_participants")) << made.body;
  EXPECT_EQ(Parse(made)["group_participants"], Json::array());

  // This puts in the member that the routes above kept out, to show that the flow routes check the
  // role again and do not rely on the stored list.
  SetConfig(group, Json{{"group_participants", planted}});
  const std::string flow = "/api/agent/sessions/" + group + "/flow/private/messages";
  for (const auto& [method, path] : {std::pair{"POST", flow + "/stream"}, std::pair{"GET", flow}}) {
    // The method is a plain character pointer here, so it is compared with a std::string to
    // compare the text and not the addresses.
    auto r = Call(method, path, user_, std::string(method == std::string("POST") ? R"({"content":"hi"})" : ""));
    EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
    // The detail is the one for an unusable role, not for a missing member: the planted entry was
    // found, and the role check refused it.
    EXPECT_EQ(Detail(r), "AI 角色不存在或无权限") << method << " " << path;
  }
  EXPECT_FALSE(Session(group).Config()["flow_sessions"].contains("private")) << "no flow session was made";
}

}  // namespace
}  // namespace orv::agent::session
