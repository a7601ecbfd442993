// A turn ends with its owner, on the built-in runtime against a fake provider: the server's
// stop, a session delete, a user delete or disable and a sign-out end a turn that waits for an
// answer; a turn whose session or owner went away stores nothing afterwards; an answer is tied
// to the approval it answers; and a reply that cannot be stored ends its stream with the error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/openai_server.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/stream_fixture.h"
#include "support/writer_held.h"

namespace orv::agent::session {
namespace {

using fakes::ChatScript;
using namespace std::chrono_literals;

int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `holds` every 20 ms for up to `limit`.
template <class F>
bool Eventually(F holds, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct ToolCallCase {
  const char* tool;
  const char* arguments;
};
constexpr ToolCallCase kWaits[] = {
    {"bash", R"({"command":"echo hi"})"},
    {"AskUserQuestion", R"({"questions":[{"id":"q1","question":"Which?","options":[{"label":"A"}]}]})"},
};

// The ways an owner goes away: the answer's status.
using OwnerEnd = std::function<int(int64_t user_id, const std::string& token)>;
struct NamedOwnerEnd {
  const char* name;
  OwnerEnd end;
};

class RunOwnersTest : public FakeProviderTest {
 protected:
  std::vector<NamedOwnerEnd> OwnerEnds() {
    return {
        {"disable",
         [this](int64_t u, const std::string&) {
           return Call("PUT", "/api/users/" + std::to_string(u), admin_, Json{{"is_active", false}}).status;
         }},
        {"delete",
         [this](int64_t u, const std::string&) {
           return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status;
         }},
        {"sign-out",
         [this](int64_t, const std::string& token) { return Call("POST", "/api/auth/logout", token).status; }},
    };
  }
  std::string NewSession(const std::string& token, const std::string& mode) {
    auto created = Call("POST", "/api/agent/sessions", token, Json{{"config", {{"permission_mode", mode}}}});
    EXPECT_EQ(created.status, 200) << created.body;
    return json::GetString(Parse(created), "session_id");
  }

  void PlayToolCall(const ToolCallCase& c, const std::string& call_id = "call-1") {
    provider_.Play(std::move(ChatScript::Stream().ToolCall(0, call_id, c.tool, c.arguments).Finish("tool_calls").Done()));
  }

  std::unique_ptr<SSEClient> StartTurn(const std::string& token, const std::string& id) {
    return std::make_unique<SSEClient>(server_.port(), "POST", SessionPath(id, "/messages/stream"), token,
                                       json::Dump(Json{{"message", "go"}}));
  }

  // The approval the session's turn waits for; null when none comes.
  Json WaitForApproval(const std::string& token, const std::string& id) {
    Json pending;
    Eventually([&] {
      pending = Parse(Call("GET", SessionPath(id, "/pending-approval"), token));
      return json::GetBool(pending, "pending");
    });
    return pending["approval"];
  }

  // The events of a stream until it ends.
  static std::vector<Json> Rest(SSEClient& sse) {
    std::vector<Json> events;
    for (std::string frame = sse.NextFrame(); !frame.empty(); frame = sse.NextFrame()) {
      EXPECT_TRUE(frame.starts_with("data: ")) << frame;
      auto event = json::Parse(frame.starts_with("data: ") ? frame.substr(6) : frame);
      events.push_back(event ? *event : Json());
    }
    return events;
  }

  int64_t Rows(const std::string& table, const std::string& session_id) {
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM " + table + " WHERE session_id = ?", {db::V(session_id)});
    EXPECT_TRUE(rows) << table;
    return rows && !rows->empty() ? (*rows)[0].Int("n") : -1;
  }

  std::string SessionPath(const std::string& id, const std::string& rest) {
    return "/api/agent/sessions/" + id + rest;
  }

  kit::SessionRunSlots& Slots() { return server_.server().Context().Service<kit::SessionRunSlots>(); }
};

TEST_F(RunOwnersTest, TheServersStopEndsATurnWaitingForAnAnswerWithinItsGrace) {
  PlayToolCall(kWaits[0]);
  const std::string id = NewSession(user_, "default");
  auto turn = StartTurn(user_, id);
  ASSERT_FALSE(WaitForApproval(user_, id).is_null());
  turn->Close();  // the client left

  const auto start = std::chrono::steady_clock::now();
  auto stopped = server_.server().Shutdown(Context::WithTimeout(Context::Background(), 5s));
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Slots().Runs(), 0u);
}

// Half the turns wait for a command's approval, half for a question's answer.
TEST_F(RunOwnersTest, SessionsDeletedWhileTheirTurnsWaitLeaveNoRunNorThread) {
  // One whole turn first, so that what a turn starts once for good is there before counting.
  provider_.Play(std::move(ChatScript::Stream().Text("warm").Done()));
  const std::string warm = NewSession(user_, "bypassPermissions");
  ASSERT_EQ(Call("POST", SessionPath(warm, "/messages/stream"), user_, Json{{"message", "hi"}}).status, 200);
  const int before = CountThreads();

  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    PlayToolCall(kWaits[i % 2]);
    ids.push_back(NewSession(user_, "default"));
    auto turn = StartTurn(user_, ids.back());
    ASSERT_FALSE(WaitForApproval(user_, ids.back()).is_null()) << i;
    turn->Close();
  }
  EXPECT_EQ(Slots().Runs(), 10u);
  for (const auto& id : ids) {
    auto deleted = Call("DELETE", SessionPath(id, ""), user_);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(Rows("agent_messages", id), 0);
    EXPECT_EQ(Rows("agent_session_last_messages", id), 0);
  }
  EXPECT_EQ(Slots().Runs(), 0u);
  // The I/O threads that covered the waiting turns go once idle (after ten seconds).
  EXPECT_TRUE(Eventually([&] { return CountThreads() <= before; }, 20s))
      << CountThreads() << " threads, " << before << " before";
}

TEST_F(RunOwnersTest, ADeletedSessionGetsNoRowAfterItsTurnWouldHaveReplied) {
  provider_.Play(std::move(ChatScript::Stream().Text("Hel").Stall(1500ms).Text("lo").Done()));
  const std::string id = NewSession(user_, "bypassPermissions");
  auto turn = StartTurn(user_, id);
  for (Json e = turn->NextEvent(); json::GetString(e, "type") != "message_delta"; e = turn->NextEvent())
    ASSERT_FALSE(e.is_null()) << "the stream ended before the reply began";

  auto deleted = Call("DELETE", SessionPath(id, ""), user_);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Slots().Runs(), 0u) << "the delete waits for the turn it ended";
  std::this_thread::sleep_for(2s);  // past the moment the reply would have come
  EXPECT_EQ(Rows("agent_messages", id), 0);
  EXPECT_EQ(Rows("agent_session_last_messages", id), 0);
  EXPECT_EQ(Call("POST", SessionPath(id, "/interrupt"), user_).status, 404);
}


