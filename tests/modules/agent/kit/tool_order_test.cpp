// The tool list's fixed order and session kinds, the shared argument readers and the results
// the registry builds itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modules/agent/kit/tools.h"

namespace orv::agent::kit {
namespace {

// Takes the config as raw text, so that tests can also pass text that is no JSON or no object.
model::Session WithConfig(const std::string& config_json) {
  model::Session s;
  s.session_id = "s1";
  s.config_json = config_json;
  return s;
}

// The condition decides about listing only; without one the tool is offered to every session.
ToolDefinition Named(const std::string& name, std::function<bool(const model::Session&)> offered = nullptr) {
  return {.name = name,
          .description = name,
          .parameters = {{"type", "object"}},
          .offered = std::move(offered),
          .execute = [name](const ContextPtr&, const Json&, const model::Session&) {
            return ToolExecutionResult{.tool_name = name, .success = true, .content = name};
          }};
}

std::vector<std::string> Names(const Json& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s["function"]["name"]);
  return out;
}

// Tools of several modules, added in a scrambled order, each offered as its module offers it.
void AddScrambled(ToolRegistry& r) {
  // The elements of a braced list are const, so the loop copies each tool by value and then moves
  // that copy into the registry.
  for (auto tool : {Named("zeta_plugin"), Named("send_channel_file", IsGenericChannelSession),
                    Named("mcp_call_tool"), Named("wecom_cli", IsWeComSession), Named("bash"),
                    Named("enter_flow", IsGroupFlowSession), Named("send_feishu_text", IsFeishuSession),
                    Named("alpha_plugin"), Named("list_dir"), Named("memory_record"),
                    Named("history_search", [](const model::Session&) { return false; })}) {
    EXPECT_TRUE(r.Add(std::move(tool)));
  }
  // Added last, yet expected near the front of the list, right after bash in a plain session.
  EXPECT_TRUE(r.Add(AskUserQuestionTool()));
}

TEST(RegistryOrder, BuiltInToolsComeInTheirFixedOrderAndOthersAfterThemAsAdded) {
  ToolRegistry r;
  AddScrambled(r);
  struct Case {
    const char* config;
    std::vector<std::string> names;
  };
  // The plain list lacks the channel and flow tools, whose conditions fail, and history_search,
  // whose condition is false for every session. zeta_plugin stays before alpha_plugin because it
  // was added first.
  const std::vector<std::string> plain = {"list_dir", "bash", "AskUserQuestion", "memory_record", "mcp_call_tool",
                                          "zeta_plugin", "alpha_plugin"};
  // Config text that does not parse counts as plain, and so does "QQ", since the source is
  // compared with its case. Channel sessions lose AskUserQuestion and gain their own tools: wecom
  // gets both wecom_cli and send_channel_file, feishu gets send_feishu_text but not the generic
  // file tool. A group role session keeps AskUserQuestion and adds enter_flow, each in its fixed
  // place.
  const Case cases[] = {
      {"{}", plain},
      {"not json", plain},
      {R"({"source": "QQ"})", plain},
      {R"({"source": "wecom"})",
       {"list_dir", "bash", "memory_record", "wecom_cli", "mcp_call_tool", "send_channel_file", "zeta_plugin",
        "alpha_plugin"}},
      {R"({"source": "feishu"})",
       {"list_dir", "bash", "memory_record", "mcp_call_tool", "send_feishu_text", "zeta_plugin", "alpha_plugin"}},
      {R"({"source": "qq"})",
       {"list_dir", "bash", "memory_record", "mcp_call_tool", "send_channel_file", "zeta_plugin", "alpha_plugin"}},
      {R"({"parent_group_session_id": "g1", "group_role_id": "r1"})",
       {"list_dir", "bash", "AskUserQuestion", "memory_record", "enter_flow", "mcp_call_tool", "zeta_plugin",
        "alpha_plugin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(r.ToolSchemas(WithConfig(c.config))), c.names) << c.config;
}

// Being offered controls the lists, not the calls: ExecuteTool does not ask the condition. A tool
// that must refuse some sessions therefore has to check the session itself.
TEST(RegistryOrder, ToolsNeverListedStillRunByName) {
  ToolRegistry r;
  AddScrambled(r);
  auto ran = r.ExecuteTool(Context::Background(), "history_search", Json::object(), WithConfig("{}"));
  EXPECT_TRUE(ran.success);
  EXPECT_EQ(ran.content, "history_search");
  auto wecom = r.ExecuteTool(Context::Background(), "wecom_cli", Json::object(), WithConfig("{}"));
  EXPECT_EQ(wecom.content, "wecom_cli") << "the tool decides about the session, not the dispatcher";
}

TEST(RegistrySessionKinds, ReadFromTheConfig) {
  struct Case {
    const char* config;
    // The kinds overlap: wecom is external and generic as well as its own kind, while feishu is
    // external but not generic.
    bool external, wecom, feishu, generic, flow;
  };
  // A flow session needs a parent id that is a non-empty string, plus a role. A flow_role_id that
  // is a string is used even when empty, so "" hides group_role_id "r" and the result is false.
  // With flow_role_id 3, which is no string, the reader moves on to "r" and the result is true.
  const Case cases[] = {
      {"{}", false, false, false, false, false},
      {"[1]", false, false, false, false, false},
      {"", false, false, false, false, false},
      {R"({"source": "qq"})", true, false, false, true, false},
      {R"({"source": "weixin"})", true, false, false, true, false},
      {R"({"source": "wecom"})", true, true, false, true, false},
      {R"({"source": "feishu"})", true, false, true, false, false},
      {R"({"source": "QQ"})", false, false, false, false, false},
      {R"({"source": 7})", false, false, false, false, false},
      {R"({"source": "desktop"})", false, false, false, false, false},
      {R"({"parent_group_session_id": "g", "flow_role_id": "r"})", false, false, false, false, true},
      {R"({"parent_group_session_id": "g", "group_role_id": "r"})", false, false, false, false, true},
      {R"({"parent_group_session_id": "g", "flow_role_id": "", "group_role_id": "r"})", false, false, false, false,
       false},
      {R"({"parent_group_session_id": "g", "flow_role_id": 3, "group_role_id": "r"})", false, false, false, false,
       true},
      {R"({"parent_group_session_id": "", "flow_role_id": "r"})", false, false, false, false, false},
      {R"({"parent_group_session_id": 5, "flow_role_id": "r"})", false, false, false, false, false},
      {R"({"parent_group_session_id": "g"})", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto s = WithConfig(c.config);
    EXPECT_EQ(IsExternalChannelSession(s), c.external) << c.config;
    EXPECT_EQ(IsWeComSession(s), c.wecom) << c.config;
    EXPECT_EQ(IsFeishuSession(s), c.feishu) << c.config;
    EXPECT_EQ(IsGenericChannelSession(s), c.generic) << c.config;
    EXPECT_EQ(IsGroupFlowSession(s), c.flow) << c.config;
  }
}

// Fractions are cut toward zero, and numbers beyond the int64 range stop at its nearest end, where
// a direct cast from such a double would be undefined.
TEST(RegistryArguments, WholeNumbersTruncateAndSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Parsed from text so that the numbers get the JSON types a real call would bring; big is above
  // the int64 range and fits only an unsigned 64-bit number.
  const Json args = *json::Parse(R"({"float": 45.9, "neg": -0.5, "negf": -7.9, "int": -12, "text": "60",
      "yes": true, "nul": null, "list": [1], "huge": 1e300, "tiny": -1e300,
      "big": 18446744073709551615, "edge": 9223372036854775807})");
  struct Case {
    const char* key;
    int64_t want;
  };
  // -7.9 gives -7, not -8, and -0.5 gives 0. Anything that is no number gives the default 30, even
  // the text "60" and the flag true. big is one case of stopping at the upper end, while edge is
  // exactly that end and passes unchanged.
  const Case cases[] = {{"float", 45}, {"neg", 0},   {"negf", -7},    {"int", -12},   {"text", 30},
                        {"yes", 30},   {"nul", 30},  {"list", 30},    {"missing", 30}, {"huge", kMax},
                        {"tiny", kMin}, {"big", kMax}, {"edge", kMax}};
  for (const auto& c : cases) EXPECT_EQ(ArgInt(args, c.key, 30), c.want) << c.key;
  EXPECT_EQ(ArgInt(Json::array(), "float", 30), 30) << "arguments that are no object";
}

// These readers do not convert between types: the number 1 is neither the text "1" nor a set flag.
// Missing or unsuitable values give an empty text, false or 0.0.
TEST(RegistryArguments, TextsFlagsFloatsAndStringLists) {
  const Json args = *json::Parse(R"({"s": "x", "n": 1, "t": true, "ts": "true", "f": 2.5})");
  EXPECT_EQ(ArgString(args, "s"), "x");
  EXPECT_EQ(ArgString(args, "n"), "");
  EXPECT_EQ(ArgString(args, "missing"), "");
  EXPECT_TRUE(ArgBool(args, "t"));
  EXPECT_FALSE(ArgBool(args, "ts")) << "a string is no flag";
  EXPECT_FALSE(ArgBool(args, "n"));
  EXPECT_EQ(ArgFloat(&args["f"]), 2.5);
  // A whole number is accepted as a float, the one widening among these readers.
  EXPECT_EQ(ArgFloat(&args["n"]), 1.0);
  EXPECT_EQ(ArgFloat(&args["s"]), 0.0);
  // ArgFloat takes a pointer, so a caller can pass the result of a lookup that found nothing.
  EXPECT_EQ(ArgFloat(nullptr), 0.0);

  using List = std::vector<std::string>;
  struct Case {
    const char* text;
    List want;
  };
  // A list of strings alone comes back as it is, empty ones included. Once an element is no
  // string, as the 3 here, it is dropped and the empty strings go with it, leaving "a" and "b".
  // Text that does not parse, or that is no array, gives an empty list.
  const Case cases[] = {
      {R"(["a", "", 3, "b"])", {"a", "b"}},
      {R"(["a", "", "b"])", {"a", "", "b"}},
      {"null", {}},
      {"[]", {}},
      {R"({"a": "b"})", {}},
      {"not json", {}},
      {R"("a")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonStringSlice(c.text), c.want) << c.text;
}

// The tool asks nobody by itself: it hands back the answers found in its arguments and leaves out
// the questions.
TEST(RegistryResults, AskUserQuestionAnswersItsOwnAnswers) {
  ToolRegistry r;
  ASSERT_TRUE(r.Add(AskUserQuestionTool()));
  auto none = r.ExecuteTool(Context::Background(), "AskUserQuestion", Json::object(), WithConfig("{}"));
  EXPECT_TRUE(none.success);
  // Missing answers are a success with null, so the key is present in either case.
  EXPECT_EQ(none.content, R"({"answers":null})");
  auto given = r.ExecuteTool(Context::Background(), "AskUserQuestion",
                             {{"questions", Json::array()}, {"answers", {{"q1", "<是>"}}}}, WithConfig("{}"));
  EXPECT_EQ(given.content, R"({"answers":{"q1":"\u003c是\u003e"}})");

  // Index 0 is enough because this registry holds a single tool.
  const Json schema = r.ToolSchemas(WithConfig("{}"))[0]["function"];
  EXPECT_EQ(schema["parameters"]["required"], Json::array({"questions"}));
  EXPECT_EQ(schema["parameters"]["additionalProperties"], false);
  const Json& item = schema["parameters"]["properties"]["questions"]["items"];
  EXPECT_EQ(item["required"], Json::array({"id", "header", "question", "options", "multiSelect"}));
  EXPECT_FALSE(item.contains("additionalProperties")) << "only the top level closes its properties";
  EXPECT_EQ(item["properties"]["options"]["items"]["required"], Json::array({"label"}));
  // The tool's own condition turns it off for channel sessions, which leaves this registry with an
  // empty list.
  EXPECT_TRUE(r.ToolSchemas(WithConfig(R"({"source": "weixin"})")).empty()) << "no questions in a chat channel";
}

TEST(RegistryResults, JsonResultsAndTheModelsEnvelope) {
  auto listed = JsonToolResult("lark_list_modules", {{"b", 1}, {"a", "<x>"}});
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(listed.tool_name, "lark_list_modules");
  // The content is indented by two spaces with its keys sorted, so a comes before b although b was
  // given first, and angle brackets are escaped here too.
  EXPECT_EQ(listed.content, "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}");
  EXPECT_EQ(listed.metadata, Json::object());
  // JSON has no way to write NaN, so the value cannot be dumped. That gives a failed result with a
  // text in it, not an exception or an empty answer.
  auto broken = JsonToolResult("calc", {{"v", std::nan("")}});
  EXPECT_FALSE(broken.success);
  EXPECT_FALSE(broken.content.empty());

  ToolExecutionResult meta{.tool_name = "bash", .success = true, .content = "c",
                           .metadata = {{"timeout_seconds", 30}, {"action", "bash"}}};
  // The envelope carries success as "ok" and tool_name as "tool" beside the content and metadata,
  // so a model sees whether the call worked as well as its text.
  EXPECT_EQ(meta.ModelContent(),
            "{\n  \"content\": \"c\",\n  \"metadata\": {\n    \"action\": \"bash\",\n    \"timeout_seconds\": 30\n  },\n"
            "  \"ok\": true,\n  \"tool\": \"bash\"\n}")
      << "metadata keys sorted";

  ToolRegistry r;
  // Echoes its arguments, which shows what a tool really receives from ExecuteTool.
  ASSERT_TRUE(r.Add({.name = "args",
                     .execute = [](const ContextPtr&, const Json& args, const model::Session&) {
                       return ToolExecutionResult{.success = true, .content = json::Dump(args)};
                     }}));
  // Arguments that are no object are replaced by an empty object before the tool runs, so a tool
  // may look up keys without checking the type first.
  EXPECT_EQ(r.ExecuteTool(Context::Background(), "args", Json::array({1}), WithConfig("{}")).content, "{}");
}

}  // namespace
}  // namespace orv::agent::kit
