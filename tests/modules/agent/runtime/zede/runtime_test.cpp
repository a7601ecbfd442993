/*
 * Drives the built-in agent runtime from end to end against a fake model server. A test queues
 * scripted replies with Play, starts a run for a stored session, and then checks three results:
 * the events sent to the recorder, the rows left in the database and the requests the server
 * received. Tests that have to act in the middle of a run start it on a second thread, hold it
 * with a stalled reply or an open approval, and use Await to know that it got there. Such a run
 * must be ended and joined before its stored rows are read.
 */
#include "modules/agent/runtime/zede/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/contract/context.h"
#include "common/secret/secret.h"
#include "fakes/openai_server.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/history.h"
#include "modules/agent/runtime/zede/state.h"
#include "modules/agent/runtime/zede/kit.h"
#include "platform/core/log_debug.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "run_context_fixture.h"
#include "support/event_recorder.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace zede = agent::zede;
using fakes::ChatScript;
using namespace std::chrono_literals;

using Recorder = EventRecorder;

// Adds to the run context a fake model server as the default provider, an echo tool, a counting
// tool under the name bash, and the runtime under test.
class BuiltinRuntimeTest : public RunContextTest {
 protected:
  void SetUp() override {
    RunContextTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function. Without this check
    // the lines below would go on with a context that has no database.
    if (HasFatalFailure()) return;
    AddProvider("deepseek", "deepseek-chat");
    ASSERT_TRUE(mc_.Service<zede::ToolRegistry>().Add(EchoTool()));
    ASSERT_TRUE(mc_.Service<zede::ToolRegistry>().Add(CountingTool("bash")));
    zede::RuntimeOptions options;
    options.turn.idle_timeout = 5s;
    runtime_ = std::make_unique<zede::BuiltinRuntime>(mc_, options);
  }

  // Hides the three-argument method of the base class and fills in the fake server's address, so
  // model requests end up at fake_.
  void AddProvider(const std::string& catalog_id, const std::string& model_id) {
    RunContextTest::AddProvider(fake_.BaseURL(), catalog_id, model_id);
  }

  // Returns its text argument as the result, which lets a test follow a value from the model's
  // call to the next request. A missing text gives an empty result.
  static zede::ToolDefinition EchoTool() {
    return {.name = "echo",
            .description = "Repeats a text.",
            .parameters = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
            .offered = nullptr,
            .execute = [](const ContextPtr&, const Json& args, const agent::model::Session&) {
              return zede::ToolExecutionResult{
                  .tool_name = "echo", .success = true, .content = json::GetString(args, "text", "")};
            }};
  }

  // All counting tools of a test share executed_, so the number says how often any of them ran,
  // not which one.
  zede::ToolDefinition CountingTool(const std::string& name) {
    return {.name = name,
            .description = "Counts its calls.",
            .parameters = {{"type", "object"}},
            .offered = nullptr,
            .execute = [this, name](const ContextPtr&, const Json&, const agent::model::Session&) {
              ++executed_;
              return zede::ToolExecutionResult{.tool_name = name, .success = true, .content = "ran"};
            }};
  }

  // Ids count up as s1, s2 and so on, which keeps the sessions of one test apart. The insert is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string AddSession(const Json& config = Json::object(), int64_t max_turns = 0) {
    agent::model::Session s;
    s.session_id = "s" + std::to_string(++sessions_);
    s.user_id = 7;
    s.config_json = json::Dump(config);
    s.max_turns = max_turns;
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s.session_id;
  }

  // Blocks until the turn is over. The result says whether the run was taken on: a busy session
  // gives an error here, while a failing model still gives success and reports through an error
  // event.
  Result<> Run(const std::string& session_id, Recorder& rec, Json payload = {{"content", "hi"}}) {
    return runtime_->Run(Context::Background(), {session_id, std::move(payload)}, rec.Sink());
  }

  // Ordering by id gives the order of insertion, so after a first turn the user message is at
  // index 0 and the reply at index 1.
  std::vector<agent::model::Message> Messages(const std::string& session_id) {
    auto rows = db::Query(DB(), agent::model::MessageModel())
                    .Where("session_id = ?", {db::V(session_id)})
                    .Order("id asc")
                    .All();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<agent::model::Message>{};
  }

  // Reads the row anew on each call, so a test sees what the run has stored. The method has the
  // same name as the type, which is why the type is written out in full.
  agent::model::Session Session(const std::string& session_id) {
    auto s = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s);
    return s ? *s : agent::model::Session{};
  }

  // The tool of the approval the session waits for; empty when none.
  std::string PendingTool(const std::string& sid) {
    // The approval is null while nothing waits, so its type is checked before a field is read.
    Json approval = runtime_->PendingApproval(sid)["approval"];
    return approval.is_object() ? approval.value("tool_name", "") : "";
  }

  // Waits until the condition holds (a run on another thread got there).
  static void Await(const std::function<bool()>& cond) {
    // Gives up after 500 rounds of 10 ms, about five seconds. The ASSERT leaves only this
    // function, so a test goes on after a wait that failed.
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cond());
  }

  static ChatScript ToolCallReply(const std::string& tool, const std::string& arguments, const std::string& id = "call_1") {
    return std::move(ChatScript::Stream().ToolCall(0, id, tool, arguments).Finish("tool_calls").Done());
  }
  static ChatScript TextReply(const std::string& text) { return std::move(ChatScript::Stream().Text(text).Done()); }

  fakes::OpenAIServer fake_;
  // Declared after fake_ and therefore destroyed before it, while the server that it sends
  // requests to still exists.
  std::unique_ptr<zede::BuiltinRuntime> runtime_;
  // Atomic because a tool can run on the thread of a run while the test reads the number from its
  // own.
  std::atomic<int> executed_{0};
  int sessions_ = 0;
};