TEST_F(RunOwnersTest, DisablingOrDeletingTheOwnerOrASignOutEndsTheirWaitingTurn) {
  const auto cases = OwnerEnds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = InsertUser(std::string("owner-") + c.name, "secret123");
    const std::string token = Token(owner, std::string("owner-") + c.name);
    const int64_t bystander = InsertUser(std::string("bystander-") + c.name, "secret123");
    const std::string other = Token(bystander, std::string("bystander-") + c.name);
    PlayToolCall(kWaits[0]);
    const std::string mine = NewSession(token, "default");
    const std::string theirs = NewSession(other, "default");
    auto turn = StartTurn(token, mine);
    auto untouched = StartTurn(other, theirs);
    ASSERT_FALSE(WaitForApproval(token, mine).is_null());
    ASSERT_FALSE(WaitForApproval(other, theirs).is_null());

    ASSERT_EQ(c.end(owner, token), 200);
    auto events = Rest(*turn);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_TRUE(Eventually([&] { return Slots().Runs() == 1; })) << "only the other user's turn goes on";
    EXPECT_TRUE(json::GetBool(Parse(Call("GET", SessionPath(theirs, "/pending-approval"), other)), "pending"));
    EXPECT_EQ(Call("POST", SessionPath(theirs, "/interrupt"), other).status, 200);
    Rest(*untouched);
  }
}

