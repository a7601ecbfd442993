#include "modules/agent/runtime/acp/config_options.h"

#include "modules/agent/runtime/acp/questions.h"
#include "modules/agent/runtime/acp/updates.h"
#include "platform/core/strings.h"

namespace orv::agent::acp {

namespace {

constexpr std::string_view kThinkingSuffix = ",thinking";

std::string WithoutSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

bool NonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

void CopyReasoningMetadata(Json& choice, const Json& model) {
  const Json& meta = Member(model, "_meta");
  if (!NonEmptyObject(meta)) return;
  if (const Json& efforts = Member(meta, "reasoningEfforts"); efforts.is_array() && !efforts.empty())
    choice["_reasoningEfforts"] = efforts;
  if (std::string effort = str::Trim(StringMember(meta, "reasoningEffort")); !effort.empty())
    choice["_reasoningEffort"] = effort;
}

Json Choice(std::string_view value, std::string_view name) { return Json{{"value", value}, {"name", name}}; }

bool ContainsValue(const Json& choices, const std::string& value) {
  for (const auto& c : choices)
    if (TextForm(Member(c, "value")) == value) return true;
  return false;
}

// The thought-level option of a model choice, wanting `wanted` as its value; null when the
// model has none.
Json ThinkingOptionForModel(const Json& choice, const std::string& wanted) {
  const std::string thinking_id = StringMember(choice, "_thinkingModelId");
  if (!thinking_id.empty()) {
    Json option = {{"type", "select"}, {"id", "thinking"}, {"category", "thought_level"}, {"name", "Thinking"}};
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
    if (!Member(entry, "value").is_string()) value = StringMember(entry, "id");
    if (value.empty()) continue;
    std::string name = Member(entry, "label").is_string()  ? StringMember(entry, "label")
                       : Member(entry, "name").is_string() ? StringMember(entry, "name")
                                                           : value;
    Json c = Choice(value, name);
    if (std::string d = StringMember(entry, "description"); !d.empty()) c["description"] = d;
    if (const Json& def = Member(entry, "default"); def.is_boolean() && def.get<bool>()) fallback = value;
    choices.push_back(std::move(c));
  }
  if (choices.empty()) return nullptr;
  std::string current = ContainsValue(choices, wanted) ? wanted : !fallback.empty() ? fallback : StringMember(choices[0], "value");
  return Json{{"type", "select"},       {"id", "reasoning_effort"}, {"category", "thought_level"},
              {"name", "Thinking"},     {"currentValue", current},  {"options", std::move(choices)}};
}

}  // namespace

Json ModelStateConfigOptions(const Json& state) {
  const std::string current = str::Trim(StringMember(state, "currentModelId"));
  const bool current_thinking = current.ends_with(kThinkingSuffix);
  const std::string current_base = WithoutSuffix(current, kThinkingSuffix);
  Json choices = Json::array();
  std::map<std::string, size_t> index;
  const Json& models = Member(state, "availableModels");
  if (models.is_array()) {
    for (const auto& model : models) {
      const std::string id = str::Trim(StringMember(model, "modelId"));
      if (id.empty()) continue;
      const bool thinking = id.ends_with(kThinkingSuffix);
      const std::string base = WithoutSuffix(id, kThinkingSuffix);
      auto [it, added] = index.try_emplace(base, choices.size());
      if (added) {
        std::string name = Member(model, "name").is_string() ? StringMember(model, "name") : base;
        name = WithoutSuffix(str::Trim(name), " (thinking)");
        Json c = Choice(base, name);
        if (std::string d = str::Trim(StringMember(model, "description")); !d.empty()) c["description"] = d;
        CopyReasoningMetadata(c, model);
        choices.push_back(std::move(c));
      }
      Json& c = choices[it->second];
      if (thinking) {
        c["_thinkingModelId"] = id;
      } else {
        c["_modelId"] = id;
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
  if (auto it = index.find(current_base); it != index.end()) {
    const Json& c = choices[it->second];
    std::string wanted = str::Trim(StringMember(c, "_reasoningEffort"));
    if (wanted.empty()) wanted = current_thinking ? "on" : "off";
    if (Json thinking = ThinkingOptionForModel(c, wanted); !thinking.is_null()) out.push_back(std::move(thinking));
  }
  return out;
}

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

std::string ConfigOptionValue(const Json& options, std::string_view key) {
  if (!options.is_array()) return "";
  for (const auto& option : options) {
    if (StringMember(option, "category") == key || StringMember(option, "id") == key)
      return StringMember(option, "currentValue");
  }
  return "";
}

}  // namespace orv::agent::acp
