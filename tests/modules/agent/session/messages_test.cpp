/*
 * Calls a session's message routes and checks both the JSON they answer and the rows they leave in
 * the database. A test usually creates a session, writes messages with chosen times straight into
 * the store, sends requests through Call, and rereads the session with Reload. Paging, deleting,
 * clearing and the context estimate are covered, as is the refusal of destructive requests while a
 * run is active. The direct writes leave the session's stored counters alone, so a test that needs
 * a counter or a runtime state sets it by SQL, and the counts seen after a delete come from a
 * recount.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/session/messages_fixture.h"
#include "modules/agent/kit/run_slots.h"

namespace orv::agent::session {
namespace {

// Texts and Range build the same kind of list, so one comparison checks a page's contents, length
// and order together.
class SessionMessages : public SessionFixture {
 protected:
  // n user messages "m1".."mn", one second apart.
  std::vector<model::Message> Fill(const model::Session& s, int n) {
    // The messages come back in the order written, so index i holds the text "m" plus i + 1;
    // msgs[2] is "m3".
    std::vector<model::Message> out;
    for (int i = 1; i <= n; ++i) out.push_back(AddText(s, "user", "m" + std::to_string(i), At(i)));
    return out;
  }
  static std::vector<std::string> Texts(const Json& page) {
    std::vector<std::string> out;
    // Reads just the first content block, which suits messages whose text stands there.
    for (const auto& m : page["messages"]) out.push_back(m["content"][0]["text"].get<std::string>());
    return out;
  }
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> out;
    // Both ends are included: Range(71, 120) gives 50 texts.
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
};

TEST_F(SessionMessages, PagesReadNewestFirstAndAnswerOldestFirst) {
  auto s = NewSession(user_id_);
  Fill(s, 120);

  auto first = Parse(Call("GET", Path(s, "/messages"), user_));
  // Without parameters the limit is 50 and the offset 0. Of 120 messages the newest 50 are m71 to
  // m120, and within the page the oldest comes first.
  EXPECT_EQ(Texts(first), Range(71, 120));
  EXPECT_EQ(first["total"], 120);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["limit"], 50);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["session_id"], s.session_id);

  auto last = Parse(Call("GET", Path(s, "/messages?offset=100"), user_));
  // The offset counts from the newest message. Skipping 100 leaves m1 to m20, and since 100 + 20
  // reaches the total of 120, has_more turns false.
  EXPECT_EQ(Texts(last), Range(1, 20));
  EXPECT_EQ(last["has_more"], false);

  // Out-of-range numbers are clamped, not refused: a limit of 0 becomes 1, one of 500 becomes 200,
  // and an offset of -3 becomes 0. Text without leading digits falls back to the default, while
  // "7xyz" counts as 7. With an offset of 118 only 2 of the 120 messages remain, fewer than that
  // limit.
  struct Case {
    std::string query;
    int64_t limit, offset;
    size_t returned;
  } cases[] = {
      {"limit=0", 1, 0, 1},     {"limit=500", 200, 0, 120}, {"offset=-3", 50, 0, 50},
      {"limit=abc", 50, 0, 50}, {"limit=7xyz&offset=118", 7, 118, 2},
  };
  for (const auto& c : cases) {
    auto page = Parse(Call("GET", Path(s, "/messages?" + c.query), user_));
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
    EXPECT_EQ(page["messages"].size(), c.returned) << c.query;
  }
}

TEST_F(SessionMessages, ReadingResetsTheUnreadCounterAndNothingElse) {
  auto s = NewSession(user_id_);
  Fill(s, 3);
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET unread_count = 3 WHERE id = ?", {db::V(s.id)}));
  // Taken after the direct update, so any later difference comes from the read itself.
  auto before = Reload(s);

  ASSERT_EQ(Call("GET", Path(s, "/messages"), user_).status, 200);
  auto after = Reload(s);
  EXPECT_EQ(after.unread_count, 0);
  // Reading is no activity: if it moved these times, opening an old session would make it look
  // recently used.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.last_activity, before.last_activity);
  // The second read finds the counter already at 0 and must leave updated_at alone as well.
  ASSERT_EQ(Call("GET", Path(s, "/messages"), user_).status, 200);
  EXPECT_EQ(Reload(s).updated_at, before.updated_at);
}

// Stored times follow the wall clock (in a LAN session the senders' clocks too), which can step
// back between two messages: pages and the newest message follow the order written, and the
// times are answered as they were stored.
TEST_F(SessionMessages, PagesFollowTheOrderWrittenWhateverTheStoredTimes) {
  // The same order has to hold with the LAN setting off and on.
  for (const char* config : {"{}", R"({"lan_enabled":true})"}) {
    SCOPED_TRACE(config);
    auto s = NewSession(user_id_, config);
    AddText(s, "user", "first", At(30));
    AddText(s, "user", "second", At(10));
    auto third = AddText(s, "user", "third", At(20));
    auto page = Parse(Call("GET", Path(s, "/messages?limit=2"), user_));
    // Sorting by stored time would give "third" (20) and "first" (30) as the newest two. The order
    // written gives "second" and "third".
    EXPECT_EQ(Texts(page), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(page["messages"][0]["created_at"], Json(At(10).RFC3339Nano()));

    // With "third" gone, "second" is the last one written, so it supplies the preview and the
    // activity time although "first" carries the later time, 30 against 10.
    Json answer = Parse(Call("DELETE", Path(s, "/messages/" + third.message_id), user_));
    EXPECT_NE(answer["last_message"].get<std::string>().find("second"), std::string::npos);
    EXPECT_EQ(answer["last_activity"], Json(At(10).RFC3339Nano()));
  }
}

TEST_F(SessionMessages, DeletingAMessageRecountsAndForgetsTheContextMeasurement) {
  auto s = NewSession(user_id_);
  // Four keys are planted so that the delete can be seen to drop two of them and keep the other
  // two.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET runtime_state = ? WHERE id = ?",
                        {db::V(R"({"compact":{"n":1},"context":{"estimated_tokens":9},"model":"m","interruption":{}})"),
                         db::V(s.id)}));
  auto msgs = Fill(s, 3);
  // Written after m3 but with an earlier time, 2 against 3, so the newest by writing and the
  // newest by time differ before the delete.
  AddMessage(s, "assistant", Json::array({{{"type", "text"}, {"text", "**bold** reply"}}}), At(2));

  auto r = Call("DELETE", Path(s, "/messages/" + msgs[2].message_id), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Parse(r);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message_id"], msgs[2].message_id);
  // Four messages less one. The stored counter was still 0, so lowering it by one could not give
  // 3; the rows have to be counted.
  EXPECT_EQ(answer["message_count"], 3);
  // The newest left is the assistant's reply, the last written.
  EXPECT_EQ(answer["last_activity"], Json(At(2).RFC3339Nano()));
  // Looks just for a word of the reply, which leaves open how the preview treats the Markdown
  // marks.
  EXPECT_NE(answer["last_message"].get<std::string>().find("reply"), std::string::npos);

  auto stored = Reload(s);
  EXPECT_EQ(stored.message_count, 3);
  Json state = stored.RuntimeState();
  // Both values describe a history that still held the deleted message, so they must go; the model
  // and the interruption do not depend on it.
  EXPECT_FALSE(state.contains("compact"));
  EXPECT_FALSE(state.contains("context"));
  EXPECT_EQ(state["model"], "m");
  EXPECT_TRUE(state.contains("interruption"));
}

TEST_F(SessionMessages, DeletingTheOnlyMessageFallsBackToTheSessionsCreation) {
  auto s = NewSession(user_id_);
  auto only = Fill(s, 1);
  Json answer = Parse(Call("DELETE", Path(s, "/messages/" + only[0].message_id), user_));
  EXPECT_EQ(answer["message_count"], 0);
  EXPECT_EQ(answer["last_message"], "");
  // With no message left to take a time from, the session's own creation time stands in, in the
  // answer and in the stored row alike.
  EXPECT_EQ(answer["last_activity"], Json(s.created_at.RFC3339Nano()));
  EXPECT_EQ(Reload(s).last_activity, s.created_at);
}

TEST_F(SessionMessages, DeletingRefusesBlankAndForeignMessageIds) {
  auto s = NewSession(user_id_);
  // Both sessions belong to the same user, so the 404 below comes from the message being in
  // another session and not from a lack of access.
  auto other = NewSession(user_id_);
  auto elsewhere = Fill(other, 1);
  Fill(s, 1);

  auto foreign = Call("DELETE", Path(s, "/messages/" + elsewhere[0].message_id), user_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Detail(foreign), "消息不存在");
  // The escapes decode to two spaces: the path segment is not empty, but the id is blank, which
  // answers 400 instead of 404.
  auto blank = Call("DELETE", Path(s, "/messages/%20%20"), user_);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Detail(blank), "消息 ID 不能为空");
  EXPECT_EQ(Reload(other).message_count, 0);  // untouched: the counter was never raised
  // One message in each session: neither refusal removed anything.
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 2);
}

TEST_F(SessionMessages, ClearAndDeleteWaitForTheRunToEnd) {
  auto s = NewSession(user_id_);
  // State and unread count start out filled, so the checks after the clear can tell a reset from a
  // value that was never set.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET runtime_state = ?, unread_count = 2 WHERE id = ?",
                        {db::V(R"({"compact":{},"context":{},"interruption":{"reason":"x"}})"), db::V(s.id)}));
  auto msgs = Fill(s, 4);
  // A stored event shows that a clear removes the session's events along with its messages.
  model::Event e;
  e.session_id = s.session_id;
  e.type = "text";
  e.payload = "{}";
  ASSERT_TRUE(db::Insert(DB(), model::EventModel(), e));

  // While this flag is set both requests answer 409, each with its own wording, and the four
  // messages stay.
  runtime_->generating = true;
  auto cleared = Call("POST", Path(s, "/clear"), user_);
  EXPECT_EQ(cleared.status, 409);
  EXPECT_EQ(Detail(cleared), "消息生成中，请先停止当前任务再清空会话");
  auto deleted = Call("DELETE", Path(s, "/messages/" + msgs[0].message_id), user_);
  EXPECT_EQ(deleted.status, 409);
  EXPECT_EQ(Detail(deleted), "消息生成中，请先停止当前任务再删除消息");
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 4);

  runtime_->generating = false;
  auto r = Call("POST", Path(s, "/clear"), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Parse(r);
  // Comparing the whole object also catches a field too many. The activity time falls back to the
  // session's creation, as it does when the last message is deleted.
  EXPECT_EQ(answer, AsWritten({{"success", true},
                               {"deleted_count", 4},
                               {"message_count", 0},
                               {"last_message", ""},
                               {"last_activity", s.created_at.RFC3339Nano()}}));
  auto stored = Reload(s);
  EXPECT_EQ(stored.message_count, 0);
  EXPECT_EQ(stored.unread_count, 0);
  // A clear drops the same two measurements as a single delete and keeps the interruption.
  EXPECT_EQ(stored.RuntimeState(), AsWritten({{"interruption", {{"reason", "x"}}}}));
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 0);
  EXPECT_EQ(db::Query(DB(), model::EventModel()).Count().value(), 0);
}

TEST_F(SessionMessages, ARunHoldingTheSlotKeepsClearOutAndAClearKeepsRunsOut) {
  auto s = NewSession(user_id_);
  Fill(s, 2);
  // This is the server's own instance, so a hold taken here is one the routes meet too.
  auto& slots = server_.server().Context().Service<kit::SessionRunSlots>();
  {
    // The hold lasts as long as this variable, so the end of the block gives the slot back.
    auto run = slots.TryRun(s.session_id, user_id_);
    ASSERT_TRUE(run);
    EXPECT_TRUE(slots.TryRun(s.session_id, user_id_));  // runs themselves are the runtime's to refuse
    // The run's slot alone is enough for the 409; this test never sets the runtime's generating
    // flag.
    EXPECT_EQ(Call("POST", Path(s, "/clear"), user_).status, 409);
  }
  {
    // An exclusive hold shuts out runs and a second exclusive hold alike.
    auto clearing = slots.TryExclusive(s.session_id);
    ASSERT_TRUE(clearing);
    EXPECT_FALSE(slots.TryRun(s.session_id, user_id_));
    EXPECT_FALSE(slots.TryExclusive(s.session_id));
  }
  // Both holds ended with their blocks, so the clear goes through. The TryRun after it would fail
  // if the clear had left a hold behind.
  EXPECT_EQ(Call("POST", Path(s, "/clear"), user_).status, 200);
  EXPECT_TRUE(slots.TryRun(s.session_id, user_id_));
}

// The estimate is the stored bytes divided by four and rounded down, but at least 1 once there is
// content: 10 bytes give 2, 3 bytes give 1, no message gives 0. The long text has 107996 letters
// plus 4 bytes of brackets and quotes, 108000 in all, hence 27000.
TEST_F(SessionMessages, ContextUsageEstimatesFromStoredBytes) {
  struct Case {
    std::vector<std::string> contents;  // stored content texts
    int64_t tokens;
  } cases[] = {
      {{R"(["abcdef"])"}, 2},  // 10 bytes
      {{"[1]"}, 1},            // 3 bytes
      {{}, 0},
      {{"[\"" + std::string(107996, 'x') + "\"]"}, 27000},
  };
  for (const auto& c : cases) {
    // A model name that is not known still gets the threshold of 270000 and is reported as
    // configured.
    auto s = NewSession(user_id_, R"({"model_name":"no-such-model"})");
    for (const auto& text : c.contents) AddMessage(s, "user", *json::Parse(text), At(1));
    Json usage = Parse(Call("GET", Path(s, "/context-usage"), user_));
    EXPECT_EQ(usage["estimated_tokens"], c.tokens) << usage;
    EXPECT_EQ(usage["compact_threshold_tokens"], 270000);
    EXPECT_EQ(usage["remaining_tokens"], 270000 - c.tokens);
    EXPECT_EQ(usage["message_count"], c.contents.size());
    EXPECT_EQ(usage["model"], "no-such-model");
    EXPECT_EQ(usage["will_compact"], false);
    EXPECT_EQ(usage["enabled"], true);
    EXPECT_EQ(usage["is_compacting"], false);
  }
  // No model is configured here, so the answer names "unknown". The estimate of 27000 out of
  // 270000 makes exactly 10 percent.
  auto s = NewSession(user_id_);
  AddMessage(s, "user", *json::Parse("[\"" + std::string(107996, 'x') + "\"]"), At(1));
  Json usage = Parse(Call("GET", Path(s, "/context-usage"), user_));
  EXPECT_DOUBLE_EQ(usage["percentage"].get<double>(), 10.0);
  EXPECT_EQ(usage["model"], "unknown");
}

TEST_F(SessionMessages, ContextUsagePrefersTheRuntimesMeasurement) {
  auto s = NewSession(user_id_, R"({"model_name":"configured"})");
  // The session has no messages, so an estimate from stored bytes would be 0; 250000 can come only
  // from the runtime state.
  ASSERT_TRUE(DB().Exec(
      "UPDATE agent_sessions SET runtime_state = ? WHERE id = ?",
      {db::V(R"({"model":"last-run","context":{"estimated_tokens":250000,"compact_threshold_tokens":270000.7}})"),
       db::V(s.id)}));
  Json usage = Parse(Call("GET", Path(s, "/context-usage"), user_));
  EXPECT_EQ(usage["estimated_tokens"], 250000);
  // The fraction is cut off, not rounded: 270000.7 becomes 270000, which also gives the 20000
  // remaining.
  EXPECT_EQ(usage["compact_threshold_tokens"], 270000);
  EXPECT_NEAR(usage["percentage"].get<double>(), 92.59, 0.01);
  // True at about 92.6 percent, so the flag turns on before the threshold itself is reached.
  EXPECT_EQ(usage["will_compact"], true);
  EXPECT_EQ(usage["remaining_tokens"], 20000);
  EXPECT_EQ(usage["model"], "last-run");
}

// Every route of messages, the browser and voice wake answers another user's session exactly
// like a missing one.
TEST_F(SessionMessages, ForeignAndMissingSessionsAreNotFoundOnEveryRoute) {
  auto mine = NewSession(user_id_);
  // A real message id, so the routes that name a message cannot fail for lack of one.
  auto msg = Fill(mine, 1)[0];
  struct Route {
    std::string method, rest, body;
  } routes[] = {
      {"GET", "/messages", ""},
      {"DELETE", "/messages/" + msg.message_id, ""},
      {"POST", "/clear", ""},
      {"GET", "/context-usage", ""},
      {"GET", "/messages/search?q=m", ""},
      {"GET", "/messages/dates", ""},
      {"GET", "/messages/date?date=2026-01-01", ""},
      {"GET", "/messages/" + msg.message_id + "/context", ""},
      {"POST", "/messages", R"({"message":"hi"})"},
  };
  for (const auto& r : routes) {
    // The admin asks for a session that exists but belongs to the user; the user asks for one that
    // does not exist. Status and wording must agree, and the admin role opens nothing.
    for (const auto& who : {admin_, user_}) {
      std::string path = who == admin_ ? Path(mine, r.rest) : "/api/agent/sessions/no-such-session" + r.rest;
      auto answer = Call(r.method, path, who, r.body);
      EXPECT_EQ(answer.status, 404) << r.method << " " << path << " " << answer.body;
      EXPECT_EQ(Detail(answer), "会话不存在") << r.method << " " << path;
    }
    // Without a token the answer is 401 even though the session exists.
    EXPECT_EQ(Call(r.method, Path(mine, r.rest), "", r.body).status, 401) << r.method << " " << r.rest;
  }
  // The refused delete, clear and send left the single message as it was.
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 1);
}

}  // namespace
}  // namespace orv::agent::session
