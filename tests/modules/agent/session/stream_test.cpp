/*
 * Drives a session's agent routes over HTTP and checks the server-sent events and JSON that come
 * back. Most tests create a session on a scripted runtime, post a message to its stream route,
 * then compare the event list or the runtime's own record of calls and payloads. Where timing
 * matters, the runtime is held before the request goes out and released once the client has seen a
 * known event, so a test acts while a run is surely in progress. Runs are kept apart from the
 * connection that began them, which is why several tests finish by reading the reconnect route.
 */
#include <gtest/gtest.h>

#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/stream_fixture.h"

namespace orv::agent::session {
namespace {

using SessionStream = SessionRoutesTest;

// The scripted runtime echoes the content one character per delta, so "hi" gives start, "h", "i",
// message_completed and done. Other tests here count events on that basis.
TEST_F(SessionStream, StreamsTheRunAsFramesEndingWithOneDone) {
  auto id = NewSession(user_id_, "scripted");
  auto r = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"content", "hi"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  auto events = Events(r.body);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"start", "delta", "delta", "message_completed", "done"}));
  EXPECT_EQ(events[1]["text"], "h");
  EXPECT_EQ(events[2]["text"], "i");
  EXPECT_EQ(scripted_->LastPayload(), (Json{{"content", "hi"}}));
}

// The body reaches the runtime whole, and the header can replace one member of it. A header of "
// header-token " is trimmed and wins over "body"; a header of blanks counts as none and adds no
// member. An empty body is accepted and runs with an empty object.
TEST_F(SessionStream, TheRunPayloadIsTheBodyWithTheRemoteAuthorization) {
  auto id = NewSession(user_id_, "scripted");
  struct Case {
    std::string body;
    std::string header;  // X-Vantrel-Remote-Authorization, absent when empty
    Json payload;
  };
  const Case cases[] = {
      {R"({"content":"a","model":"m1","_hybrid_remote_authorization":"body"})", "",
       Json{{"_hybrid_remote_authorization", "body"}, {"content", "a"}, {"model", "m1"}}},
      {R"({"content":"a","_hybrid_remote_authorization":"body"})", "  header-token ",
       Json{{"_hybrid_remote_authorization", "header-token"}, {"content", "a"}}},
      {R"({"content":"a"})", "   ", Json{{"content", "a"}}},
      {"", "", Json::object()},
  };
  // The request is built by hand to carry the extra header. An empty string leaves the header out
  // altogether, while "   " does send it, so the two cases test different things.
  auto send = [&](const std::string& body, const std::string& header) {
    test::HttpRequest req{"POST", server_.URL(SessionPath(id, "/messages/stream")),
                          {{"Authorization", "Bearer " + user_}, {"Content-Type", "application/json"}}, body};
    if (!header.empty()) req.headers.emplace_back("X-Vantrel-Remote-Authorization", header);
    return test::Fetch(req);
  };
  for (const auto& c : cases) {
    auto r = send(c.body, c.header);
    ASSERT_EQ(r.status, 200) << c.body;
    auto types = Types(Events(r.body));
    // back() on an empty vector is undefined, so an answer without events has to stop the test
    // here.
    ASSERT_FALSE(types.empty()) << c.body;
    EXPECT_EQ(types.back(), "done") << c.body;
    EXPECT_EQ(scripted_->LastPayload(), c.payload) << c.body << " / " << c.header;
  }
  // A body that is no JSON object runs nothing.
  const size_t runs = scripted_->Calls().size();
  // Valid JSON is not enough: null and an array are refused too, and so is an object with text
  // after it. The unchanged call count then shows that the 400 came before the runtime was
  // reached.
  for (const std::string body : {"not json", "null", "[1,2]", "{\"content\":\"a\"} x"}) EXPECT_EQ(send(body, "t").status, 400) << body;
  EXPECT_EQ(scripted_->Calls().size(), runs);
}