TEST_F(BuiltinRuntimeTest, ATurnWithReasoningTextAndAToolCallIsStreamedStoredAndFedBack) {
  // The tool arguments arrive in two pieces, {"te and xt":"hello"}, neither of which is JSON by
  // itself. The second piece has no id and no name, so only the index 0 ties it to the first.
  fake_.Play(std::move(ChatScript::Stream()
                           .Reasoning("Let me ")
                           .Reasoning("echo.")
                           .Text("Calling.")
                           .ToolCall(0, "call_7", "echo", R"({"te)")
                           .ToolCall(0, "", "", R"(xt":"hello"})")
                           .Finish("tool_calls")
                           .Usage(10, 5)
                           .Done()));
  fake_.Play(TextReply("All done."));
  const std::string sid = AddSession();
  Recorder rec;
  ASSERT_TRUE(Run(sid, rec));

  // The script sends two reasoning pieces but the expected list has a single thinking_delta, so
  // this list shows the order of event types and not how many deltas there were.
  EXPECT_EQ(rec.Shape(), (std::vector<std::string>{"thinking_start", "thinking_delta", "message_delta",
                                                   "tool_call_started", "tool_call_delta", "tool_use_done",
                                                   "tool_call_finished", "message_delta", "message_completed",
                                                   "done"}));
  auto events = rec.Events();
  // Serials start at 1 and have no gaps, which the replay test further down relies on to compare
  // event lists.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["serial"], static_cast<int64_t>(i + 1));
  Json finished = rec.Last("tool_call_finished");
  EXPECT_EQ(finished["content"], "hello");
  EXPECT_EQ(finished["ok"], true);
  EXPECT_EQ(rec.Last("tool_use_done")["tool_input"], (Json{{"text", "hello"}}));

  auto rows = Messages(sid);
  // Both model replies of the turn, with the tool call between them, end up in a single assistant
  // row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content_json, R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].status, "completed");
  EXPECT_EQ(rows[1].model_name, "deepseek-chat");
  EXPECT_TRUE(rows[1].duration_ms.has_value());
  Json blocks = *json::Parse(rows[1].content_json);
  std::vector<std::string> kinds;
  for (const auto& b : blocks) kinds.push_back(b["type"]);
  // The last text block is the second reply; the call and its result stay between the two texts in
  // the order in which they happened.
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "text", "tool_use", "tool_result", "text"}));
  EXPECT_EQ(blocks[0]["thinking"], "Let me echo.");
  EXPECT_EQ(blocks[3]["is_error"], false);
  EXPECT_EQ(blocks[3]["tool_result"], "hello");
  EXPECT_EQ(Session(sid).message_count, 2);

  Json completed = rec.Last("message_completed");
  // The completed event carries the id and the blocks of the stored row, so a client can show the
  // message without reading it back.
  EXPECT_EQ(completed["message_id"], rows[1].message_id);
  EXPECT_EQ(completed["message"]["content"], blocks);
  EXPECT_EQ(completed["content"], blocks);

  auto requests = fake_.Requests();
  // One request for the user's message and one that returns the tool result.
  ASSERT_EQ(requests.size(), 2u);
  const Json& first = requests[0].body;
  EXPECT_EQ(first["model"], "deepseek-chat");
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["tool_choice"], "auto");
  EXPECT_EQ(first["stream_options"], (Json{{"include_usage", true}}));
  ASSERT_EQ(first["tools"].size(), 2u);
  // bash was registered after echo and still comes first, so the order offered to the model is not
  // the order of registration.
  EXPECT_EQ(first["tools"][0]["function"]["name"], "bash") << "the built-in tools come first";
  EXPECT_EQ(first["tools"][1]["function"]["name"], "echo");
  EXPECT_TRUE(first.contains("max_tokens")) << "a catalogue model gets its output limit";
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer sk-fake");
  const Json& msgs = first["messages"];
  // The date reminder is a message of its own between the system prompt and the user's text.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().starts_with("<system-reminder>\n当前日期时间是 "));
  EXPECT_EQ(msgs[2], json::SortedKeys(Json{{"role", "user"}, {"content", "hi"}}));

  const Json& second = requests[1].body["messages"];
  // The three messages of the first request, then the assistant message with the tool call, then
  // the tool's result.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[3]["role"], "assistant");
  EXPECT_EQ(second[3]["content"], "Calling.");
  EXPECT_EQ(second[3]["reasoning_content"], "Let me echo.");
  // The arguments go back as one text joined from the two pieces, under the id call_7 that the
  // tool message has to repeat.
  EXPECT_EQ(second[3]["tool_calls"][0],
            json::SortedKeys(Json{{"id", "call_7"},
                                  {"type", "function"},
                                  {"function", {{"name", "echo"}, {"arguments", R"({"text":"hello"})"}}}}));
  EXPECT_EQ(second[4]["role"], "tool");
  EXPECT_EQ(second[4]["tool_call_id"], "call_7");
  // The model does not get the bare result but a JSON text that wraps it with the tool's name and
  // outcome, so it is parsed before comparing.
  EXPECT_EQ(*json::Parse(second[4]["content"].get<std::string>()),
            (Json{{"content", "hello"}, {"ok", true}, {"tool", "echo"}}));
}

