// Group turns through the real server: the members a message mentions answer in their flow
// sessions, replies are copied into the group with their speaker, mentions hand the word on.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "fakes/openai_server.h"
#include "modules/agent/session/group_fixture.h"
#include "modules/agent/session/group_lan.h"
#include "support/writer_held.h"

namespace orv::agent::session {
namespace {

using Reply = test::ReplyRuntime::Reply;

// The tests script what each member's runtime replies, send one message to the group and compare
// three things: the events the client saw, the messages stored in the group, and the calls the
// runtime received. Most of the rules concern who speaks next and what each speaker has read.
class GroupTurnTest : public GroupTest {
 protected:
  // The config goes through the create route, which drops client keys such as the LAN mark and
  // flow links. Groups that need those are therefore stored directly, as LANGroup does.
  std::string NewGroup(const std::vector<std::string>& roles, const Json& config = Json::object()) {
    Json ids = Json::array();
    for (const auto& r : roles) ids.push_back(r);
    return CreateGroup(Json{{"role_ids", ids}, {"config", config}})["session_id"];
  }

  // The names of the members whose runs the runtime saw, in order.
  std::vector<std::string> Speakers() {
    std::vector<std::string> out;
    // A call knows only the flow session it ran in, so the member is found through that session's
    // role. The flow session must still exist when this is called.
    for (const auto& call : runtime_->Calls()) out.push_back(Session(call.session_id).role_id);
    return out;
  }