// The reply is cut off mid-stream: the part said so far is what an interrupted turn keeps, and
// what an owner who went away must not get.
TEST_F(RunOwnersTest, ATurnStoresNothingOnceItsOwnerWentAway) {
  const auto cases = OwnerEnds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = InsertUser(std::string("leaver-") + c.name, "secret123");
    const std::string token = Token(owner, std::string("leaver-") + c.name);
    provider_.Play(std::move(ChatScript::Stream().Text("Hel").Stall(1500ms).Text("lo").Done()));
    const std::string id = NewSession(token, "bypassPermissions");
    auto turn = StartTurn(token, id);
    for (Json e = turn->NextEvent(); json::GetString(e, "type") != "message_delta"; e = turn->NextEvent())
      ASSERT_FALSE(e.is_null()) << "the stream ended before the reply began";

    ASSERT_EQ(c.end(owner, token), 200);
    Rest(*turn);
    EXPECT_TRUE(Eventually([&] { return Slots().Runs() == 0; })) << "the turn ended";
    std::this_thread::sleep_for(2s);  // past the moment the reply would have come
    EXPECT_EQ(Rows("agent_messages", id), 1) << "the user's message only";
  }
}

// The reply comes in just as the account's change commits: the turn, not yet told, finishes
// and stores it unless its end came before the commit.
TEST_F(RunOwnersTest, AReplyFinishingAsItsOwnerIsDeletedOrDisabledIsNotStored) {
  struct Case {
    const char* name;
    db::Op op;
    std::function<int(int64_t user_id)> end;
  } cases[] = {
      {"delete", db::Op::Delete,
       [&](int64_t u) { return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status; }},
      {"disable", db::Op::Update,
       [&](int64_t u) {
         return Call("PUT", "/api/users/" + std::to_string(u), admin_, Json{{"is_active", false}}).status;
       }},
  };
  std::atomic<bool> armed = false;
  // Between the commit and the answer: the turn is let finish first.
  const auto let_the_turn_finish = [&](const db::HookEvent&) {
    if (armed.exchange(false)) Eventually([&] { return Slots().Runs() == 0; }, 5s);
  };
  DB().AfterCommit("users", db::Op::Delete, let_the_turn_finish);
  DB().AfterCommit("users", db::Op::Update, let_the_turn_finish);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = InsertUser(std::string("racer-") + c.name, "secret123");
    const std::string token = Token(owner, std::string("racer-") + c.name);
    provider_.Play(std::move(ChatScript::Stream().Text("Hel").Stall(800ms).Text("lo").Done()));
    const std::string id = NewSession(token, "bypassPermissions");
    auto turn = StartTurn(token, id);
    for (Json e = turn->NextEvent(); json::GetString(e, "type") != "message_delta"; e = turn->NextEvent())
      ASSERT_FALSE(e.is_null()) << "the stream ended before the reply began";

    armed = true;
    ASSERT_EQ(c.end(owner), 200);
    Rest(*turn);
    EXPECT_EQ(Rows("agent_messages", id), 1) << "the user's message only";
    EXPECT_EQ(Rows("agent_session_last_messages", id), 1);
  }
}

