// The configuration options of an agent session: selectors built from a model list, the checks
// before a set, and the requests a set sends.
#include "modules/agent/runtime/acp/config_options.h"

#include <gtest/gtest.h>

namespace orv::agent::acp {
namespace {

// The three entries use different spellings on purpose: "value" with "label", "value" alone with
// the default mark, and "id" with "name". All of them have to end up as choices.
Json Efforts() {
  return Json::array({Json{{"value", "low"}, {"label", "Low"}}, Json{{"value", "medium"}, {"default", true}},
                      Json{{"id", "high"}, {"name", "High"}}});
}

// Models: "m" in a plain and a thinking variant, "t" only as thinking, "e" with three efforts
// and no effort of its own, "f" with efforts and its own "low".
Json ModelState(const std::string& current) {
  // The last two entries, a plain text and a model with a blank id, are there to be skipped. The
  // blanks around T's name test the trimming.
  return {{"currentModelId", current},
          {"availableModels",
           Json::array({Json{{"modelId", "m"}, {"name", "M"}}, Json{{"modelId", "m,thinking"}, {"name", "M (thinking)"}},
                        Json{{"modelId", "t,thinking"}, {"name", " T (thinking) "}},
                        Json{{"modelId", "e"}, {"name", "E"}, {"_meta", {{"reasoningEfforts", Efforts()}}}},
                        Json{{"modelId", "f"}, {"_meta", {{"reasoningEfforts", Efforts()}, {"reasoningEffort", "low"}}}},
                        Json("not an object"), Json{{"modelId", "  "}}})}};
}

// Objects compared whatever the order of their keys.
std::string KeysSorted(const Json& v) { return json::Dump(json::SortedKeys(v)); }

// Keeps the order of the choices, so comparisons with it check the order as well as the content.
std::vector<std::string> Values(const Json& option) {
  std::vector<std::string> out;
  for (const auto& c : option["options"]) out.push_back(c["value"].get<std::string>());
  return out;
}

// A model list becomes one or two options: the model selector, and a thought-level option if the
// current model has thinking variants or efforts.
TEST(AcpConfigOptions, SelectorsBuiltFromAModelList) {
  struct Case {
    std::string current;
    std::string model;                   // the model selector's current value
    std::string thought_id;              // "" for no thought-level option
    std::string thought_value;
    std::vector<std::string> thought_choices;
  };
  // The id "m,thinking" splits into the model "m" and the thought value "on". "t" has no plain
  // variant and so offers no "off". "gone" is not in the list: it stays as the current value, but
  // nothing is known about its thought levels.
  const std::vector<Case> cases = {
      {"m,thinking", "m", "thinking", "on", {"off", "on"}},
      {"m", "m", "thinking", "off", {"off", "on"}},
      {"t,thinking", "t", "thinking", "on", {"on"}},
      {"e", "e", "reasoning_effort", "medium", {"low", "medium", "high"}},  // the default effort
      {"f", "f", "reasoning_effort", "low", {"low", "medium", "high"}},     // the model's own effort
      {"gone", "gone", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    Json options = ModelStateConfigOptions(ModelState(c.current));
    EXPECT_EQ(options[0]["id"], "model");
    EXPECT_EQ(options[0]["currentValue"], c.model);
    // Seven entries give four choices: the two variants of "m" become one, "t,thinking" is offered
    // as "t", and the two unusable entries are dropped. The current model does not change this
    // list, even when it is missing from it.
    EXPECT_EQ(Values(options[0]), (std::vector<std::string>{"m", "t", "e", "f"}));
    if (c.thought_id.empty()) {
      EXPECT_EQ(options.size(), 1u);
      continue;
    }
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[1]["id"], c.thought_id);
    // The id differs between thinking and efforts, but the category is the same, so it is what
    // identifies the option in both cases.
    EXPECT_EQ(options[1]["category"], "thought_level");
    EXPECT_EQ(options[1]["currentValue"], c.thought_value);
    EXPECT_EQ(Values(options[1]), c.thought_choices);
  }
  Json options = ModelStateConfigOptions(ModelState("m"));
  EXPECT_EQ(options[0]["options"][1]["name"], "T") << "the thinking suffix and blanks go";
  // The choice remembers the agent's real ids of both variants. They are needed later to turn "m"
  // with thinking on into the id that the agent knows.
  EXPECT_EQ(options[0]["options"][0]["_thinkingModelId"], "m,thinking");
  EXPECT_EQ(options[0]["options"][0]["_modelId"], "m");
}

TEST(AcpConfigOptions, ASetIsCheckedBeforeAnyRequest) {
  // The choices of "mode" are a text, an entry with only an id, and a boolean. The type of "web"
  // has blanks and a capital letter and must still count as boolean. "free" has neither type nor
  // choices, and the last entry is no option at all.
  const Json options = Json::array(
      {Json{{"id", "mode"}, {"type", "select"}, {"currentValue", "1"},
            {"options", Json::array({Json{{"value", "1"}}, Json{{"id", "fast"}}, Json{{"value", true}}})}},
       Json{{"id", "web"}, {"type", " Boolean "}, {"currentValue", false}},
       Json{{"id", "free"}, {"currentValue", "x"}},
       Json("not an option")});
  struct Case {
    std::string name;
    std::string id;
    Json value;
    std::string error;  // "" when the request is built
    Json request;
  };
  // A value is compared with the choices by its printed form but sent as it was given: 1 matches
  // the choice "1" and goes out as a number. The id is trimmed before it is looked up and sent.
  // Only a boolean option adds "type" to the request, and it takes no text, while "mode" accepts
  // the text "true" because its choice prints that way.
  const std::vector<Case> cases = {
      {"a choice", "mode", "fast", "", {{"sessionId", "s"}, {"configId", "mode"}, {"value", "fast"}}},
      {"a number printed as a choice", " mode ", 1, "", {{"sessionId", "s"}, {"configId", "mode"}, {"value", 1}}},
      {"a text printed as a boolean choice", "mode", "true", "", {{"sessionId", "s"}, {"configId", "mode"}, {"value", "true"}}},
      {"outside the choices", "mode", "slow", "配置项 \"mode\" 不支持值 slow", nullptr},
      {"a boolean", "web", true, "", {{"sessionId", "s"}, {"configId", "web"}, {"value", true}, {"type", "boolean"}}},
      {"a boolean given text", "web", "true", "配置项 \"web\" 需要布尔值", nullptr},
      {"no choices: anything", "free", Json::array({1}), "", {{"sessionId", "s"}, {"configId", "free"}, {"value", Json::array({1})}}},
      {"an option not offered", "model", "x", "ACP Agent 未提供配置项 \"model\"", nullptr},
      {"no id", "  ", "x", "ACP 配置 ID 不能为空", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = BuildSetConfigOptionParams("s", options, c.id, c.value);
    // The error text is the whole outcome of a refused set; the request in the table is used only
    // for accepted ones.
    if (!c.error.empty()) {
      ASSERT_FALSE(params);
      EXPECT_EQ(params.error().message, c.error);
    } else {
      ASSERT_TRUE(params) << params.error().message;
      // The order of the members is no part of the contract, so both sides are sorted first.
      EXPECT_EQ(KeysSorted(*params), KeysSorted(c.request));
    }
  }
  EXPECT_EQ(BuildSetConfigOptionParams("s", Json::array(), "mode", "1").error().message,
            "ACP Agent 未提供配置项 \"mode\"")
      << "an agent without options takes no set";
}

// Agents that give a model list take a single request for the model and its thought level
// together, so a change of either one has to work out both.
TEST(AcpConfigOptions, ModelStateSetsSendTheModelAndItsEffort) {
  struct Case {
    std::string name;
    std::string current;
    std::string id;
    Json value;
    // The session id is left out because the function under test is not given one.
    Json request;          // the "session/set_model" params without "sessionId"
    std::string thought;   // the new list's thought-level value ("" for none)
    std::string error;
  };
  // Thinking is expressed by the model id and effort by "_meta". Turning thinking on for "m" sends
  // "m,thinking" without "_meta", whereas the effort "high" for "e" keeps the id and adds the
  // effort. A move from "m" to "t" switches thinking from off to on, since "t" offers nothing
  // else.
  const std::vector<Case> cases = {
      {"thinking off", "m,thinking", "thinking", "off", {{"modelId", "m"}}, "off", ""},
      {"thinking on", "m", "thinking", "on", {{"modelId", "m,thinking"}}, "on", ""},
      {"the third effort", "e", "reasoning_effort", "high", {{"modelId", "e"}, {"_meta", {{"reasoningEffort", "high"}}}},
       "high", ""},
      {"to a model with its own effort", "e", "model", "f", {{"modelId", "f"}, {"_meta", {{"reasoningEffort", "low"}}}},
       "low", ""},
      // The old thought value goes with the request; the list shows the new model's default.
      {"to a model without an own effort", "m", "model", "e", {{"modelId", "e"}, {"_meta", {{"reasoningEffort", "off"}}}},
       "medium", ""},
      {"to a thinking-only model", "m", "model", "t", {{"modelId", "t,thinking"}}, "on", ""},
      {"outside the choices", "m", "model", "zzz", nullptr, "", "配置项 \"model\" 不支持值 zzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change works on the options built earlier and not on the agent's model list, so all it
    // needs about variants and efforts has to be carried in those options.
    auto change = UpdateModelStateConfig(ModelStateConfigOptions(ModelState(c.current)), c.id, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(change);
      EXPECT_EQ(change.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(KeysSorted(change->request), KeysSorted(c.request));
    // A change of the thought level leaves the model alone. The expected model is then the first
    // letter of the current id, "m" for "m,thinking", which works because the model names in this
    // table have one letter.
    EXPECT_EQ(change->options[0]["currentValue"], c.id == "model" ? c.value : Json(c.current.substr(0, 1)));
    // A set moves the current value but must leave the offered models and their order as they
    // were.
    EXPECT_EQ(Values(change->options[0]), (std::vector<std::string>{"m", "t", "e", "f"}));
    if (c.thought.empty()) {
      EXPECT_EQ(change->options.size(), 1u);
    } else {
      ASSERT_EQ(change->options.size(), 2u);
      // The thought level is rebuilt for the model now chosen: going from "e" to "f" shows "low",
      // the effort of "f" itself, and not the "medium" that "e" had.
      EXPECT_EQ(change->options[1]["currentValue"], c.thought);
    }
  }
  // A thought level can only be sent together with a model id, so a list without a model option is
  // refused even though the option to be changed is there.
  const Json no_model = Json::array({Json{{"id", "thinking"}, {"category", "thought_level"}, {"currentValue", "on"}}});
  EXPECT_EQ(UpdateModelStateConfig(no_model, "thinking", "off").error().message, "ACP Agent 未提供模型配置");
}

}  // namespace
}  // namespace orv::agent::acp
