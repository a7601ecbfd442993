/*
 * Brings the two ways an ACP agent describes its settings, ready-made config options or a model
 * state, into one list of options, and checks and builds the requests that change them.
 * SessionConfigOptions picks the source and names it in its result. For a model state,
 * ModelStateConfigOptions folds the plain and thinking variants of a model into one choice and
 * keeps the agent's real ids and effort data under keys that start with an underscore.
 * UpdateModelStateConfig reads those keys back to build the request and the next list, so they
 * must survive in whatever list is kept between calls.
 */
#include "modules/agent/runtime/acp/config_options.h"

#include "modules/agent/runtime/acp/questions.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/quote.h"
#include "platform/core/strings.h"

namespace orv::agent::acp {

namespace {

constexpr std::string_view kThinkingSuffix = ",thinking";

std::string WithoutSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

bool NonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

// Writes non-empty values only, so a model entry without this data never erases what an earlier
// entry of the same base model left on the choice.
void CopyReasoningMetadata(Json& choice, const Json& model) {
  const Json& meta = Member(model, "_meta");
  if (!NonEmptyObject(meta)) return;
  if (const Json& efforts = Member(meta, "reasoningEfforts"); efforts.is_array() && !efforts.empty())
    choice["_reasoningEfforts"] = efforts;
  if (std::string effort = str::Trim(StringMember(meta, "reasoningEffort")); !effort.empty())
    choice["_reasoningEffort"] = effort;
}

Json Choice(std::string_view value, std::string_view name) { return Json{{"value", value}, {"name", name}}; }

}  // namespace

// Builds the thinking control that goes with one model choice, or null when the model has none. A
// separate thinking model id takes precedence over a list of efforts.
Json ThinkingOptionForModel(const Json& choice, const std::string& wanted) {
  const std::string thinking_id = StringMember(choice, "_thinkingModelId");
  if (!thinking_id.empty()) {
    Json option = {{"type", "select"}, {"id", "thinking"}, {"category", "thought_level"}, {"name", "Thinking"}};
    // With both variants the user can switch, and a wanted value other than "on" means "off". With
    // the thinking variant alone there is nothing to switch to, so "on" is the single option.
    if (!StringMember(choice, "_modelId").empty()) {
      option["currentValue"] = wanted == "on" ? "on" : "off";
      option["options"] = Json::array({Choice("off", "Off"), Choice("on", "On")});
    } else {
      option["currentValue"] = "on";
      option["options"] = Json::array({Choice("on", "On")});
    }
    return option;
  }
  const Json& efforts = Member(choice, "_reasoningEfforts");
  if (!efforts.is_array() || efforts.empty()) return nullptr;
  Json choices = Json::array();
  std::string fallback;
  for (const auto& entry : efforts) {
    std::string value = StringMember(entry, "value");
    // "id" stands in only when "value" is not a string; an empty "value" does not fall back and
    // the entry is skipped.
    if (!Member(entry, "value").is_string()) value = StringMember(entry, "id");
    if (value.empty()) continue;
    std::string name = Member(entry, "label").is_string()  ? StringMember(entry, "label")
                       : Member(entry, "name").is_string() ? StringMember(entry, "name")
                                                           : value;
    Json c = Choice(value, name);
    if (std::string d = StringMember(entry, "description"); !d.empty()) c["description"] = d;
    // When several entries are marked as default, the last one wins.
    if (const Json& def = Member(entry, "default"); def.is_boolean() && def.get<bool>()) fallback = value;
    choices.push_back(std::move(c));
  }
  if (choices.empty()) return nullptr;
  // With low, medium (default) and high, a wanted "high" stays, while a wanted "off" is not among
  // them and gives medium; without a default it would give low, the first.
  std::string current = ContainsConfigOptionValue(choices, wanted) ? wanted
                        : !fallback.empty()                         ? fallback
                                                                    : StringMember(choices[0], "value");
  return Json{{"type", "select"},       {"id", "reasoning_effort"}, {"category", "thought_level"},
              {"name", "Thinking"},     {"currentValue", current},  {"options", std::move(choices)}};
}

// Example: models "m1" and "m1,thinking" with current "m1,thinking" give one model choice "m1",
// selected, and a thinking option that stands at "on".
Json ModelStateConfigOptions(const Json& state) {
  const std::string current = str::Trim(StringMember(state, "currentModelId"));
  const bool current_thinking = current.ends_with(kThinkingSuffix);
  const std::string current_base = WithoutSuffix(current, kThinkingSuffix);
  Json choices = Json::array();
  // Base id to position in choices. Positions stay right while the array grows, which references
  // into it would not.
  std::map<std::string, size_t> index;
  const Json& models = Member(state, "availableModels");
  if (models.is_array()) {
    for (const auto& model : models) {
      const std::string id = str::Trim(StringMember(model, "modelId"));
      if (id.empty()) continue;
      const bool thinking = id.ends_with(kThinkingSuffix);
      const std::string base = WithoutSuffix(id, kThinkingSuffix);
      // The size before the push is the position the new choice will get; for a base already seen,
      // the stored position is kept and nothing is added.
      auto [it, added] = index.try_emplace(base, choices.size());
      if (added) {
        std::string name = Member(model, "name").is_string() ? StringMember(model, "name") : base;
        // The first entry of a base gives the shown name, and that may be the thinking variant:
        // "M1 (thinking)" becomes "M1".
        name = WithoutSuffix(str::Trim(name), " (thinking)");
        Json c = Choice(base, name);
        if (std::string d = str::Trim(StringMember(model, "description")); !d.empty()) c["description"] = d;
        CopyReasoningMetadata(c, model);
        choices.push_back(std::move(c));
      }
      // Taken after the push above, which can move the elements.
      Json& c = choices[it->second];
      if (thinking) {
        c["_thinkingModelId"] = id;
      } else {
        c["_modelId"] = id;
        // The plain variant's effort data replaces what a thinking entry listed before it
        // supplied; a thinking entry that comes second adds its id and nothing else.
        CopyReasoningMetadata(c, model);
      }
    }
  }
  Json out = Json::array();
  out.push_back(Json{{"type", "select"},
                     {"id", "model"},
                     {"category", "model"},
                     {"name", "Model"},
                     {"currentValue", current_base},
                     {"options", choices}});
  // A current model that the agent did not list still shows as the current value, but gets no
  // thinking option, as there is no choice to read it from.
  if (auto it = index.find(current_base); it != index.end()) {
    const Json& c = choices[it->second];
    std::string wanted = str::Trim(StringMember(c, "_reasoningEffort"));
    if (wanted.empty()) wanted = current_thinking ? "on" : "off";
    if (Json thinking = ThinkingOptionForModel(c, wanted); !thinking.is_null()) out.push_back(std::move(thinking));
  }
  return out;
}

// The session's own options come first, then its models, then the model state from the initialize
// answer. An empty list or object counts as absent and the next source is tried; with none, the
// result is empty.
ConfigOptions SessionConfigOptions(const Json& session_result, const Json& initialize_result) {
  if (const Json& options = Member(session_result, "configOptions"); options.is_array() && !options.empty())
    return {CloneConfigOptions(options), "config_options"};
  if (const Json& models = Member(session_result, "models"); NonEmptyObject(models))
    return {ModelStateConfigOptions(models), "model_state"};
  if (const Json& state = Member(Member(initialize_result, "_meta"), "modelState"); NonEmptyObject(state))
    return {ModelStateConfigOptions(state), "model_state"};
  return {};
}

Json CloneConfigOptions(const Json& options) { return options.is_array() ? Json(options) : Json::array(); }

// The key may be a category or an id, and the first option that matches by either one decides.
std::string ConfigOptionValue(const Json& options, std::string_view key) {
  if (!options.is_array()) return "";
  for (const auto& option : options) {
    if (StringMember(option, "category") == key || StringMember(option, "id") == key)
      return StringMember(option, "currentValue");
  }
  return "";
}

std::string PrintedConfigValue(const Json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_array() || value.is_object()) return json::Dump(value);
  return TextForm(value);
}