// Ending an account's runs sets off slow work (a command's processes are found and killed): it
// goes on beside the account's change, not inside its transaction, so it never holds the one
// writer. A hook of that end writes to the database, as work after the commit may; the run is
// ended before the change commits all the same.
TEST_F(RunOwnersTest, AnAccountsEndRunsWhatItSetsOffOutsideItsTransaction) {
  const std::pair<const char*, std::function<int(int64_t)>> cases[] = {
      {"delete", [&](int64_t u) { return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status; }},
      {"disable",
       [&](int64_t u) {
         return Call("PUT", "/api/users/" + std::to_string(u), admin_, Json{{"is_active", false}}).status;
       }},
  };
  ASSERT_TRUE(DB().Exec("CREATE TABLE ender_marks (v text)"));
  std::mutex mu;
  ContextPtr watched;
  bool ended_at_commit = false;
  const auto at_commit = [&](const db::HookEvent&) {
    std::lock_guard lock(mu);
    if (watched) ended_at_commit = kit::OwnerGone(watched);
  };
  DB().AfterCommit("users", db::Op::Update, at_commit);
  DB().AfterCommit("users", db::Op::Delete, at_commit);
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    const int64_t owner = InsertUser(std::string("ender-") + name, "secret123");
    auto hold = Slots().TryRun(std::string("s-ender-") + name, owner);
    ASSERT_TRUE(hold);
    const ContextPtr run = hold->RunContext();
    {
      std::lock_guard lock(mu);
      watched = run;
      ended_at_commit = false;
    }
    auto wrote = std::make_shared<std::promise<Result<int64_t>>>();
    run->OnDone([&db = DB(), wrote] {
      std::this_thread::sleep_for(100ms);
      wrote->set_value(db.Exec("INSERT INTO ender_marks (v) VALUES ('ended')"));
    });
    // The run returns once its end hook is done, as a real one would.
    std::shared_future<Result<int64_t>> written = wrote->get_future().share();
    std::thread returns([&] {
      written.wait_for(5s);
      hold.reset();
    });
    const int status = end(owner);
    returns.join();
    ASSERT_EQ(status, 200);
    ASSERT_EQ(written.wait_for(0s), std::future_status::ready);
    auto r = written.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::lock_guard lock(mu);
    EXPECT_TRUE(ended_at_commit) << "the run was ended before the change committed";
    watched = nullptr;
  }
}

// A turn asked for after the account's end starts nothing, even from a sign-in checked before.
TEST_F(RunOwnersTest, NoTurnOfADeletedOrDisabledUserStartsUntilEnabledAgain) {
  const int64_t owner = InsertUser("comeback", "secret123");
  auto& slots = Slots();
  ASSERT_EQ(Call("PUT", "/api/users/" + std::to_string(owner), admin_, Json{{"is_active", false}}).status, 200);
  EXPECT_FALSE(slots.TryRun("s-disabled", owner)) << "disabled";
  ASSERT_EQ(Call("PUT", "/api/users/" + std::to_string(owner), admin_, Json{{"is_active", true}}).status, 200);
  EXPECT_TRUE(slots.TryRun("s-enabled", owner)) << "enabled again";
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(owner), admin_).status, 200);
  EXPECT_FALSE(slots.TryRun("s-deleted", owner)) << "deleted";

  // A delete refused (the last administrator) or of an id that names nobody ends nothing.
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(admin_id_), admin_).status, 409);
  EXPECT_TRUE(slots.TryRun("s-admin", admin_id_));
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(owner + 1000), admin_).status, 200);
  EXPECT_TRUE(slots.TryRun("s-later", owner + 1000)) << "an account made later under that id";
}

TEST_F(RunOwnersTest, AnAccountDisabledBeforeAStartRunsNothingAfterIt) {
  const int64_t owner = InsertUser("dormant", "secret123");
  ASSERT_EQ(Call("PUT", "/api/users/" + std::to_string(owner), admin_, Json{{"is_active", false}}).status, 200);
  server_.Stop();

  // The same data folder and settings, started anew: what a chat bot or a task would start.
  auto again = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE((*again)->Start());
  auto& slots = (*again)->Context().Service<kit::SessionRunSlots>();
  EXPECT_FALSE(slots.TryRun("s-dormant", owner)) << "disabled before the start";
  EXPECT_TRUE(slots.TryRun("s-admin", admin_id_));
  (void)(*again)->Shutdown(Context::WithTimeout(Context::Background(), 5s));
}

