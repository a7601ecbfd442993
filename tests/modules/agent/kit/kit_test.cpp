// What the kit gives every runtime: one tool registry behind every tool list, the event
// buffer's replay with its one "done", and the run input read into members.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "modules/agent/kit/events.h"
#include "modules/agent/kit/tools.h"
#include "support/event_recorder.h"
#include "support/test_server.h"

namespace orv::agent::kit {
namespace shared_kit {

// The empty config object names no source channel and no parent group, so a list made for this
// session holds the tools that any plain session gets.
model::Session Desktop() {
  model::Session s;
  s.session_id = "s1";
  s.config_json = "{}";
  return s;
}

// A null offered means the tool has no condition on the session and is listed everywhere. The tool
// answers with its own name, so a test can tell from the content which tool really ran. The name
// is captured by value because the lambda is kept in the registry after the parameter is gone.
ToolDefinition Named(const std::string& name) {
  return {.name = name,
          .description = name,
          .parameters = {{"type", "object"}},
          .offered = nullptr,
          .execute = [name](const ContextPtr&, const Json&, const model::Session&) {
            return ToolExecutionResult{.tool_name = name, .success = true, .content = name};
          }};
}

// The built-in runtime's list: function schemas for a model request.
std::vector<std::string> ModelToolList(const ToolRegistry& r, const model::Session& s) {
  std::vector<std::string> names;
  // Takes the long way through the JSON built for a model, so a difference between that JSON and
  // the definitions behind EndpointToolList would show up when the two lists are compared.
  for (const auto& schema : r.ToolSchemas(s)) names.push_back(schema["function"]["name"]);
  return names;
}

// Another runtime's list (an endpoint for outside agents): made from the definitions.
std::vector<std::string> EndpointToolList(const ToolRegistry& r, const model::Session& s) {
  std::vector<std::string> names;
  for (const auto& tool : r.Offered(s)) names.push_back(tool.name);
  return names;
}

// Names the registry has a place for come in that place whatever the order of Add, and unknown
// names follow in the order they were added. Here zeta_plugin is added first and still lands after
// mcp_call_tool, yet before alpha_plugin, so the tail is not sorted by name.
TEST(KitTools, OneRegistryServesEveryListInTheFixedOrder) {
  ToolRegistry registry;
  for (const char* name : {"zeta_plugin", "memory_query", "bash", "mcp_call_tool", "list_dir", "create_scheduled_task",
                           "AskUserQuestion", "alpha_plugin"})
    ASSERT_TRUE(registry.Add(Named(name))) << name;
  const std::vector<std::string> want = {"list_dir",      "bash",        "AskUserQuestion", "memory_query",
                                         "create_scheduled_task", "mcp_call_tool", "zeta_plugin", "alpha_plugin"};
  EXPECT_EQ(ModelToolList(registry, Desktop()), want);
  EXPECT_EQ(EndpointToolList(registry, Desktop()), want);
}

TEST(KitTools, AToolAModuleRegistersIsFoundByEveryList) {
  test::TestServer server;
  // Taken from the running server's context, not built here, so it holds what the modules added at
  // start-up.
  const auto& registry = server.server().Context().Service<ToolRegistry>();
  const auto listed = ModelToolList(registry, Desktop());
  EXPECT_EQ(EndpointToolList(registry, Desktop()), listed);
  // Gives a tool's index, or listed.size() for a name that is not there.
  auto at = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name) - listed.begin(); };
  // The memory and task modules register theirs in their own Register, after the built-in tools.
  for (const char* name : {"memory_record", "create_scheduled_task"}) {
    // Must come before the order checks below: a missing name would count as the last index and
    // could pass an "is later than" check.
    ASSERT_LT(at(name), static_cast<ptrdiff_t>(listed.size())) << name;
    // Empty arguments may well make the tool itself fail, so success is not checked. Any content
    // other than the unknown-tool text shows that the name was found.
    auto run = registry.ExecuteTool(Context::Background(), name, Json::object(), Desktop());
    EXPECT_NE(run.content, UnknownToolResult(name).content) << name;
  }
  EXPECT_LT(at("list_dir"), at("memory_record"));
  EXPECT_LT(at("memory_record"), at("create_scheduled_task"));
}

// A call is looked up in three steps: a registered tool, then the fallback, then a failed result
// with the unknown-tool text.
TEST(KitTools, NamesWithoutAToolGoToTheFallbackThenTheUnknownText) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.Add(Named("list_dir")));
  registry.SetFallback([](const ContextPtr&, const std::string& name, const Json& args,
                          const model::Session&) -> std::optional<ToolExecutionResult> {
    // An empty optional means "not mine" and lets the registry go on to the unknown-tool result; a
    // failed result would end the lookup here.
    if (!name.starts_with("catalog_")) return std::nullopt;
    // tool_name is left empty on purpose: the check below expects the registry to fill in the name
    // that was called.
    return ToolExecutionResult{.success = true, .content = json::Dump(args)};
  });
  auto caught = registry.ExecuteTool(Context::Background(), "catalog_read", Json{{"a", 1}}, Desktop());
  EXPECT_TRUE(caught.success);
  EXPECT_EQ(caught.tool_name, "catalog_read");
  EXPECT_EQ(caught.content, R"({"a":1})");
  auto unknown = registry.ExecuteTool(Context::Background(), "nothing", Json::object(), Desktop());
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.content, "未知工具: nothing");
  // Setting a fallback does not get in the way of registered tools: the content is the tool's own
  // name, not dumped arguments.
  EXPECT_EQ(registry.ExecuteTool(Context::Background(), "list_dir", Json::object(), Desktop()).content, "list_dir");
  EXPECT_EQ(EndpointToolList(registry, Desktop()), std::vector<std::string>{"list_dir"}) << "a fallback lists nothing";
}