TEST_F(BuiltinRuntimeTest, PayloadRulesForTheUserMessage) {
  struct Case {
    Json payload;
    std::vector<std::string> roles;
    std::string user_text;
  };
  // message wins over content as long as it is text; a number in either one is passed over for the
  // other. skip_user_save counts only as a JSON true, so the text "true" still stores the user
  // message.
  const Case cases[] = {
      {{{"content", "c"}, {"message", "m"}}, {"user", "assistant"}, "m"},
      {{{"content", 5}, {"message", "m"}}, {"user", "assistant"}, "m"},
      {{{"content", "c"}, {"message", 5}}, {"user", "assistant"}, "c"},
      {{{"content", "c"}, {"skip_user_save", true}}, {"assistant"}, ""},
      {{{"content", "c"}, {"skip_user_save", "true"}}, {"user", "assistant"}, "c"},
  };
  // Played once for five runs: the script goes on answering after its first use.
  fake_.Play(TextReply("ok"));
  for (const auto& c : cases) {
    const std::string sid = AddSession();
    Recorder rec;
    ASSERT_TRUE(Run(sid, rec, c.payload));
    auto rows = Messages(sid);
    std::vector<std::string> roles;
    for (const auto& r : rows) roles.push_back(r.role);
    EXPECT_EQ(roles, c.roles) << json::Dump(c.payload);
    // The session's counter has to follow the rows really stored, so it is 1 and not 2 when the
    // user message is skipped.
    EXPECT_EQ(Session(sid).message_count, static_cast<int64_t>(c.roles.size())) << json::Dump(c.payload);
    if (!c.user_text.empty()) {
      EXPECT_EQ(*json::Parse(rows[0].content_json), (Json::array({{{"text", c.user_text}, {"type", "text"}}})));
    }
  }
}

TEST_F(BuiltinRuntimeTest, ASecondRunWhileBusyIsRefusedAndAnInterruptKeepsThePartialReply) {
  // Text goes out first and the stall then keeps the run open, which gives the test time to act on
  // it. The word after the stall must not turn up in the stored reply.
  fake_.Play(std::move(ChatScript::Stream().Text("Partial").Stall(10s).Text(" never").Done()));
  const std::string sid = AddSession();
  Recorder rec;
  // The thread uses sid and rec by reference. It is declared after them, so its joining destructor
  // runs before they are gone, even when an ASSERT leaves the test early.
  std::jthread first([&] { EXPECT_TRUE(Run(sid, rec)); });
  // The first event shows that the run holds the session; asking for the second run any earlier
  // could let that one win.
  Await([&] { return !rec.Types().empty(); });
  EXPECT_EQ(runtime_->GenerationStatus(sid),
            (Json{{"status", "streaming"}, {"is_generating", true}, {"generating", true}}));

  // A recorder of its own shows that the refused run sent no events, not even an error.
  Recorder busy;
  auto refused = Run(sid, busy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, zede::kBusyRun);
  EXPECT_TRUE(busy.Events().empty());

  EXPECT_TRUE(runtime_->Interrupt(sid));
  // The rows and the final events are complete only once the run's thread has ended.
  first.join();
  EXPECT_FALSE(runtime_->Interrupt(sid)) << "nothing left to stop";
  EXPECT_EQ(runtime_->GenerationStatus(sid)["status"], "idle");

  EXPECT_EQ(rec.Types().back(), "done");
  Json interrupted = rec.Last("interrupted");
  EXPECT_EQ(interrupted["reason"], zede::kUserStopped);
  EXPECT_EQ(interrupted["message"]["status"], "interrupted");
  // The text received before the stop is kept as the reply, both in the event and in the stored
  // row.
  EXPECT_EQ(interrupted["message"]["content"], (Json::array({{{"text", "Partial"}, {"type", "text"}}})));
  auto rows = Messages(sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "interrupted");
  // The reason is stored in the session state, from where the next run takes it to tell the model.
  EXPECT_EQ(Session(sid).RuntimeState()["interruption"]["reason"], zede::kUserStopped);

  // The next run tells the model once that the previous task was stopped, right before the
  // date line and the new message.
  fake_.Play(TextReply("fresh"));
  Recorder next;
  ASSERT_TRUE(Run(sid, next, {{"content", "new"}}));
  const Json msgs = fake_.LastRequest().body["messages"];
  ASSERT_GE(msgs.size(), 4u);
  const size_t n = msgs.size();
  // Counted from the end, the last three messages are the notice about the stop, the date reminder
  // and the new user message.
  EXPECT_EQ(msgs[n - 3]["content"],
            "<system-reminder>\n上一轮任务已被用户明确停止（用户手动停止了当前任务。）。不要自动继续或恢复上一轮未完成的计划、"
            "工具调用和步骤，只处理用户最新发送的消息；仅当用户明确要求继续时才恢复。\n</system-reminder>");
  EXPECT_TRUE(msgs[n - 2]["content"].get<std::string>().starts_with("<system-reminder>\n当前日期时间是 "));
  EXPECT_EQ(msgs[n - 1]["content"], "new");
  // Telling the model uses the notice up, so a third run would not repeat it.
  EXPECT_FALSE(Session(sid).RuntimeState().contains("interruption"));

  Recorder other;
  EXPECT_TRUE(Run(AddSession(), other)) << "another session is never busy";
}

