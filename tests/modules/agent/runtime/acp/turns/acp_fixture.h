/*
 * Drives whole conversations through the HTTP routes and lets a test look at the result from three
 * sides: the events streamed to the client, the rows in the database and the messages the agent
 * logged. A test writes the agent's scenario first, then opens a session and runs turns in it. A
 * turn that stops for an approval has to run on another thread, while the test waits for the open
 * request and answers it. The log helpers read the file afresh on each call, so they show what has
 * arrived so far.
 */
#pragma once
// A real server whose external agent "acp:opencode" is the fake ACP agent, alone on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/fake_acp_agent.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/model/session.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::acp {

class AcpRuntimeTest : public test::BackofficeTest {
 protected:
  explicit AcpRuntimeTest(const std::string& extra_ini = "") : test::BackofficeTest(extra_ini) {}

  void SetUp() override {
    // The base class goes first, because the next line looks up a service on its server.
    test::BackofficeTest::SetUp();
    server_.server().Context().Service<kit::RuntimeRegistry>().SetLocalAgents(true);
  }

  // The agent's scenario; its log goes beside it.
  void Agent(Json scenario) {
    scenario["log"] = LogPath();
    test::WriteFakeAcpAgent(bin_, "opencode", scenario);
  }
  std::string LogPath() const { return bin_.Join("agent.log"); }

  std::string NewSession(const Json& config = Json::object()) {
    auto r = Call("POST", "/api/agent/sessions", user_, Json{{"runtime", "acp:opencode"}, {"config", config}});
    // EXPECT and not ASSERT, since gtest's ASSERT can only be used in functions that return void.
    // The test carries on after a failure here.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::GetString(Parse(r), "session_id");
  }
  // Writes config keys straight into the row (keys a client may not set).
  void SetConfig(const std::string& session_id, const Json& keys) {
    auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    ASSERT_TRUE(s);
    ASSERT_TRUE(model::UpdateSessionConfig(DB(), s->id, [&](Json& c) -> Result<> {
      // Sets key by key inside the update, so config keys that are not named keep their values.
      for (auto it = keys.begin(); it != keys.end(); ++it) c[it.key()] = it.value();
      return {};
    }));
  }

  std::string Path(const std::string& session_id, const std::string& rest) {
    return "/api/agent/sessions/" + session_id + rest;
  }

  // One whole turn through the stream route: its events.
  std::vector<Json> Turn(const std::string& session_id, const std::string& text) {
    // Returns only when the stream has ended. With a turn that waits for an approval this blocks,
    // so use TurnAsync there.
    auto r = Call("POST", Path(session_id, "/messages/stream"), user_, Json{{"content", text}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Events(r.body);
  }
  std::future<std::vector<Json>> TurnAsync(const std::string& session_id, const std::string& text) {
    // The strings are captured by copy because the caller's may be gone before the thread reads
    // them. Keep the returned future: its destructor waits for the turn, so dropping it makes the
    // call synchronous.
    return std::async(std::launch::async, [this, session_id, text] { return Turn(session_id, text); });
  }

  static std::vector<Json> Events(const std::string& body) {
    std::vector<Json> out;
    size_t start = 0, end;
    // Each frame ends with a blank line; a tail without one is not returned. The frame "data:
    // {"type":"done"}" gives the object after its first 6 characters, while frames with another
    // start or with invalid JSON are skipped.
    while ((end = body.find("\n\n", start)) != std::string::npos) {
      std::string frame = body.substr(start, end - start);
      start = end + 2;
      if (!frame.starts_with("data: ")) continue;
      auto e = json::Parse(frame.substr(6));
      if (e) out.push_back(*e);
    }
    return out;
  }
  static std::vector<std::string> Types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::GetString(e, "type"));
    return out;
  }
  // Returns the first match as a pointer into the caller's vector, or null. The vector must
  // outlive it, so don't pass the result of Turn directly and keep the pointer.
  static const Json* Find(const std::vector<Json>& events, const std::string& type) {
    for (const auto& e : events)
      if (json::GetString(e, "type") == type) return &e;
    return nullptr;
  }