// The command must be the whole text once blanks are trimmed and case is ignored: "  /COMPACT \n"
// compacts, "/compact now" is an ordinary run. When both members are present, "message" decides
// over "content", whichever of them holds the command. On a runtime without compaction the same
// text is simply run.
TEST_F(SessionStream, CompactGoesToCompactionOnlyWhereTheRuntimeOffersIt) {
  auto compacting = NewSession(user_id_, "scripted");
  auto plain = NewSession(user_id_, "acp:codex");
  struct Case {
    std::string session;
    Json body;
    std::string call;
  };
  const Case cases[] = {
      {compacting, Json{{"content", "  /COMPACT \n"}}, "compact"},
      {compacting, Json{{"content", "/compact now"}}, "run"},
      {compacting, Json{{"content", "hello"}, {"message", "/Compact"}}, "compact"},
      {compacting, Json{{"content", "/compact"}, {"message", "hello"}}, "run"},
      {plain, Json{{"content", "/compact"}}, "run"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", SessionPath(c.session, "/messages/stream"), user_, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The two arms of the conditional need one common pointer type, hence the cast. Each session's
    // calls are recorded by its own runtime, so the check has to look at the one that served this
    // case.
    auto runtime = c.session == compacting ? std::static_pointer_cast<test::ScriptedRuntime>(scripted_) : External("acp:codex");
    ASSERT_TRUE(runtime);
    // The sessions live on through the loop and the record grows with each request, so only the
    // last entry belongs to this case.
    EXPECT_EQ(runtime->Calls().back(), c.call) << json::Dump(c.body);
  }
}

// Being busy is reported inside the stream, not by the status: the second request gets 200, one
// error event and done. The first run must come through this untouched.
TEST_F(SessionStream, ASecondStreamWhileTheFirstRunsGetsTheBusyErrorThenDone) {
  auto id = NewSession(user_id_, "scripted");
  // Held before the request, or the short run could end before the second one arrives.
  scripted_->Hold();
  SSEClient first(server_.port(), "POST", SessionPath(id, "/messages/stream"), user_, R"({"content":"hey"})");
  // Reading "start" proves that the first run is under way; without it the two requests could race
  // for the session.
  ASSERT_EQ(first.NextEvent()["type"], "start");

  auto second = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"content", "again"}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(Events(second.body), (std::vector<Json>{Json{{"message", test::ScriptedRuntime::kBusy}, {"type", "error"}},
                                                    Json{{"type", "done"}}}));

  scripted_->Release();
  std::vector<std::string> rest;
  // A null event marks the end of the stream. "start" was consumed above, so "hey" leaves three
  // deltas, message_completed and done.
  for (Json e = first.NextEvent(); !e.is_null(); e = first.NextEvent()) rest.push_back(e["type"].get<std::string>());
  EXPECT_EQ(rest, (std::vector<std::string>{"delta", "delta", "delta", "message_completed", "done"}));
}

TEST_F(SessionStream, AStreamWhileTheMessagesAreClearedStartsNoRun) {
  auto id = NewSession(user_id_, "scripted");
  // Takes the session's exclusive slot straight from the server's own service, which puts the
  // session in the state of a clearing without having to time a real one.
  auto clearing = server_.server().Context().Service<agent::kit::SessionRunSlots>().TryExclusive(id);
  ASSERT_TRUE(clearing);
  auto refused = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"content", "now"}});
  EXPECT_EQ(Events(refused.body),
            (std::vector<Json>{Json{{"message", "当前会话仍有任务正在执行或停止中，请稍候再发送"}, {"type", "error"}},
                               Json{{"type", "done"}}}));
  // Dropping the handle frees the slot; the same request must now run.
  clearing.reset();
  auto ran = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"content", "now"}});
  EXPECT_EQ(Events(ran.body).back(), (Json{{"type", "done"}}));
  // The refusal is exactly two events, so more than two shows that a run took place. "now" by
  // itself would give six.
  EXPECT_GT(Events(ran.body).size(), 2u);
}

TEST_F(SessionStream, ARunOutlivesItsClientAndReconnectReplaysIt) {
  auto id = NewSession(user_id_, "scripted");
  scripted_->Hold();
  {
    SSEClient gone(server_.port(), "POST", SessionPath(id, "/messages/stream"), user_, R"({"content":"abc"})");
    // Lets one step through: the run emits "a" and then waits before "b", so the client is sure to
    // leave in the middle.
    scripted_->Release(1);
    ASSERT_EQ(gone.NextEvent()["type"], "start");
    ASSERT_EQ(gone.NextEvent()["text"], "a");
  }  // the client hangs up mid-run

  // A reconnect during the run gets what was kept, then follows the run live to its end.
  SSEClient back(server_.port(), "GET", SessionPath(id, "/reconnect-stream"), user_);
  // The response head has to arrive while the run is still held, so the server must send it
  // without waiting for the run to end.
  auto head = back.Head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(back.NextEvent()["type"], "start");
  EXPECT_EQ(back.NextEvent()["text"], "a");
  // Released only after the kept events were read, so what follows must have come live over the
  // new connection.
  scripted_->Release();
  std::vector<std::string> live;
  // Takes the text of a delta and falls back to the type for events without text, so one list
  // shows both the letters and the closing events.
  for (Json e = back.NextEvent(); !e.is_null(); e = back.NextEvent()) live.push_back(json::GetString(e, "text", json::GetString(e, "type")));
  EXPECT_EQ(live, (std::vector<std::string>{"b", "c", "message_completed", "done"}));
  // Waits for the run itself to end, so that the next request replays a finished run and does not
  // join a live one.
  ASSERT_TRUE(scripted_->WaitFinished(id));

  // After the run, the replay ends with the run's own "done".
  auto after = Call("GET", SessionPath(id, "/reconnect-stream"), user_);
  EXPECT_EQ(Types(Events(after.body)),
            (std::vector<std::string>{"start", "delta", "delta", "delta", "message_completed", "done"}));
}