TEST_F(BuiltinRuntimeTest, InterruptBeforeAnyOutputStoresNothing) {
  fake_.Play(std::move(ChatScript::Stream().Stall(10s).Done()));
  const std::string sid = AddSession();
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  // The model sends no text here, so the wait looks at the server: once the request has arrived,
  // the run is stalled inside the model call.
  Await([&] { return fake_.RequestCount() == 1; });
  EXPECT_TRUE(runtime_->Interrupt(sid));
  run.join();
  // With nothing received there is no partial reply, and the event carries null instead of an
  // empty message.
  EXPECT_EQ(rec.Last("interrupted")["message"], nullptr);
  EXPECT_EQ(Messages(sid).size(), 1u) << "only the user message";
}

TEST_F(BuiltinRuntimeTest, ApprovalsWaitForTheUserAndADenialBecomesTheToolResult) {
  fake_.Play(ToolCallReply("bash", R"({"cmd":"ls"})"));
  fake_.Play(TextReply("understood"));
  // In this mode bash needs an answer from the user before it runs, which holds the turn open.
  const std::string sid = AddSession({{"permission_mode", "default"}});
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  Await([&] { return runtime_->PendingApproval(sid)["pending"] == true; });
  Json pending = runtime_->PendingApproval(sid)["approval"];
  EXPECT_EQ(pending["tool_name"], "bash");
  // For an ordinary tool the call's arguments are wrapped under the key arguments; a question to
  // the user, tested below, is not wrapped.
  EXPECT_EQ(pending["input_data"], (Json{{"arguments", {{"cmd", "ls"}}}}));
  EXPECT_EQ(pending["reason"], zede::kApprovalReason);
  EXPECT_EQ(rec.Last("tool_approval_required")["approval_id"], pending["approval_id"]);

  ASSERT_TRUE(runtime_->ApproveTool(sid, {{"approved", false}, {"reason", "not now"}}));
  // The first answer settles the approval, so a second one gets a 409 even though it says yes.
  // Otherwise a late yes could start a tool that was already denied.
  auto late = runtime_->ApproveTool(sid, {{"approved", true}});
  ASSERT_FALSE(late) << "a late answer runs nothing";
  EXPECT_EQ(late.error().HTTPStatus(), 409);
  run.join();

  EXPECT_EQ(executed_, 0);
  EXPECT_EQ(runtime_->PendingApproval(sid), (Json{{"approval", nullptr}, {"pending", false}}));
  auto types = rec.Types();
  // A denied call never counts as carried out, so neither of the two events for a finished call
  // may appear.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_use_done"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call_finished"), 0);
  Json blocks = *json::Parse(Messages(sid)[1].content_json);
  ASSERT_EQ(blocks.size(), 3u);
  // The user's reason becomes the result itself. The block has no is_error field, unlike that of a
  // tool that ran.
  EXPECT_EQ(blocks[1], (Json{{"tool_call_id", "call_1"}, {"tool_name", "bash"}, {"tool_result", "not now"},
                             {"tool_use_id", "call_1"}, {"type", "tool_result"}}));
  // The model also gets the bare reason, not the JSON wrapper with content, ok and tool that a
  // tool that ran returns.
  EXPECT_EQ(fake_.LastRequest().body["messages"].back()["content"], "not now");
}

