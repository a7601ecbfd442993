// The edges of external agents' turns through the real server: the context preamble over a
// run of turns, a sender the owner has not allowed, two bindings at once and a follower that
// cannot keep up.
#include <gtest/gtest.h>

#include <fstream>

#include "modules/agent/model/role.h"
#include "modules/agent/runtime/acp/turns/acp_fixture.h"
#include "modules/agent/runtime/acp/turns/runtime.h"

namespace orv::agent::acp {
namespace {

// A pushed message between two of the user's own, as a local chat relay stores it.
void Push(db::Database& db, const std::string& session_id, const std::string& key, const std::string& text) {
  // The row goes straight into the database, so no turn starts for it; the message waits there
  // until the next turn's prompt is put together. The id is derived from the key: p1 is stored as
  // p1-id, the form looked for in the prompt later.
  model::Message m;
  m.message_id = key + "-id";
  m.session_id = session_id;
  m.role = "user";
  m.status = "completed";
  m.external_key = key;
  m.content_json = json::Dump(Json::array(
      {Json{{"type", "sender_meta"}, {"external_message", true}, {"display_formatted", true}, {"platform", "wx"}},
       Json{{"type", "text"}, {"text", text}}}));
  ASSERT_TRUE(db::Insert(db, model::MessageModel(), m));
}

TEST_F(AcpRuntimeTest, ThePreambleFollowsTheSessionAcrossTurns) {
  ASSERT_TRUE(DB().Exec("UPDATE users SET personal_memory_enabled = 1 WHERE id = ?", {db::V(user_id_)}));
  model::Role role;
  role.role_id = "r-know";
  role.name = "R";
  role.created_by = user_id_;
  ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), role));
  Json ok = Json::array({Json{{"stop", "end_turn"}}});
  Json failing = Json::array({Json{{"error", {{"code", 3}, {"message", "busy"}}}}});
  // The script holds one entry per turn: the opening turn and the six steps below make seven. The
  // failing entry is the fourth, which answers steps[2], so adding or moving a step before it
  // means moving it too.
  Agent({{"prompts", Json::array({ok, ok, ok, failing, ok, ok, ok})}});
  auto created = Call("POST", "/api/agent/sessions", user_, Json{{"runtime", "acp:opencode"}, {"role_id", "r-know"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::GetString(Parse(created), "session_id");

  Turn(id, "one");
  const std::string first = PromptText(0);
  EXPECT_NE(first.find("[当前角色知识库]\n"), std::string::npos) << first;
  const auto memory_at = first.find("用户知识库中的记忆文件: ");
  ASSERT_NE(memory_at, std::string::npos) << first;
  const auto path_start = memory_at + std::string_view("用户知识库中的记忆文件: ").size();
  const std::string memory_file = first.substr(path_start, first.find('\n', path_start) - path_start);

  // One later turn: change runs just before its message is sent. The steps share a session, so
  // each builds on what the earlier ones left behind and their order matters.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> parts;  // the prompt's blocks by their first line, then the message
  };
  const std::vector<Step> steps = {
      {"unchanged", [] {}, {"[用户消息]"}},
      {"memory changed and two pushed messages",
       [&] {
         // The temporary stream closes at the end of this statement, so the new text is on disk
         // before the turn starts.
         std::ofstream(memory_file, std::ios::app) << "\n喜欢简短回答";
         Push(DB(), id, "p1", "第一条");
         Push(DB(), id, "p2", "第二条");
       },
       {"当前用户记忆已更新。", "[新增外部消息记录]", "[用户消息]"}},
      {"role edited, the prompt fails",
       [&] { ASSERT_EQ(Call("PUT", Path(id, ""), user_, Json{{"system_prompt", "新的角色"}}).status, 200); },
       {"[当前角色]", "[用户消息]"}},
      {"the failed turn's blocks are sent again, the inbox leaves without a word", [] {}, {"[当前角色]", "[用户消息]"}},
      {"the role removed", [&] { ASSERT_EQ(Call("PUT", Path(id, ""), user_, Json{{"role_id", ""}}).status, 200); },
       {"[当前角色知识库]", "[用户消息]"}},
      {"\"空\" only once", [] {}, {"[用户消息]"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    steps[i].change();
    // The message "one" was prompt 0, so step i is turn i + 2 and prompt i + 1: step 0 sends "turn
    // 2" and reads prompt 1.
    Turn(id, "turn " + std::to_string(i + 2));
    const std::string prompt = PromptText(i + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    // Cuts the prompt at blank lines and keeps the first line of each piece that opens like a
    // block. Other pieces are skipped, so a blank line inside a block's body adds no entry. The
    // last piece has no blank line after it, so end is npos and the loop stops once it is handled.
    while (true) {
      size_t end = prompt.find("\n\n", start);
      const std::string part = prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (part.starts_with("[") || part.starts_with("当前用户记忆已更新。")) parts.push_back(part.substr(0, part.find('\n')));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    EXPECT_EQ(parts, steps[i].parts) << prompt;
    EXPECT_TRUE(prompt.ends_with("[用户消息]\nturn " + std::to_string(i + 2))) << prompt;
    if (i == 1) {
      EXPECT_NE(prompt.find("喜欢简短回答"), std::string::npos);
      EXPECT_NE(prompt.find("- 记录ID p1-id｜第一条\n- 记录ID p2-id｜第二条"), std::string::npos) << prompt;
    }
    // The failed turn and the one after it must both carry the new role text: a block counts as
    // delivered only when its prompt succeeds.
    if (i == 2 || i == 3) {
      EXPECT_NE(prompt.find("[当前角色]\n[角色提示词]\n新的角色"), std::string::npos) << prompt;
    }
    if (i == 4) {
      EXPECT_NE(prompt.find("[当前角色知识库]\n空"), std::string::npos) << prompt;
    }
  }
}

TEST_F(AcpRuntimeTest, AnOutsideSenderNotAllowedWaitsForTheOwnerEvenInBypass) {
  Agent({{"prompts", Json::array({Json::array({EditPermission(), Json{{"stop", "end_turn"}}})})}});
  const std::string id = NewSession({{"permission_mode", "bypassPermissions"}});
  auto runtime = server_.server().Context().Service<kit::RuntimeRegistry>().Get("acp:opencode");
  const Json sender = {{"platform", "qq"}, {"channel_id", 1}, {"sender_id", "stranger"}, {"allowed", false}};
  // Run does not return until the approval is answered, so it gets its own thread while this one
  // plays the owner. The events come back through the future, so they are read only after the turn
  // is over.
  auto turn = std::async(std::launch::async, [&] {
    std::vector<Json> events;
    (void)runtime->Run(Context::Background(), contract::RunInput(id, {{"message", "edit"}, {"_channel_sender", sender}}),
                       [&](const Json& e) { events.push_back(e); });
    return events;
  });
  Json approval = WaitPending(id);
  EXPECT_EQ(approval["tool_name"], "Edit");
  ASSERT_EQ(Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", false}}).status, 200);
  auto events = turn.get();
  EXPECT_TRUE(Find(events, "tool_approval_required"));
  ASSERT_FALSE(Replies().empty());
  EXPECT_EQ(Replies().back()["result"]["outcome"]["optionId"], "no");
}

TEST_F(AcpRuntimeTest, TwoBindingsOfOneSessionStartOneAgent) {
  Agent(Json::object());
  const std::string id = NewSession();
  auto list = [&] { return Call("GET", Path(id, "/runtime-config-options"), user_).status; };
  auto a = std::async(std::launch::async, list);
  auto b = std::async(std::launch::async, list);
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
  EXPECT_EQ(Read("session/new").size(), 1u);
  std::vector<int> bound;
  // The log entry's pid tells which process received session/new. That one must live on, and
  // another process started by the two racing calls must exit.
  for (const auto& l : AgentLog())
    if (json::GetString(l["msg"], "method") == "session/new") bound.push_back(static_cast<int>(json::GetInt(l, "pid")));
  for (int pid : AgentPids())
    if (pid != bound[0]) {
      EXPECT_TRUE(WaitGone(pid)) << "only the bound agent stays";
    }
  EXPECT_TRUE(Alive(bound[0]));
}

// A follower whose queue fills misses events but still ends with the turn's "done".
TEST_F(AcpRuntimeTest, AFollowerThatFallsBehindStillEnds) {
  // After the cancel the agent still says 40 things, while the follower is stalled.
  Json steps = Json::array({TextChunk("a"), Json{{"wait_cancel", true}}});
  for (int i = 0; i < 40; ++i) steps.push_back(TextChunk("t" + std::to_string(i)));
  steps.push_back(Json{{"stop", "cancelled"}});
  Agent({{"prompts", Json::array({steps})}});
  const std::string id = NewSession();
  // A separate runtime over the same server context, made here so that the follower's queue limit
  // can be just two events.
  Runtime runtime(server_.server().Context(), *FindProfile("acp:opencode"), RuntimeOptions{.follower_queue_limit = 2});

  std::vector<Json> turn_events;
  auto turn = std::async(std::launch::async, [&] {
    (void)runtime.Run(Context::Background(), contract::RunInput(id, {{"message", "go"}}),
                      [&](const Json& e) { turn_events.push_back(e); });
  });
  // Waits up to about ten seconds (500 times 20 ms) for the agent to log the prompt, so that the
  // turn is running before the follower joins it.
  for (int i = 0; i < 500 && Read("session/prompt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The follower takes the first event, then stalls while the rest of the turn runs.
  std::promise<void> first_seen, release;
  auto released = release.get_future().share();
  std::vector<Json> followed;
  auto follower = std::async(std::launch::async, [&] {
    runtime.Replay(Context::Background(), id, [&](const Json& e) {
      followed.push_back(e);
      // Only the first event may signal, since a second set_value on the same promise throws.
      if (followed.size() == 1) {
        first_seen.set_value();
        released.wait();
      }
    });
  });
  first_seen.get_future().wait();
  runtime.Interrupt(id);
  // The turn has to finish before the follower is released. Released earlier, it could drain its
  // queue as events arrive and miss none, and the size comparison below would fail.
  turn.get();
  release.set_value();
  follower.get();
  ASSERT_FALSE(followed.empty());
  EXPECT_EQ(json::GetString(followed.back(), "type"), "done");
  EXPECT_LT(followed.size(), turn_events.size()) << "the full queue missed some";
}

}  // namespace
}  // namespace orv::agent::acp