int CountDone(const std::vector<Json>& events) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [](const Json& e) { return IsDone(e); }));
}

// Two readers are checked for every turn that has events: one that joins while the run is live and
// one that comes after its end. A recorded done must not be doubled, and a turn without one, even
// an empty turn, must still close with one.
TEST(KitEvents, ReplayAfterARunEndsWithExactlyOneDone) {
  const Event delta{{"type", "message_delta"}, {"delta", "x"}};
  const Event done{{"type", "done"}};
  struct Case {
    const char* name;
    std::vector<Event> turn;
  };
  for (const auto& c : std::vector<Case>{{"a turn with its done", {delta, delta, done}},
                                         {"a turn ended without one", {delta}},
                                         {"an empty turn", {}}}) {
    RunEvents events(nullptr);
    ASSERT_TRUE(events.Begin("s"));
    test::EventRecorder follower;
    std::thread follow;
    if (!c.turn.empty()) {
      // Sent before the follower exists, so the follower can get this event from the buffer only.
      // The events after the wait below reach it while it is attached.
      events.Emit("s", nullptr, c.turn.front());
      // The thread works on locals by reference, so it has to be joined before this round of the
      // loop ends.
      follow = std::thread([&] { events.Replay(Context::Background(), "s", follower.Sink()); });
      while (events.FollowerCount("s") == 0) std::this_thread::yield();
      for (size_t i = 1; i < c.turn.size(); ++i) events.Emit("s", nullptr, c.turn[i]);
    }
    // Comes before the join: in the turn without a done, nothing before this call tells the
    // follower that the run is over, and joining first could wait forever.
    events.End("s");
    if (follow.joinable()) follow.join();

    test::EventRecorder after;
    events.Replay(Context::Background(), "s", after.Sink());
    for (const auto* rec : {&follower, &after}) {
      // No follower was started for the empty turn, so its recorder holds nothing and would fail
      // the count.
      if (rec == &follower && c.turn.empty()) continue;
      auto got = rec->Events();
      EXPECT_EQ(CountDone(got), 1) << c.name;
      // Stops the test here because back() on an empty vector is undefined.
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_TRUE(IsDone(got.back())) << c.name;
    }
  }
}

// Values of the wrong type are treated as absent, not converted, and a payload that is no object
// leaves the members at their defaults.
TEST(KitRunInput, PayloadKeysReadIntoMembersAndThePayloadKept) {
  struct Case {
    Json payload;
    std::string message;
    // Tells an empty text from no text: content "" gives an empty message with has_message true,
    // while a payload with neither key gives false.
    bool has_message;
    bool skip_user_save;
    std::string model;
    std::optional<uint64_t> task;
  };
  // message wins over content when it is a string, so "a" and "b" give "b"; with message 3 the
  // reader falls back to "a". The string "true" does not set skip_user_save, and model 7 leaves
  // the model empty. A task id of 42 is read, but -1 gives no id, where a plain cast to uint64_t
  // would wrap to a huge one.
  const std::vector<Case> cases = {
      {{{"content", "a"}, {"message", "b"}}, "b", true, false, "", std::nullopt},
      {{{"content", "a"}, {"message", 3}}, "a", true, false, "", std::nullopt},
      {{{"content", ""}}, "", true, false, "", std::nullopt},
      {{{"skip_user_save", "true"}, {"model", "m1"}}, "", false, false, "m1", std::nullopt},
      {{{"skip_user_save", true}, {"model", 7}, {"scheduled_task_id", 42}}, "", false, true, "", 42},
      {{{"scheduled_task_id", -1}}, "", false, false, "", std::nullopt},
      {Json::array(), "", false, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    contract::RunInput input{"s", c.payload};
    // The payload stays whole next to the members, including keys whose values were not usable.
    EXPECT_EQ(input.payload, c.payload);
    EXPECT_EQ(input.message, c.message) << c.payload;
    EXPECT_EQ(input.has_message, c.has_message) << c.payload;
    EXPECT_EQ(input.skip_user_save, c.skip_user_save) << c.payload;
    EXPECT_EQ(input.model, c.model) << c.payload;
    EXPECT_EQ(input.scheduled_task_id, c.task) << c.payload;
  }
  // The voice context is kept as a JSON object, unlike the authorization, which is read out as
  // text.
  contract::RunInput remote{"s", {{"_hybrid_remote_authorization", "tok"}, {"voice_context", {{"lang", "zh"}}}}};
  EXPECT_EQ(remote.remote_authorization, "tok");
  EXPECT_EQ(remote.voice_context, (Json{{"lang", "zh"}}));
}

}  // namespace shared_kit
}  // namespace orv::agent::kit