TEST_F(BuiltinRuntimeTest, AnsweredQuestionsBecomeTheToolResultAndApprovedToolsRun) {
  // Two calls in one reply, told apart by their index. They are asked about one after the other,
  // so the test answers the question before bash comes up.
  fake_.Play(std::move(ChatScript::Stream()
                           .ToolCall(0, "q1", "AskUserQuestion", R"({"questions":["Which?"]})")
                           .ToolCall(1, "b1", "bash", R"({"cmd":"ls"})")
                           .Finish("tool_calls")
                           .Done()));
  fake_.Play(TextReply("thanks"));
  const std::string sid = AddSession({{"permission_mode", "plan"}});
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  Await([&] { return PendingTool(sid) == "AskUserQuestion"; });
  EXPECT_EQ(runtime_->PendingApproval(sid)["approval"]["input_data"], (Json{{"questions", Json::array({"Which?"})}}));
  // The answers are given as b, a and are expected below as a, b: the result text has its keys
  // sorted.
  runtime_->ApproveTool(sid, {{"approved", true}, {"answers", {{"b", "2"}, {"a", "1"}}}});
  Await([&] { return PendingTool(sid) == "bash"; });
  // Answers belong to a question only; for bash they have no effect and the tool just runs.
  runtime_->ApproveTool(sid, {{"approved", true}, {"answers", "ignored"}});
  run.join();

  // The question is answered by the user without any tool being run, so only bash counts.
  EXPECT_EQ(executed_, 1);
  Json blocks = *json::Parse(Messages(sid)[1].content_json);
  ASSERT_EQ(blocks.size(), 5u);
  // The answers are also written into the stored input of the question, beside the questions.
  EXPECT_EQ(blocks[0]["tool_input"]["answers"], (Json{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(blocks[1]["tool_result"], R"({"a":"1","b":"2"})");
  EXPECT_FALSE(blocks[1].contains("is_error"));
  EXPECT_EQ(blocks[3]["tool_result"], "ran");
  EXPECT_EQ(blocks[3]["is_error"], false);
  const Json msgs = fake_.LastRequest().body["messages"];
  // The request ends with the two tool results in the order of the calls, so the one before last
  // belongs to q1.
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], R"({"a":"1","b":"2"})");
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_call_id"], "q1");
}

TEST_F(BuiltinRuntimeTest, InterruptingAnApprovalWaitEndsTheRun) {
  fake_.Play(ToolCallReply("bash", "not json"));
  // An empty permission mode asks before bash just as the default mode does.
  const std::string sid = AddSession({{"permission_mode", ""}});
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  Await([&] { return runtime_->PendingApproval(sid)["pending"] == true; });
  EXPECT_EQ(runtime_->PendingApproval(sid)["approval"]["input_data"], (Json{{"arguments", Json::object()}}))
      << "arguments that are not an object count as {}";
  // The run is waiting for the user and not for the model, and the interrupt has to end that wait
  // too. Otherwise the join below would hang on an answer that never comes.
  EXPECT_TRUE(runtime_->Interrupt(sid));
  run.join();
  EXPECT_EQ(rec.Last("interrupted")["reason"], zede::kUserStopped);
  EXPECT_EQ(runtime_->PendingApproval(sid)["pending"], false);
  EXPECT_EQ(executed_, 0);
}

TEST_F(BuiltinRuntimeTest, FailuresEndWithAnErrorEventAndStoreNoReply) {
  struct Case {
    const char* name;
    std::vector<ChatScript> scripts;
    int64_t max_turns;
    std::string error;
  };
  std::vector<Case> cases;
  // Fails after text has already been streamed. That text is not stored, while an interrupted run
  // keeps its partial reply.
  cases.push_back({"error chunk", {std::move(ChatScript::Stream().Text("so far").Error("overloaded").Done())}, 0, "overloaded"});
  cases.push_back({"http error", {ChatScript::HTTPError(401, {{"error", {{"message", "bad key"}}}})}, 0, "401"});
  // With a limit of 1 the first tool call is within the limit, and the second reply that asks for
  // a tool ends the turn with the error.
  cases.push_back({"turn limit", {ToolCallReply("echo", "{}"), ToolCallReply("echo", "{}", "call_2")}, 1,
                   "工具调用轮次达到上限（1）"});
  for (auto& c : cases) {
    for (auto& s : c.scripts) fake_.Play(std::move(s));
    const std::string sid = AddSession(Json::object(), c.max_turns);
    Recorder rec;
    // The run itself reports success in all three cases; the failure is told by an error event
    // followed by done.
    ASSERT_TRUE(Run(sid, rec)) << c.name;
    auto types = rec.Types();
    ASSERT_GE(types.size(), 2u) << c.name;
    EXPECT_EQ(types[types.size() - 2], "error") << c.name;
    EXPECT_EQ(types.back(), "done") << c.name;
    EXPECT_NE(rec.Last("error")["message"].get<std::string>().find(c.error), std::string::npos)
        << c.name << ": " << rec.Last("error")["message"];
    EXPECT_EQ(std::count(types.begin(), types.end(), "message_completed"), 0) << c.name;
    // Only the user message is left, so a failed turn can be sent again without a broken reply in
    // the history.
    EXPECT_EQ(Messages(sid).size(), 1u) << c.name;
  }
  EXPECT_EQ(executed_, 0);
}

TEST_F(BuiltinRuntimeTest, AnEmptyReplyIsOneEmptyTextBlock) {
  // The model finishes without any text. The reply still gets one text block with an empty string,
  // so its content is never an empty list.
  fake_.Play(std::move(ChatScript::Stream().Finish("stop").Done()));
  const std::string sid = AddSession();
  Recorder rec;
  ASSERT_TRUE(Run(sid, rec));
  EXPECT_EQ(rec.Last("message_completed")["content"], (Json::array({{{"text", ""}, {"type", "text"}}})));
}

TEST_F(BuiltinRuntimeTest, TheTimingOfEachStepIsLoggedOnlyAsDebugLines) {
  for (const bool debug : {false, true}) {
    // The debug switch is global to the process, so it is turned off again right after the run and
    // before the first ASSERT, which could otherwise leave it on for later tests.
    log::SetDebug(debug);
    fake_.Play(TextReply("Hi."));
    const std::string sid = AddSession();
    Recorder rec;
    testing::internal::CaptureStdout();
    const bool ran = Run(sid, rec).has_value();
    const std::string log = testing::internal::GetCapturedStdout();
    log::SetDebug(false);
    ASSERT_TRUE(ran);
    // One comparison covers both rounds: the line has to be found when debug is on and has to be
    // missing when it is off.
    EXPECT_EQ(log.find("[Zede][Timing] model_api_done") != std::string::npos, debug) << log;
    EXPECT_EQ(log.find("[Zede][Timing] run_prepare") != std::string::npos, debug) << log;
  }
}

TEST_F(BuiltinRuntimeTest, ReplayAfterTheRunAndDuringItGivesEveryEventAndOneDone) {
  // The pause of 300 ms leaves time to start the replay while the run is still going, so it has to
  // hand over earlier events and then follow the new ones.
  fake_.Play(std::move(ChatScript::Stream().Text("one").Stall(300ms).Text(" two").Done()));
  const std::string sid = AddSession();
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  Await([&] { return !rec.Events().empty(); });
  Recorder live;
  runtime_->Replay(Context::Background(), sid, live.Sink());  // follows the run to its end
  run.join();

  auto serials = [](const Recorder& r) {
    std::vector<int64_t> out;
    for (const auto& e : r.Events()) out.push_back(e.value("serial", int64_t{0}));
    return out;
  };
  // Equal serial lists mean that no event was lost or sent twice where the replay passes from past
  // to live events.
  EXPECT_EQ(serials(live), serials(rec));
  auto types = live.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);

  Recorder after;
  // The events of the finished run are still there, so a client that connects late gets the same
  // list.
  runtime_->Replay(Context::Background(), sid, after.Sink());
  EXPECT_EQ(serials(after), serials(rec));
}