// Equal JSON or equal printed text is a match, so values of different types still match when they
// print alike.
bool ContainsConfigOptionValue(const Json& choices, const Json& value) {
  if (!choices.is_array()) return false;
  const std::string printed = PrintedConfigValue(value);
  for (const auto& c : choices) {
    // A "value" key counts even when it holds null; "id" is used only for choices without that
    // key.
    const Json& choice = c.is_object() && c.contains("value") ? c.at("value") : Member(c, "id");
    if (choice == value || PrintedConfigValue(choice) == printed) return true;
  }
  return false;
}

namespace {

// The pointer leads into options and is valid only while that list lives unchanged.
const Json* OptionWithId(const Json& options, const std::string& id) {
  if (!options.is_array()) return nullptr;
  for (const auto& option : options)
    if (StringMember(option, "id") == id) return &option;
  return nullptr;
}

}  // namespace

Result<Json> BuildSetConfigOptionParams(const std::string& acp_session_id, const Json& options,
                                        const std::string& config_id, const Json& value) {
  const std::string id = str::Trim(config_id);
  if (id.empty()) return Fail("ACP 配置 ID 不能为空", ErrorCode::kInvalid);
  const Json* option = OptionWithId(options, id);
  if (!option) return Fail("ACP Agent 未提供配置项 " + str::Quote(id), ErrorCode::kInvalid);
  Json params = {{"sessionId", acp_session_id}, {"configId", id}, {"value", value}};
  // A boolean option has no choices to check against, so the value's type is checked instead, and
  // the params carry the type as well.
  if (str::ToLower(str::Trim(StringMember(*option, "type"))) == "boolean") {
    if (!value.is_boolean()) return Fail("配置项 " + str::Quote(id) + " 需要布尔值", ErrorCode::kInvalid);
    params["type"] = "boolean";
    return params;
  }
  const Json& choices = Member(*option, "options");
  // An option without choices accepts any value, since there is nothing to compare it with.
  if (choices.is_array() && !choices.empty() && !ContainsConfigOptionValue(choices, value))
    return Fail("配置项 " + str::Quote(id) + " 不支持值 " + PrintedConfigValue(value), ErrorCode::kInvalid);
  return params;
}