  static int Count(const std::vector<Json>& events, const std::string& type) {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : events) n += json::GetString(e, "type") == type;
    return n;
  }
};

TEST_F(GroupTurnTest, MentionRunsTheMemberAndItsMentionHandsTheWordOn) {
  InsertRole("A");
  InsertRole("B");
  AnswerText("A", "@{B} 你来");
  AnswerText("B", "收到");
  const std::string group = NewGroup({"A", "B"});

  auto events = Stream(group, Json{{"content", "@A 开始"}});
  // Each member adds three events, but there is one "done" for the whole turn. The end of A's own
  // run must not reach the client as "done", or it would stop listening before B speaks.
  EXPECT_EQ(Types(events), (std::vector<std::string>{"user_message_saved", "assistant_meta", "message_delta",
                                                     "message_completed", "assistant_meta", "message_delta",
                                                     "message_completed", "done"}));
  ASSERT_EQ(events.size(), 8u);
  // The typed "@A" is stored as "@{A}", the marked form in which the members' own replies also
  // name each other.
  EXPECT_EQ(events[0]["message"]["content"], json::SortedKeys(Json::array({{{"type", "text"}, {"text", "@{A} 开始"}}})));
  EXPECT_EQ(events[1]["assistant_meta"]["role_id"], "A");
  EXPECT_EQ(events[2]["assistant_meta"]["role_id"], "A") << "the member's own events name it";
  // The speaker is put in front of the text as a content block of its own, so the text itself
  // stays as the member wrote it.
  EXPECT_EQ(events[3]["content"][0]["type"], "sender_meta");
  EXPECT_EQ(events[3]["content"][0]["name"], "A");
  EXPECT_EQ(events[3]["content"][1]["text"], "@{B} 你来");
  EXPECT_EQ(events[4]["assistant_meta"]["role_id"], "B");
  EXPECT_EQ(events[6]["assistant_meta"]["role_id"], "B");

  // Stored: the user's message and both replies, each reply naming its speaker first.
  auto stored = Messages(group);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(StoredText(stored[1]), "@{B} 你来");
  EXPECT_EQ(json::Parse(stored[2].content_json)->at(0)["role_id"], "B");
  EXPECT_EQ(Session(group).message_count, 3);

  // Each member read the group up to what made it speak and was told who that was.
  auto calls = runtime_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The input is built for each member when its turn comes: the unread messages with their
  // speakers, then who set it off.
  const std::string a_input = calls[0].payload["message"];
  EXPECT_NE(a_input.find("## 本次未读群聊消息"), std::string::npos);
  EXPECT_NE(a_input.find("[plain] @{A} 开始"), std::string::npos) << a_input;
  EXPECT_NE(a_input.find("请你现在以“A”身份回复“plain”刚刚触发你的消息。"), std::string::npos) << a_input;
  EXPECT_EQ(calls[0].payload["skip_user_save"], false);
  const std::string b_input = calls[1].payload["message"];
  // B's input holds A's reply, so the reply was stored in the group before B's input was built. It
  // also names A, not the user, as the one who triggered B.
  EXPECT_NE(b_input.find("[A] @{B} 你来"), std::string::npos) << b_input;
  EXPECT_NE(b_input.find("本轮由 A 触发。"), std::string::npos) << b_input;

  const Json cursors = Session(group).Config()["group_read_cursors"];
  // A cursor stops at the message that made the member speak, not at its own reply. If the three
  // rows had the ids 1, 2 and 3, A's cursor would be 1 and B's would be 2.
  EXPECT_EQ(cursors["A"]["last_read_row_id"], stored[0].id);
  EXPECT_EQ(cursors["B"]["last_read_row_id"], stored[1].id);
}

TEST_F(GroupTurnTest, HandoffsStopAtTheGroupLimit) {
  for (auto id : {"A", "B", "C"}) InsertRole(id);
  // A and B keep passing the word; A's first reply names B while B is still queued.
  AnswerText("A", "@{B} 看看");
  AnswerText("B", "@{A} 好的 @{C}");
  // A limit of 2 is small enough to be passed within one round of three members.
  const std::string group = NewGroup({"A", "B", "C"}, Json{{"group_max_handoffs", 2}});

  // The text is sent as "message" here and as "content" in other tests; the route takes both.
  auto events = Stream(group, Json{{"message", "@{A} @{B} 开始"}});
  // A, B (asked by the user), then A and C by B's reply (two hand-offs), then B by A's: over.
  EXPECT_EQ(Speakers(), (std::vector<std::string>{"A", "B", "A", "C"}));
  // The limit is reported once for the turn, and the turn still closes with its normal "done".
  ASSERT_EQ(Count(events, "system_status"), 1);
  for (const auto& e : events)
    if (json::GetString(e, "type") == "system_status") {
      EXPECT_EQ(e["status"], "group_handoff_limit");
      EXPECT_EQ(e["message"], "AI 群聊接力已达到上限（2 次），本轮交流结束。");
    }
  EXPECT_EQ(Count(events, "done"), 1);
  EXPECT_EQ(Types(events).back(), "done");
}

TEST_F(GroupTurnTest, AMessageWithoutMentionsOnlyStoresIt) {
  InsertRole("A");
  const std::string group = NewGroup({"A"});
  // A name that is not a member's remains plain text, so no member is chosen and the turn ends
  // right after saving.
  EXPECT_EQ(Types(Stream(group, Json{{"content", "大家好 @nobody"}})),
            (std::vector<std::string>{"user_message_saved", "done"}));
  EXPECT_TRUE(runtime_->Calls().empty());
  EXPECT_EQ(Messages(group).size(), 1u);
}

TEST_F(GroupTurnTest, AFailedMemberLeavesAFailureReplyAndItsCursor) {
  struct Case {
    const char* name;
    Reply reply;
    std::string stored;  // "" when nothing is stored
  };
  // A run can fail in three ways that leave a visible reply: an error event in its stream, an
  // error from the run itself, or an end without content. An interruption was asked for, so it is
  // not stored as a failure.
  const std::vector<Case> cases = {
      {"error event", test::ReplyRuntime::ErrorEvent("模型超时"), "回复失败：模型超时"},
      {"run error", Reply{{}, Error{0, "进程退出"}}, "回复失败：进程退出"},
      {"no content", Reply{{Json{{"type", "done"}}}, std::nullopt},
       "回复失败：AI 未返回任何内容，请检查该角色的模型和运行时配置"},
      {"interrupted", Reply{{Json{{"type", "interrupted"}, {"reason", "stop"}}, Json{{"type", "done"}}}, std::nullopt}, ""},
  };
  InsertRole("A");
  InsertRole("B");
  AnswerText("B", "我在");
  // Each case gets a new group, so message counts and cursors start from nothing, while the two
  // roles are shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by reference, which holds because the turn has ended before the loop
    // moves on.
    Answer("A", [&c](const Json&) { return c.reply; });
    const std::string group = NewGroup({"A", "B"});
    auto events = Stream(group, Json{{"content", "@A @B 在吗"}});
    auto stored = Messages(group);
    // With a failure reply there are three messages: the user's, A's failure and B's answer. After
    // an interruption A leaves none, so there are two.
    ASSERT_EQ(stored.size(), c.stored.empty() ? 2u : 3u);
    if (!c.stored.empty()) {
      EXPECT_EQ(stored[1].status, "error");
      EXPECT_EQ(StoredText(stored[1]), c.stored);
      EXPECT_EQ(json::Parse(stored[1].content_json)->at(0)["role_id"], "A");
    } else {
      // The client is still told about the interruption, although the group stores nothing of it.
      EXPECT_EQ(Count(events, "interrupted"), 1);
    }
    EXPECT_EQ(StoredText(stored.back()), "我在") << "the next member still answers";
    // A failed or interrupted member has not used what it was given, so its cursor is not moved
    // and the same messages stay unread for its next turn.
    EXPECT_FALSE(Session(group).Config()["group_read_cursors"].contains("A"));
    // Some of the scripted replies bring a "done" of their own, and it must not add to the one
    // that ends the turn.
    EXPECT_EQ(Count(events, "done"), 1);
  }
}