TEST_F(BuiltinRuntimeTest, ManualCompactionSummarisesWithTheModelOrFallsBackToTheDigest) {
  struct Case {
    const char* name;
    ChatScript summary;
    std::string source;
  };
  // The second case lets the model fail: compaction still succeeds, and only the source tells that
  // the summary was made locally.
  Case cases[] = {
      {"model summary", ChatScript::AnswerText("the gist"), "llm"},
      {"model failing", ChatScript::HTTPError(500, {{"error", {{"message", "down"}}}}), "local_fallback"},
  };
  for (auto& c : cases) {
    const std::string sid = AddSession();
    // Stores m0 to m12, thirteen messages that start with the user. The command adds a fourteenth,
    // and since the last twelve are kept, 14 - 12 = 2 are compacted, m0 and m1.
    for (int i = 0; i < 13; ++i) {
      agent::model::Message m;
      // The session id is part of the message id because both cases store messages with the same
      // numbers.
      m.message_id = "m" + std::to_string(i) + sid;
      m.session_id = sid;
      m.role = i % 2 ? "assistant" : "user";
      m.content_json = R"([{"type":"text","text":"line )" + std::to_string(i) + R"("}])";
      m.status = "completed";
      ASSERT_TRUE(db::Insert(DB(), agent::model::MessageModel(), m));
    }
    fake_.Play(std::move(c.summary));
    Recorder rec;
    ASSERT_TRUE(runtime_->Compact(Context::Background(), {sid, {{"content", "  "}}}, rec.Sink())) << c.name;
    EXPECT_EQ(rec.Shape(), (std::vector<std::string>{"auto_compact_start", "auto_compact_summary", "message_completed",
                                                     "done"}))
        << c.name;
    EXPECT_EQ(rec.Last("auto_compact_summary")["source"], c.source) << c.name;
    auto rows = Messages(sid);
    // Thirteen stored messages, the command and the reply to it.
    ASSERT_EQ(rows.size(), 15u) << c.name;
    EXPECT_EQ(*json::Parse(rows[13].content_json), (Json::array({{{"text", "/compact"}, {"type", "text"}}})))
        << c.name << ": a blank text is stored as /compact";
    std::string reply = (*json::Parse(rows[14].content_json))[0]["text"];
    EXPECT_TRUE(reply.starts_with("会话上下文已压缩：本次压缩 2 条历史消息，保留最近 12 条，上下文估算由 ")) << reply;
    Json compact = Session(sid).RuntimeState()["compact"];
    EXPECT_EQ(compact["source"], c.source) << c.name;
    // The boundary names the last message that went into the summary, not the first one kept.
    EXPECT_EQ(compact["compacted_until_message_id"], "m1" + sid) << c.name;
  }

  // Too little history: nothing compacted, the reply says how many are kept.
  const std::string small = AddSession({{"compact_preserve_messages", 5}});
  Recorder rec;
  ASSERT_TRUE(runtime_->Compact(Context::Background(), {small, Json::object()}, rec.Sink()));
  EXPECT_EQ(rec.Last("message_completed")["content"][0]["text"], "当前会话没有足够的历史消息可压缩，已保留最近 5 条消息。");
}