TEST_F(RunOwnersTest, AnAnswerIsTiedToTheApprovalItAnswers) {
  const ToolCallCase& bash = kWaits[0];
  PlayToolCall(bash, "call-1");
  PlayToolCall(bash, "call-2");
  provider_.Play(std::move(ChatScript::Stream().Text("Both ran.").Done()));
  const std::string id = NewSession(user_, "default");
  auto turn = StartTurn(user_, id);
  const auto answer = [&](Json body) { return Call("POST", SessionPath(id, "/tool-approval"), user_, body).status; };

  const Json first = WaitForApproval(user_, id);
  const std::string first_id = json::GetString(first, "approval_id");
  ASSERT_FALSE(first_id.empty());
  EXPECT_EQ(answer({{"approved", true}, {"approval_id", "not-this-one"}}), 409);
  EXPECT_EQ(json::GetString(WaitForApproval(user_, id), "approval_id"), first_id) << "a refused answer runs nothing";
  EXPECT_EQ(answer({{"approved", true}, {"approval_id", first_id}}), 200);
  EXPECT_EQ(answer({{"approved", true}, {"approval_id", first_id}}), 409) << "a repeated answer approves no other call";

  // Two answers at once that name nothing (the older body) answer the second call once.
  const std::string second_id = json::GetString(WaitForApproval(user_, id), "approval_id");
  EXPECT_NE(second_id, first_id);
  auto a = std::async(std::launch::async, answer, Json{{"approved", true}});
  auto b = std::async(std::launch::async, answer, Json{{"approved", true}});
  std::multiset<int64_t> statuses = {a.get(), b.get()};
  EXPECT_EQ(statuses, (std::multiset<int64_t>{200, 409}));

  auto events = Rest(*turn);
  std::vector<std::string> asked;
  for (const auto& e : events)
    if (e["type"] == "tool_approval_required") asked.push_back(json::GetString(e, "approval_id"));
  EXPECT_EQ(asked, (std::vector<std::string>{first_id, second_id})) << "each event names its approval";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done") << json::Dump(Json(events));
  EXPECT_EQ(answer({{"approved", true}}), 409) << "nothing waits";
}

// The client closes its tab at the first delta while another write holds the writer: the run
// goes on, waits for the writer under its own lifetime and stores its reply; the request's end
// is not the run's.
TEST_F(RunOwnersTest, AReplyIsStoredWhenItsClientLeavesWhileTheWriterIsBusy) {
  provider_.Play(std::move(ChatScript::Stream().Text("Hello").Stall(400ms).Text(" world").Finish("stop").Done()));
  const std::string id = NewSession(user_, "bypassPermissions");
  auto turn = StartTurn(user_, id);
  Json first;
  do first = turn->NextEvent();
  while (!first.is_null() && first["type"] != "message_delta" && first["type"] != "text_delta");
  ASSERT_FALSE(first.is_null()) << "no delta came";

  test::WriterHeld holder(DB());
  turn->Close();
  // The reply is ready while the writer is still held: the run waits in line for it.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(holder.Release());

  ASSERT_TRUE(Eventually([&] {
    return !json::GetBool(Parse(Call("GET", SessionPath(id, "/generation-status"), user_)), "is_generating");
  }));
  auto rows = DB().Query("SELECT role, status, content_json FROM agent_messages WHERE session_id = ? ORDER BY id",
                         {db::V(id)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << "the question and its answer";
  EXPECT_EQ(rows->at(1).Text("role"), "assistant");
  EXPECT_EQ(rows->at(1).Text("status"), "completed");
  EXPECT_NE(rows->at(1).Text("content_json").find("Hello world"), std::string::npos) << rows->at(1).Text("content_json");
}

TEST_F(RunOwnersTest, AReplyThatCannotBeStoredEndsTheStreamWithItsError) {
  ASSERT_TRUE(DB().Exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON agent_messages WHEN NEW.role = 'assistant' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  provider_.Play(std::move(ChatScript::Stream().Text("Hello").Done()));
  const std::string id = NewSession(user_, "bypassPermissions");
  auto streamed = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"message", "hi"}});
  ASSERT_EQ(streamed.status, 200);
  auto events = Events(streamed.body);
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  EXPECT_EQ(last["type"], "error");
  EXPECT_EQ(last["message"], "保存助手消息失败");
  for (const auto& e : events) EXPECT_NE(e["type"], "done") << "a turn whose reply is lost is no finished turn";
  EXPECT_EQ(Rows("agent_messages", id), 1) << "the user's message only";
}

}  // namespace
}  // namespace orv::agent::session
