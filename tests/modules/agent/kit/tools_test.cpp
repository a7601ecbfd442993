/*
 * Exercises a tool registry from adding a tool, through listing schemas for a session, to running
 * one by name, and then the text a result turns into for the model. The registry cases start from
 * a fresh ToolRegistry and an echo tool, which is either added as it is or copied and spoiled in
 * one respect. A failed Add is read from its returned error, while a failed run comes back as an
 * ordinary result with success false. The last case needs no registry and renders
 * ToolExecutionResult values directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "modules/agent/kit/tools.h"

namespace orv::agent::kit {
namespace {

// Answers with its "text" argument; metadata carries the argument count.
ToolDefinition EchoTool() {
  return {.name = "echo",
          .description = "Repeats a text.",
          .parameters = {{"type", "object"},
                         {"properties", {{"text", {{"type", "string"}}}}},
                         {"required", Json::array({"text"})},
                         {"additionalProperties", false}},
          .offered = nullptr,
          .execute = [](const ContextPtr&, const Json& args, const model::Session&) {
            // Success depends on the key being present, so an empty object gives success false
            // with the fallback text as content. The argument count is the number of keys:
            // {"text": "x"} gives 1.
            return ToolExecutionResult{.tool_name = "echo",
                                       .success = args.contains("text"),
                                       .content = json::GetString(args, "text", "missing text"),
                                       .metadata = {{"arguments", args.size()}}};
          }};
}

model::Session SessionOfType(const std::string& type) {
  model::Session s;
  s.session_id = "s1";
  s.session_type = type;
  return s;
}

TEST(ToolsRegistry, SchemasFollowTheSessionKindAndTheOrderOfAdding) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.Add(EchoTool()));
  // Unlike the echo tool, whose filter is null and which both kinds of session see, this one is
  // listed only when its filter returns true for the session asked about.
  ToolDefinition scheduled_only{.name = "schedule",
                                .description = "Plans a task.",
                                .parameters = {{"type", "object"}},
                                .offered = [](const model::Session& s) { return s.session_type == "scheduled"; },
                                .execute = [](const ContextPtr&, const Json&, const model::Session&) {
                                  return ToolExecutionResult{.success = true};
                                }};
  ASSERT_TRUE(registry.Add(scheduled_only));

  Json chat = registry.ToolSchemas(SessionOfType("chat"));
  ASSERT_EQ(chat.size(), 1u);
  // Comparing the dumped text pins the key order as well as the values: the parameters appear in
  // the order EchoTool wrote them, and name comes before description.
  EXPECT_EQ(json::Dump(chat[0]),
            R"({"type":"function","function":{"name":"echo","description":"Repeats a text.","parameters":)"
            R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"],)"
            R"("additionalProperties":false}}})");

  Json scheduled = registry.ToolSchemas(SessionOfType("scheduled"));
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0]["function"]["name"], "echo");
  EXPECT_EQ(scheduled[1]["function"]["name"], "schedule");

  EXPECT_EQ(ToolRegistry().ToolSchemas(SessionOfType("chat")), Json::array()) << "an empty list, never null";
}

TEST(ToolsRegistry, AddRefusesDuplicatesAndIncompleteTools) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.Add(EchoTool()));
  auto again = registry.Add(EchoTool());
  // A hard stop, because the next line reads the error, which exists only when the add failed.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kConflict));

  // Each copy breaks one rule only, so the error can have no other cause. The second copy also
  // gets a new name, since under "echo" it would be a duplicate as well as lacking its function.
  auto nameless = EchoTool();
  nameless.name.clear();
  EXPECT_TRUE(registry.Add(nameless).error().Is(ErrorCode::kInvalid));
  auto idle = EchoTool();
  idle.name = "idle";
  idle.execute = nullptr;
  EXPECT_TRUE(registry.Add(idle).error().Is(ErrorCode::kInvalid));
  // The three refused adds left the registry as it was: still the one echo tool.
  EXPECT_EQ(registry.ToolSchemas(SessionOfType("chat")).size(), 1u);
}

TEST(ToolsRegistry, ExecuteReportsEveryFailureInTheResult) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.Add(EchoTool()));
  // Description and parameters stay at their defaults, and Add still accepts the tool. The lambda
  // spells out its return type because a body that only throws would be deduced as void, which
  // does not fit execute.
  ASSERT_TRUE(registry.Add({.name = "broken",
                            .execute = [](const ContextPtr&, const Json&, const model::Session&) -> ToolExecutionResult {
                              throw std::runtime_error("disk gone");
                            }}));
  auto ctx = Context::Background();
  auto session = SessionOfType("chat");

  auto echoed = registry.ExecuteTool(ctx, "echo", {{"text", "你好"}}, session);
  EXPECT_TRUE(echoed.success);
  EXPECT_EQ(echoed.content, "你好");
  EXPECT_EQ(echoed.tool_name, "echo");

  // Here the tool runs and reports the failure itself; the two cases below fail without a result
  // from any tool, and the registry has to build one that carries the requested name.
  auto missing_arg = registry.ExecuteTool(ctx, "echo", Json::object(), session);
  EXPECT_FALSE(missing_arg.success);
  EXPECT_EQ(missing_arg.content, "missing text");

  auto unknown = registry.ExecuteTool(ctx, "nope", Json::object(), session);
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.tool_name, "nope");
  EXPECT_EQ(unknown.content, "未知工具: nope");

  auto thrown = registry.ExecuteTool(ctx, "broken", Json::object(), session);
  EXPECT_FALSE(thrown.success);
  EXPECT_EQ(thrown.tool_name, "broken");
  // Only the exception's text is looked for, so the wording around it may change freely.
  EXPECT_NE(thrown.content.find("disk gone"), std::string::npos);
}

TEST(ToolsModelContent, IndentedEnvelopeWithMetadataOnlyWhenPresent) {
  ToolExecutionResult plain{.tool_name = "echo", .success = true, .content = "a <b>"};
  EXPECT_EQ(plain.ModelContent(), "{\n  \"content\": \"a \\u003cb\\u003e\",\n  \"ok\": true,\n  \"tool\": \"echo\"\n}");

  ToolExecutionResult with_meta{.tool_name = "read", .success = false, .content = "没有文件",
                                 .metadata = {{"path", "x.txt"}, {"size", 0}}};
  // Metadata takes its sorted place between content and ok, and non-ASCII text is written as it
  // is, not escaped. A failed result has the same shape with ok set to false.
  EXPECT_EQ(with_meta.ModelContent(),
            "{\n  \"content\": \"没有文件\",\n  \"metadata\": {\n    \"path\": \"x.txt\",\n    \"size\": 0\n  },\n"
            "  \"ok\": false,\n  \"tool\": \"read\"\n}");

  // JSON has no NaN, so this metadata value makes the whole envelope impossible to encode.
  ToolExecutionResult unencodable{.tool_name = "calc", .success = true, .content = "NaN",
                                  .metadata = {{"value", std::nan("")}}};
  EXPECT_EQ(unencodable.ModelContent(), "NaN") << "the content alone when the envelope cannot be encoded";
}

}  // namespace
}  // namespace orv::agent::kit