// A turn in a long, compacted session reads the messages after the boundary, not the whole
// history, and sends the model what a read of every message would have given it.
TEST_F(BuiltinRuntimeTest, ATurnInALongCompactedSessionReadsFromItsBoundary) {
  constexpr int kStored = 3000;
  constexpr int kAfterBoundary = 9;
  const std::string sid = AddSession();
  std::vector<std::string> ids;
  // One transaction for all rows, so 3000 inserts do not each need a commit of their own.
  ASSERT_TRUE(DB().Transaction([&](db::Tx& tx) -> Result<> {
    for (int i = 0; i < kStored; ++i) {
      agent::model::Message m;
      m.message_id = sid + "-m" + std::to_string(i);
      m.session_id = sid;
      m.role = i % 2 ? "assistant" : "user";
      m.content_json = json::Dump(Json::array({{{"type", "text"}, {"text", "line " + std::to_string(i)}}}));
      // Rows 1, 11, 21 and so on are assistant rows with a tool call, its result and a text, so
      // that a single row can turn into several model messages.
      if (i % 10 == 1)
        m.content_json = json::Dump(Json::array({{{"type", "tool_use"}, {"tool_use_id", "t" + std::to_string(i)},
                                                  {"tool_name", "echo"}, {"tool_input", {{"text", "x"}}}},
                                                 {{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(i)},
                                                  {"tool_name", "echo"}, {"tool_result", "x"}},
                                                 {{"type", "text"}, {"text", "done " + std::to_string(i)}}}));
      m.status = "completed";
      if (auto added = db::Insert(tx, agent::model::MessageModel(), m); !added) return added;
      ids.push_back(m.message_id);
    }
    return Ok();
  }));
  // The boundary is the row at index 3000 - 9 - 1 = 2990. The rows after it are 2991 to 2999, and
  // the first of them, 2991, is one of those with a tool call.
  const Json state = {{"compact", {{"summary", "what came before"}, {"compacted_until_message_id", ids[kStored - kAfterBoundary - 1]}}}};
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET runtime_state = ? WHERE session_id = ?",
                        {db::V(json::Dump(state)), db::V(sid)}));
  fake_.Play(TextReply("ok"));

  Recorder rec;
  // The counter only grows, so the reads of this turn are the difference between two readings. It
  // is read again before Messages loads the whole history.
  const uint64_t rows_before = DB().RowsRead();
  ASSERT_TRUE(Run(sid, rec));
  const uint64_t rows_read = DB().RowsRead() - rows_before;
  // The limit leaves room for the other lookups of a turn and still lies far below the 3000 stored
  // rows.
  EXPECT_LT(rows_read, 200u) << "a turn reads what its model request holds";

  // What a read of the whole history gives: the rows after the boundary, the new message last.
  std::vector<agent::model::Message> stored = Messages(sid);
  // The stored rows plus this turn's user message and reply.
  ASSERT_EQ(stored.size(), static_cast<size_t>(kStored + 2));
  stored.pop_back();  // the reply of this turn
  // The reference result: the same selection made from the full history. The request must match it
  // although the run read far fewer rows.
  const std::vector<agent::model::Message> sent = zede::MessagesForModel(stored, Session(sid));
  // The nine rows after the boundary and the new user message.
  ASSERT_EQ(sent.size(), static_cast<size_t>(kAfterBoundary + 1));
  Json want = Json::array();
  for (const auto& row : sent)
    for (auto& m : zede::HistoryMessages(row)) want.push_back(std::move(m));

  ASSERT_EQ(fake_.RequestCount(), 1u);
  Json got = fake_.LastRequest().body["messages"];
  ASSERT_EQ(got.size(), want.size() + 3);  // the system prompt, the summary and the time before the new message
  EXPECT_EQ(got[0]["role"], "system");
  EXPECT_NE(got[1]["content"].get<std::string>().find("what came before"), std::string::npos);
  EXPECT_TRUE(got[got.size() - 2]["content"].get<std::string>().starts_with("<system-reminder>"));
  Json history = Json::array();
  // Skips the system prompt and the summary at the front and the reminder just before the last
  // message, which leaves the history and the new message.
  for (size_t i = 2; i < got.size(); ++i)
    if (i != got.size() - 2) history.push_back(got[i]);
  // Keys are sorted on both sides because only the content matters here, not the order in which an
  // object was written.
  EXPECT_EQ(json::SortedKeys(history), json::SortedKeys(want));
}