  // Waits until the session has an open request; its approval object.
  Json WaitPending(const std::string& session_id) {
    // 1000 rounds with a pause of 20 ms give up after about 20 seconds, then record a failure and
    // return a null Json.
    for (int i = 0; i < 1000; ++i) {
      Json p = Parse(Call("GET", Path(session_id, "/pending-approval"), user_));
      if (json::GetBool(p, "pending")) return p["approval"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no pending approval";
    return Json();
  }

  // What the agent read, in order.
  std::vector<Json> AgentLog() const {
    std::vector<Json> out;
    std::ifstream in(LogPath());
    std::string line;
    while (std::getline(in, line))
      if (auto j = json::Parse(line)) out.push_back(*j);
    return out;
  }
  // Returns whole messages, so params have to be picked out by the caller, as PromptText does.
  std::vector<Json> Read(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& l : AgentLog())
      if (json::GetString(l["msg"], "method") == method) out.push_back(l["msg"]);
    return out;
  }
  // The agent's replies to its own requests (messages without a method).
  std::vector<Json> Replies() const {
    std::vector<Json> out;
    for (const auto& l : AgentLog())
      if (!l["msg"].contains("method")) out.push_back(l["msg"]);
    return out;
  }
  // Counts from 0 and gives the first block's text, or "" when the agent has had fewer prompts.
  std::string PromptText(size_t n) const {
    auto prompts = Read("session/prompt");
    if (prompts.size() <= n) return "";
    return json::GetString(prompts[n]["params"]["prompt"][0], "text");
  }

  std::vector<model::Message> Messages(const std::string& session_id) {
    auto rows = db::Query(DB(), model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Order("id").All();
    // A failed query looks the same as a session without messages.
    return rows ? *rows : std::vector<model::Message>{};
  }
  Json StoredAcp(const std::string& session_id) {
    auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    return s ? s->RuntimeState()["acp"] : Json();
  }

  // Signal 0 only tests whether the process exists, and a zombie still does, hence the second
  // check. A pid of 0 or below would address process groups instead.
  static bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0 && !Zombie(pid); }
  static bool Zombie(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    // The state letter follows the command name in parentheses. The name may contain ")" itself,
    // so the last one counts: in "12 (a) b) Z 1" the letter two places after it is Z. Without the
    // file the string is empty and the answer is false.
    auto p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
  }
  static bool WaitGone(int pid) {
    // At most 500 pauses of 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !Alive(pid);
  }
  std::vector<int> AgentPids() const {
    std::vector<int> pids;
    for (const auto& l : AgentLog()) {
      int pid = static_cast<int>(json::GetInt(l, "pid"));
      // Keeps each pid once, in order of first appearance, so the size tells how many agent
      // processes wrote to the log.
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
  }

  // Must stay above path_, which reads its location while being constructed.
  test::TempDir bin_;
  test::ScopedEnv path_{"PATH", bin_.path().c_str()};
};

inline Json TextChunk(const std::string& text) {
  return Json{{"update", Json{{"sessionUpdate", "agent_message_chunk"}, {"content", Json{{"type", "text"}, {"text", text}}}}}};
}
inline Json ThoughtChunk(const std::string& text) {
  return Json{{"update", Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", Json{{"type", "text"}, {"text", text}}}}}};
}
// The lasting permission comes first in the options, so an answer of "once" shows a choice by kind
// and not by position.
inline Json EditPermission() {
  return Json{{"request", "session/request_permission"},
              {"params", Json{{"sessionId", "x"},
                              {"toolCall", Json{{"toolCallId", "edit-1"}, {"title", "Edit a.txt"}, {"kind", "edit"},
                                                {"rawInput", Json{{"path", "a.txt"}}}}},
                              {"options", Json::array({Json{{"optionId", "always"}, {"kind", "allow_always"}, {"name", "Always"}},
                                                       Json{{"optionId", "once"}, {"kind", "allow_once"}, {"name", "Once"}},
                                                       Json{{"optionId", "no"}, {"kind", "reject_once"}, {"name", "No"}}})}}}};
}

}  // namespace orv::agent::acp