TEST_F(GroupTurnTest, AMemberThatIsNoLongerUsableIsReported) {
  InsertRole("A");
  InsertRole("B");
  const std::string group = NewGroup({"A", "B"});
  // The role is switched off after joining, so the mention still finds a member and the refusal
  // comes when that member is about to run.
  ASSERT_TRUE(db::UpdateWhere(DB(), model::RoleModel(), {{"is_active", db::V(false)}}, "role_id = ?", {db::V("A")}));
  auto events = Stream(group, Json{{"content", "@A @B hi"}});
  ASSERT_GE(events.size(), 2u);
  // The notice takes the place of A's events directly after the saved message, and the queue then
  // goes on to B.
  EXPECT_EQ(events[1], json::SortedKeys(Json{{"type", "system_status"}, {"message", "@{A} 不可用或无权限。"}}));
  EXPECT_EQ(Speakers(), (std::vector<std::string>{"B"}));
}

TEST_F(GroupTurnTest, VoiceTriggerChoosesEnabledMembersAndSavedMessageIsNotStoredAgain) {
  for (auto id : {"A", "B", "C"}) InsertRole(id);
  const std::string group = NewGroup({"A", "B", "C"});
  Json config = Session(group).Config();
  // Index 1 is B, since the participants keep the order of the request. The changed array is
  // written back whole.
  config["group_participants"][1]["enabled"] = false;
  SetConfig(group, Json{{"group_participants", config["group_participants"]}});
  // This route only stores the message. The mention in it starts no run, as the list of speakers
  // below confirms.
  auto saved = Call("POST", "/api/agent/sessions/" + group + "/messages", user_, Json{{"message", "语音 @A"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string saved_id = Messages(group).back().message_id;
  // Taken after the message was saved, so the turn itself may add just one: C's reply.
  const int64_t count = Session(group).message_count;

  // The ids in the voice list decide alone: A is mentioned in the text but not listed, B is listed
  // but disabled, and " C " is trimmed and chosen. The saved id tells the turn which stored
  // message it answers.
  auto events = Stream(group, Json{{"message", "语音 @A"},
                                   {"skip_user_save", true},
                                   {"saved_message_id", saved_id},
                                   {"voice_trigger_role_ids", {"B", " C "}}});
  // The client still gets the saved event first, now carrying the id of the message that was
  // already there.
  EXPECT_EQ(events[0]["message"]["message_id"], saved_id);
  EXPECT_EQ(Speakers(), (std::vector<std::string>{"C"})) << "B is disabled; the text's mention does not count";
  EXPECT_EQ(Session(group).message_count, count + 1) << "only C's reply";
}

// A group mirrored from a LAN conversation as the LAN module writes it: local member A, member R
// run by the desktop n2, no permission mode of the local user's.
class GroupLANTest : public GroupTurnTest {
 protected:
  // The group is stored directly because the create route takes no LAN keys from a client. A
  // member is local when its owner node equals the local node id: A belongs to n1 and runs here, R
  // belongs to n2 and does not.
  std::string LANGroup() {
    InsertRole("A");
    InsertRole("R");
    model::Session s;
    s.session_id = "lan-group";
    s.user_id = user_id_;
    s.session_type = "group";
    s.runtime = "zede";
    s.name = "局域网群";
    s.config_json = json::Dump(Json{
        {"lan_enabled", true},
        {"lan_local_node_id", "n1"},
        {"lan_kind", "group"},
        {"chat_with", {{"node_id", "n2"}}},
        {"group_participants",
         {{{"role_id", "A"}, {"name", "A"}, {"owner_node_id", "n1"}, {"participant_id", "p-a"}},
          {{"role_id", "R"}, {"name", "R"}, {"owner_node_id", "n2"}, {"participant_id", "p-r"}}}}});
    EXPECT_TRUE(db::Insert(DB(), model::SessionModel(), s));
    return s.session_id;
  }

  // A person's message from the desktop n2, stored as the LAN module stores it.
  model::Message PeerMessage(const std::string& group, const std::string& text) {
    // The sender block is what marks the message as a peer's: its node n2 differs from the local
    // n1. It also carries the name under which the members see the message.
    return CreateSessionMessage(DB(), group, "user",
                                Json::array({{{"type", "sender_meta"},
                                              {"name", "小王"},
                                              {"node_id", "n2"},
                                              {"participant_type", "human"}},
                                             {{"type", "text"}, {"text", text}}}),
                                "completed")
        .value();
  }
  // A peer's message does not arrive as a request, so the tests call the LAN entry point
  // themselves, with the context of the running server.
  const ::orv::contract::ModuleContext& Ctx() { return server_.server().Context(); }
};

TEST_F(GroupLANTest, APeersMessageIsAnsweredHereUnderThePeersName) {
  const std::string group = LANGroup();
  AnswerText("A", "好的，小王");
  // Both members are mentioned, so the test covers the one that has to answer here and the one
  // that must be left to its own desktop.
  const auto peer = PeerMessage(group, "@{A} 帮忙看看 @{R}");

  // The call returns when the turn is over, which is why the stored messages can be read straight
  // after it.
  RunLANGroupMessage(Ctx(), group, peer.message_id);

  auto stored = Messages(group);
  ASSERT_EQ(stored.size(), 2u) << "the peer's message is not stored again";
  EXPECT_EQ(StoredText(stored[1]), "好的，小王");
  auto meta = json::Parse(stored[1].content_json)->at(0);
  EXPECT_EQ(meta["type"], "sender_meta");
  EXPECT_EQ(meta["name"], "A");
  // The participant id comes from A's entry in the group. The peers know members by it, so a reply
  // has to carry it along.
  EXPECT_EQ(meta["participant_id"], "p-a");
  EXPECT_EQ(Speakers(), (std::vector<std::string>{"A"})) << "R answers on its own desktop";
  const std::string input = runtime_->Calls()[0].payload["message"];
  EXPECT_NE(input.find("[小王] @{A} 帮忙看看 @{R}"), std::string::npos) << input;
  EXPECT_NE(input.find("回复“小王”"), std::string::npos) << input;
  EXPECT_EQ(input.find("plain"), std::string::npos) << "never shown as said by the local user";
}

TEST_F(GroupLANTest, PeerTurnsAskBeforeToolsUnlessTheUserChoseBypass) {
  const std::string group = LANGroup();
  // The group has no permission mode, so a turn started from outside gets "default". A group made
  // by the local user holds "bypassPermissions" instead, as the flow session tests show.
  RunLANGroupMessage(Ctx(), group, PeerMessage(group, "@A 1").message_id);
  const std::string flow = Session(group).Config()["flow_sessions"]["A"];
  EXPECT_EQ(Session(flow).Config()["permission_mode"], "default");

  SetConfig(group, Json{{"permission_mode", "bypassPermissions"}});
  RunLANGroupMessage(Ctx(), group, PeerMessage(group, "@A 2").message_id);
  // The flow session already existed with "default". The second turn has to bring its setting up
  // to date, so the mode is applied on each turn and not only when the session is made.
  EXPECT_EQ(Session(flow).Config()["permission_mode"], "bypassPermissions");
}

TEST_F(GroupLANTest, NothingRunsForMessagesThatAreNotAPeersText) {
  const std::string group = LANGroup();
  // An assistant message with a mention is a reply, not a request. Running it would let members
  // set each other off outside the hand-off limit.
  const auto reply = CreateSessionMessage(DB(), group, "assistant", Json::array({{{"type", "text"}, {"text", "@A"}}}),
                                          "completed")
                         .value();
  // A message with only a file has no text and so no mention to act on.
  const auto files_only = CreateSessionMessage(
      DB(), group, "user", Json::array({{{"type", "file"}, {"path", "a.txt"}}}), "completed").value();
  for (const auto& id : {reply.message_id, files_only.message_id, std::string("missing")})
    RunLANGroupMessage(Ctx(), group, id);
  // The message exists, but the group that is asked for does not, so nothing may run for it
  // either.
  RunLANGroupMessage(Ctx(), "no-such-group", PeerMessage(group, "@A hi").message_id);
  EXPECT_TRUE(runtime_->Calls().empty());
}

TEST_F(GroupLANTest, AHandoffToAnotherDesktopsMemberIsNotedNotRun) {
  const std::string group = LANGroup();
  AnswerText("A", "@{R} 你看一下");
  auto events = Stream(group, Json{{"content", "@A 开始"}});
  EXPECT_EQ(Speakers(), (std::vector<std::string>{"A"}));
  bool noted = false;
  for (const auto& e : events)
    if (json::GetString(e, "type") == "system_status" && json::GetString(e, "status") == "group_remote_member") {
      noted = true;
      EXPECT_NE(json::GetString(e, "message").find("@{R}"), std::string::npos);
    }
  EXPECT_TRUE(noted);
  // The local user's message in a LAN group names its sender for the peers.
  auto first = json::Parse(Messages(group)[0].content_json)->at(0);
  EXPECT_EQ(first, json::SortedKeys(Json{
                       {"type", "sender_meta"}, {"name", "plain"}, {"node_id", "n1"}, {"participant_type", "human"}}));
}

// The whole road on the built-in runtime against a fake provider.
class GroupZedeTest : public FakeProviderTest {};

TEST_F(GroupZedeTest, CreateAGroupAndStreamAMention) {
  // The roles are made through the API here, so their ids are not their names. The mention uses
  // the name, while the events have to carry the id.
  std::vector<std::string> roles;
  for (auto name : {"A", "B"}) {
    auto made = Call("POST", "/api/agent/roles", user_, Json{{"name", name}, {"prompt", "你是" + std::string(name)}});
    ASSERT_EQ(made.status, 200) << made.body;
    roles.push_back(Parse(made)["role_id"]);
  }
  auto created = Call("POST", "/api/agent/sessions/group", user_, Json{{"role_ids", roles}});
  ASSERT_EQ(created.status, 200) << created.body;
  Json group = Parse(created);
  EXPECT_EQ(group["type"], "group");
  EXPECT_EQ(group["config"]["group_max_handoffs"], 6);

  // One scripted answer is enough, since only A is mentioned and A's answer names nobody.
  provider_.Play(std::move(fakes::ChatScript::Stream().Text("你好").Done()));
  auto streamed = Call("POST", "/api/agent/sessions/" + std::string(group["session_id"]) + "/messages/stream", user_,
                       Json{{"content", "@A 开始"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  auto events = Events(streamed.body);
  int done = 0;
  bool meta_a = false;
  for (const auto& e : events) {
    done += json::GetString(e, "type") == "done";
    meta_a |= json::GetString(e, "type") == "assistant_meta" && e["assistant_meta"]["role_id"] == roles[0];
  }
  EXPECT_TRUE(meta_a) << streamed.body;
  // The member's own run and the group turn both come to an end, but the client may see only one
  // "done".
  EXPECT_EQ(done, 1) << streamed.body;
  EXPECT_EQ(Types(events).back(), "done");
  EXPECT_EQ(events[events.size() - 2]["type"], "message_completed") << streamed.body;
  EXPECT_EQ(events[events.size() - 2]["content"][0]["type"], "sender_meta");
  // The text is taken from the end of the content, because the sender block is put at the front.
  EXPECT_EQ(events[events.size() - 2]["content"].back()["text"], "你好");
}

// A group's turn ends with its owner: a delete of the group or of its user, or a sign-out,
// stops the member speaking now, no member after it is asked, and the group gets no reply.
TEST_F(GroupZedeTest, AGroupsTurnEndsWithItsOwner) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    // Takes everything that any of the cases needs, and each case ignores the rest. The result is
    // the status of the request that ends the turn.
    std::function<int(int64_t user, const std::string& token, const std::string& group)> end;
    // A reply copied in after the end would raise the count by one, so the number tells whether
    // the turn really stopped.
    int64_t rows_left;  // in the group: the user's message, unless the group went
  } cases[] = {
      {"group delete",
       [&](int64_t, const std::string& token, const std::string& group) {
         return Call("DELETE", "/api/agent/sessions/" + group, token).status;
       },
       0},
      {"user delete",
       [&](int64_t user, const std::string&, const std::string&) {
         return Call("DELETE", "/api/users/" + std::to_string(user), admin_).status;
       },
       1},
      {"sign-out",
       [&](int64_t, const std::string& token, const std::string&) {
         return Call("POST", "/api/auth/logout", token).status;
       },
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new owner for each case, because the case before has deleted its user or ended the
    // sign-in. The name is part of the role names too, so each mention finds its own role.
    const std::string name = "owner" + std::to_string(++n);
    const int64_t owner = InsertUser(name, "secret123");
    const std::string token = Token(owner, name);
    Json roles = Json::array();
    for (const std::string member : {"A", "B"}) {
      auto made = Call("POST", "/api/agent/roles", token, Json{{"name", member + name}, {"prompt", "你是" + member}});
      ASSERT_EQ(made.status, 200) << made.body;
      roles.push_back(Parse(made)["role_id"]);
    }
    auto created = Call("POST", "/api/agent/sessions/group", token, Json{{"role_ids", roles}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string group = Parse(created)["session_id"];

    // The provider is shared by all cases, so requests are counted from here and not from zero.
    const size_t asked = provider_.RequestCount();
    // The pause of 1.5 seconds after "Hel" leaves the first member in the middle of its answer,
    // which is when the owner goes.
    provider_.Play(std::move(fakes::ChatScript::Stream().Text("Hel").Stall(1500ms).Text("lo").Done()));
    SSEClient turn(server_.port(), "POST", "/api/agent/sessions/" + group + "/messages/stream", token,
                   json::Dump(Json{{"content", "@{A" + name + "} @{B" + name + "} 开始"}}));
    // Waiting for the first piece of text makes sure the member is speaking before the turn is
    // ended. A null event means the stream closed early and fails the test, where the loop would
    // otherwise go on waiting.
    for (Json e = turn.NextEvent(); json::GetString(e, "type") != "message_delta"; e = turn.NextEvent())
      ASSERT_FALSE(e.is_null()) << "the stream ended before the first member spoke";

    ASSERT_EQ(c.end(owner, token, group), 200);
    // Reads until the stream closes, so the test also needs the server to end the stream once the
    // owner is gone.
    while (!turn.NextEvent().is_null()) {
    }
    // The pause of 2 seconds is longer than the stall of 1.5, so a turn that had quietly gone on
    // would have asked the second member by now. Checking at once would pass too early.
    std::this_thread::sleep_for(2s);  // past the moment the first member would have finished
    EXPECT_EQ(provider_.RequestCount(), asked + 1) << "the second member is never asked";
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM agent_messages WHERE session_id = ?", {db::V(group)});
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].Int("n"), c.rows_left);
  }
}

// The client closes its tab while a member answers and another write holds the writer: the
// group's turn is not the request's, so the member's reply is still copied into the group.
TEST_F(GroupTurnTest, TheReplyIsCopiedInWhenTheClientLeftWhileTheWriterWasBusy) {
  using namespace std::chrono_literals;
  InsertRole("A");
  // The two promises fix the order: the first tells the test that the member is running, the
  // second holds its reply back until the client has left.
  std::promise<void> answering;
  std::promise<void> go_on;
  // A shared future can be copied along with the callback that captures it, which a plain future
  // cannot.
  std::shared_future<void> go = go_on.get_future().share();
  Answer("A", [&answering, go](const Json&) {
    // A promise can be set only once. That fits here, as the single mention leads to a single run.
    answering.set_value();
    go.wait();
    return test::ReplyRuntime::Text("answered after the client left");
  });
  const std::string group = NewGroup({"A"});
  // A client that can hang up is needed, since Stream gives its events back only when the turn has
  // ended.
  SSEClient sse(server_.port(), "POST", "/api/agent/sessions/" + group + "/messages/stream", user_,
                json::Dump(Json{{"content", "@{A} hello"}}));
  // The writer may be taken only after this. Held earlier, it would block the writes that come
  // before the run, such as saving the user's message, and the member would never start.
  answering.get_future().wait();

  // From here until the release other writes have to wait, so the reply finds the writer busy when
  // it arrives.
  test::WriterHeld holder(DB());
  sse.Close();
  std::this_thread::sleep_for(300ms);  // the server sees the hang-up
  // Released only after the hang-up was noticed, so the reply comes to a turn whose request is
  // already gone.
  go_on.set_value();
  std::this_thread::sleep_for(700ms);  // the reply waits in line for the writer
  // The writer must be free before the polling starts, or the waiting copy could not be stored.
  ASSERT_TRUE(holder.Release());

  bool copied = false;
  // No stream is left to tell when the turn ends, so the group is polled for up to 250 times 20
  // ms, about 5 seconds, and the loop stops as soon as the reply is there.
  for (int i = 0; i < 250 && !copied; ++i) {
    for (const auto& m : Messages(group)) copied = copied || StoredText(m) == "answered after the client left";
    if (!copied) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(copied) << "the member's reply is in the group";
}

}  // namespace
}  // namespace orv::agent::session