// Here no client is connected while the run produces its text, so the events can only have been
// kept by the server side. The replay must still be complete.
TEST_F(SessionStream, TheRunGoesOnAfterTheClientLeftBeforeAnyReconnect) {
  auto id = NewSession(user_id_, "scripted");
  scripted_->Hold();
  {
    SSEClient gone(server_.port(), "POST", SessionPath(id, "/messages/stream"), user_, R"({"content":"xyz"})");
    ASSERT_EQ(gone.NextEvent()["type"], "start");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the hang-up reaches the server
  scripted_->Release();
  ASSERT_TRUE(scripted_->WaitFinished(id));
  auto replay = Events(Call("GET", SessionPath(id, "/reconnect-stream"), user_).body);
  // "xyz" gives start, three deltas, message_completed and done: six events, with the completed
  // message at index 4. The size is asserted first because that index is used next.
  ASSERT_EQ(replay.size(), 6u);
  EXPECT_EQ(replay[4], (Json{{"message", "xyz"}, {"type", "message_completed"}}));
}

// A session can name a runtime that the server does not have. Streams then answer 200 with an
// error event and done, the status reads report nothing going on, and the interrupt reports no
// success.
TEST_F(SessionStream, AnUnknownRuntimeAnswersThroughEventsAndHarmlessResults) {
  auto id = NewSession(user_id_, "nope");
  auto stream = Call("POST", SessionPath(id, "/messages/stream"), user_, Json{{"content", "hi"}});
  EXPECT_EQ(stream.status, 200);
  // Compared as raw bytes, which also pins the framing: a "data: " prefix, a blank line after each
  // event, and Chinese text unescaped.
  EXPECT_EQ(stream.body, "data: {\"message\":\"Agent Runtime \\\"nope\\\" 不存在或当前模式不可用\",\"type\":\"error\"}\n\n"
                         "data: {\"type\":\"done\"}\n\n");
  auto replay = Call("GET", SessionPath(id, "/reconnect-stream"), user_);
  EXPECT_EQ(Events(replay.body), (std::vector<Json>{Json{{"message", "Agent Runtime \"nope\" 不可用"}, {"type", "error"}},
                                                    Json{{"type", "done"}}}));
  EXPECT_EQ(Call("GET", SessionPath(id, "/generation-status"), user_).body,
            "{\"generating\":false,\"is_generating\":false,\"status\":\"unavailable\"}\n");
  EXPECT_EQ(Call("GET", SessionPath(id, "/pending-approval"), user_).body, "{\"approval\":null,\"pending\":false}\n");
  auto approval = Call("POST", SessionPath(id, "/tool-approval"), user_, Json{{"approved", true}});
  // An approval cannot be delivered without a runtime, so it fails with a status instead of a
  // quiet false.
  EXPECT_EQ(approval.status, 500);
  EXPECT_EQ(Detail(approval), "Agent Runtime \"nope\" 不可用");
  EXPECT_EQ(Call("POST", SessionPath(id, "/interrupt"), user_).body, "{\"success\":false}\n");
}

TEST_F(SessionStream, CompanionRoutesPassThroughToTheRuntime) {
  auto id = NewSession(user_id_, "scripted");
  scripted_->SetPendingApproval(Json{{"pending", true}, {"approval", Json{{"approval_id", "a1"}, {"tool_name", "bash"}}}});
  EXPECT_EQ(Parse(Call("GET", SessionPath(id, "/pending-approval"), user_)),
            (Json{{"approval", Json{{"approval_id", "a1"}, {"tool_name", "bash"}}}, {"pending", true}}));

  Json answer{{"approved", false}, {"answers", Json{{"q", "a"}}}, {"reason", "no"}};
  auto approved = Call("POST", SessionPath(id, "/tool-approval"), user_, answer);
  EXPECT_EQ(approved.body, "{\"success\":true}\n");
  // The whole answer must arrive, with its answers and reason, not just the approved flag.
  EXPECT_EQ(scripted_->LastAnswer(), json::SortedKeys(answer));
  EXPECT_EQ(Call("POST", SessionPath(id, "/tool-approval"), user_, std::string("{broken")).status, 400);
  EXPECT_EQ(scripted_->LastAnswer(), json::SortedKeys(answer)) << "a body that does not decode answers nothing";

  // Interrupt answers what the runtime stopped.
  EXPECT_EQ(Call("POST", SessionPath(id, "/interrupt"), user_).body, "{\"success\":false}\n");
  // The first interrupt found nothing to stop and said false. Holding a run gives the second one
  // something to stop, so the result can turn true.
  scripted_->Hold();
  SSEClient running(server_.port(), "POST", SessionPath(id, "/messages/stream"), user_, R"({"content":"x"})");
  ASSERT_EQ(running.NextEvent()["type"], "start");
  EXPECT_EQ(Call("POST", SessionPath(id, "/interrupt"), user_).body, "{\"success\":true}\n");
  // The scripted run stays held after the interrupt and has not ended, so the status still says
  // streaming.
  EXPECT_EQ(Parse(Call("GET", SessionPath(id, "/generation-status"), user_))["status"], "streaming");
  scripted_->Release();
  ASSERT_TRUE(scripted_->WaitFinished(id));
  // The record shows what reached the runtime: one approval, since the broken body was turned away
  // earlier, and both interrupts, even the one that stopped nothing. The pending-approval and
  // status reads leave no entry.
  EXPECT_EQ(scripted_->Calls(), (std::vector<std::string>{"approve", "interrupt", "run", "interrupt"}));
}

// Without messages the status has no latest_message members at all. Of m1, m2 and m3 it must name
// m2: m3 is newer but comes from the user.
TEST_F(SessionStream, GenerationStatusNamesTheLatestAssistantMessage) {
  auto id = NewSession(user_id_, "scripted");
  auto status = Parse(Call("GET", SessionPath(id, "/generation-status"), user_));
  EXPECT_EQ(status, (Json{{"generating", false}, {"is_generating", false}, {"status", "idle"}}));

  // Writes the row directly, without a run. The inserted object is returned because its updated_at
  // is compared with the reported time below.
  auto add = [&](const std::string& message_id, const std::string& role) {
    model::Message m;
    m.message_id = message_id;
    m.session_id = id;
    m.role = role;
    m.content_json = "[]";
    EXPECT_TRUE(db::Insert(DB(), model::MessageModel(), m));
    return m;
  };
  add("m1", "assistant");
  auto latest = add("m2", "assistant");
  add("m3", "user");
  status = Parse(Call("GET", SessionPath(id, "/generation-status"), user_));
  EXPECT_EQ(status["latest_message_id"], "m2");
  EXPECT_EQ(status["latest_message_updated_at"], latest.updated_at.RFC3339Nano());
  EXPECT_EQ(status["status"], "idle");
}

// Another user's session and one that does not exist give the same 404 and body, so a caller
// cannot tell from the answer whether the session exists.
TEST_F(SessionStream, ForeignAndMissingSessionsAreNotFoundOnEveryRoute) {
  auto foreign = NewSession(other_id_, "scripted");
  struct Route {
    std::string method;
    std::string rest;
  };
  const Route routes[] = {
      {"POST", "/messages/stream"}, {"GET", "/generation-status"},       {"GET", "/pending-approval"},
      {"POST", "/tool-approval"},   {"GET", "/reconnect-stream"},        {"POST", "/interrupt"},
      {"GET", "/runtime-config-options"}, {"PUT", "/runtime-config-options"},
  };
  for (const auto& route : routes) {
    for (const std::string& id : {foreign, std::string("missing")}) {
      auto r = Call(route.method, SessionPath(id, route.rest), user_, Json{{"content", "hi"}});
      EXPECT_EQ(r.status, 404) << route.method << " " << route.rest << " " << id;
      EXPECT_EQ(r.body, "{\"detail\":\"会话不存在\"}\n") << route.rest;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << route.rest;
    }
    // Without a token the answer is 401 and not 404: the login is checked ahead of the session.
    EXPECT_EQ(Call(route.method, SessionPath(foreign, route.rest), "").status, 401) << route.rest;
  }
  // None of these requests may have reached the runtime, although the foreign session is on the
  // scripted one.
  EXPECT_TRUE(scripted_->Calls().empty());
}

}  // namespace
}  // namespace orv::agent::session