TEST_F(BuiltinRuntimeTest, CompactionAndRunExcludeEachOther) {
  fake_.Play(std::move(ChatScript::Stream().Text("busy").Stall(10s).Done()));
  const std::string sid = AddSession();
  Recorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, rec)); });
  Await([&] { return !rec.Events().empty(); });
  Recorder compact;
  // The run already holds the session, so the compaction is turned away with its own message and
  // sends no events.
  auto refused = runtime_->Compact(Context::Background(), {sid, Json::object()}, compact.Sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, zede::kBusyCompact);
  EXPECT_TRUE(compact.Events().empty());
  // Ends the stalled run, so that the thread's destructor, which joins it, does not have to sit
  // out the 10 s.
  runtime_->Interrupt(sid);
}

}  // namespace
}  // namespace orv::test

namespace orv::test {
namespace {

// A turn of a chat sender the owner has not allowed asks before the risky tools even in a
// session that bypasses permissions; an allowed sender's turn does not.
TEST_F(BuiltinRuntimeTest, AnOutsideSenderNotAllowedWaitsForTheOwner) {
  // The mode would let bash run without a question, so a wait in the second half can only come
  // from the sender's mark.
  const Json bypass = {{"permission_mode", "bypassPermissions"}, {"source", "qq"}};
  auto mark = [](bool allowed) {
    return Json{{"platform", "qq"}, {"channel_id", 3}, {"sender_id", "u"}, {"allowed", allowed}};
  };

  fake_.Play(ToolCallReply("bash", R"({"command":"ls"})"));
  fake_.Play(TextReply("done"));
  Recorder allowed;
  // The sender's mark is part of the run's payload, so the decision is made for each turn and not
  // stored with the session.
  ASSERT_TRUE(Run(AddSession(bypass), allowed, {{"message", "hi"}, {"_channel_sender", mark(true)}}));
  EXPECT_EQ(executed_, 1) << "an allowed sender runs the tool without asking";
  EXPECT_TRUE(allowed.Last("tool_approval_required").is_null());

  fake_.Play(ToolCallReply("bash", R"({"command":"ls"})"));
  fake_.Play(TextReply("done"));
  const std::string sid = AddSession(bypass);
  Recorder held;
  std::jthread run([&] { EXPECT_TRUE(Run(sid, held, {{"message", "hi"}, {"_channel_sender", mark(false)}})); });
  // The run stops at bash although only the allowed flag differs from the first half.
  Await([&] { return PendingTool(sid) == "bash"; });
  EXPECT_EQ(executed_, 1) << "nothing runs before the owner answers";
  ASSERT_TRUE(runtime_->ApproveTool(sid, {{"approved", true}}));
  run.join();
  // One call from the allowed sender and one after the owner's yes.
  EXPECT_EQ(executed_, 2);
}

TEST_F(BuiltinRuntimeTest, AnUnansweredOwnerApprovalIsRefusedAndTheTurnGoesOn) {
  // One second, given as text, keeps the test short. It has to be set before the run, which waits
  // this long for an owner who does not answer.
  mc_.settings.Sys.Extra["channel_approval_timeout_seconds"] = "1";
  fake_.Play(ToolCallReply("install_quellor", "{}"));
  fake_.Play(TextReply("could not install"));
  // A further counting tool under this name, so executed_ would show it if it ran without the
  // owner's yes.
  ASSERT_TRUE(mc_.Service<zede::ToolRegistry>().Add(CountingTool("install_quellor")));
  const std::string sid = AddSession({{"permission_mode", "bypassPermissions"}});
  Recorder rec;
  // The mark has no allowed field, and the call has to wait for the owner all the same. The run
  // needs no second thread, since the timeout ends the wait.
  ASSERT_TRUE(Run(sid, rec, {{"message", "hi"}, {"_channel_sender", {{"sender_id", "u"}}}}));
  EXPECT_EQ(executed_, 0);
  EXPECT_FALSE(rec.Last("tool_approval_required").is_null());
  // The timeout becomes the result of the tool call, so the model learns why nothing ran and can
  // still answer the user.
  EXPECT_EQ(fake_.LastRequest().body["messages"].back()["content"], zede::kOwnerDidNotConfirm);
  EXPECT_EQ(rec.Last("message_completed").is_null(), false) << "the turn ends with the model's reply";
}

}  // namespace
}  // namespace orv::test