Result<ModelStateChange> UpdateModelStateConfig(const Json& options, const std::string& config_id, const Json& value) {
  // Run for its checks alone, and its params are dropped. Once it passes, options is known to be a
  // list that holds the option.
  if (auto checked = BuildSetConfigOptionParams("", options, config_id, value); !checked) return Fail(checked.error());
  const Json* model_option = nullptr;
  // Both current settings are collected first, because the request names model and thinking
  // together while the caller changes one of them.
  std::string thinking = "off";
  for (const auto& option : options) {
    const std::string category = StringMember(option, "category");
    if (category == "model") model_option = &option;
    if (category == "thought_level") thinking = PrintedConfigValue(Member(option, "currentValue"));
  }
  if (!model_option) return Fail("ACP Agent 未提供模型配置", ErrorCode::kInvalid);
  std::string model = StringMember(*model_option, "currentValue");
  if (config_id == "model") model = PrintedConfigValue(value);
  else thinking = PrintedConfigValue(value);

  const Json& choices = Member(*model_option, "options");
  const Json* choice = nullptr;
  // Also needed when only thinking changes: the current model may be one the agent never listed.
  if (choices.is_array())
    for (const auto& c : choices)
      if (StringMember(c, "value") == model) choice = &c;
  if (!choice) return Fail("ACP Agent 未提供模型 " + str::Quote(model), ErrorCode::kInvalid);

  Json request = Json::object();
  // The plain id is the starting point, then the thinking id for a model that has no plain
  // variant, then the choice's own value.
  std::string model_id = StringMember(*choice, "_modelId");
  if (model_id.empty()) model_id = Member(*choice, "_thinkingModelId").is_string() ? StringMember(*choice, "_thinkingModelId") : model;
  if (const std::string thinking_id = StringMember(*choice, "_thinkingModelId"); !thinking_id.empty()) {
    // With "m1" current, setting thinking to "on" requests "m1,thinking", and the model option
    // still shows "m1"; "off" requests "m1".
    if (thinking == "on") model_id = thinking_id;
  } else if (const Json& efforts = Member(*choice, "_reasoningEfforts"); efforts.is_array() && !efforts.empty()) {
    // A new model starts at its own effort, as the previous model's effort may not exist there.
    if (config_id == "model" && Member(*choice, "_reasoningEffort").is_string())
      thinking = StringMember(*choice, "_reasoningEffort");
    // The effort travels beside the model id and does not alter it.
    if (!thinking.empty()) request["_meta"] = Json{{"reasoningEffort", thinking}};
  }
  request["modelId"] = model_id;

  // The new list holds the model option and, if the model has one, its thinking option. The
  // choices are copied with their underscore keys, which the next change needs.
  Json changed = Json::array();
  changed.push_back(Json{{"type", "select"},
                         {"id", "model"},
                         {"category", "model"},
                         {"name", "Model"},
                         {"currentValue", model},
                         {"options", CloneConfigOptions(choices)}});
  if (Json t = ThinkingOptionForModel(*choice, thinking); !t.is_null()) changed.push_back(std::move(t));
  return ModelStateChange{std::move(request), std::move(changed)};
}

}  // namespace orv::agent::acp
