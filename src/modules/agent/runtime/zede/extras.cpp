/*
 * Turns the run's catalogue entry, provider record and session config into the provider-dependent
 * keys of a request body. ApplyRequestExtras first has ThinkingSettings merge the layers, then
 * combines the result with the model's reasoning controls and takes one branch by catalogue id.
 * The output limit takes a separate path, from an estimate of the messages to a key whose name
 * also depends on the catalogue id. No state is kept between calls; the caller's body is changed
 * in place, and keys that don't apply are left as they were.
 */
#include "modules/agent/runtime/zede/extras.h"

#include <algorithm>
#include <array>

#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

namespace {

constexpr std::array<std::string_view, 4> kSessionThinkingKeys = {"thinking_enabled", "thinking_effort",
                                                                  "thinking_budget_tokens", "reasoning_effort"};

// What the catalogue says the model's reasoning controls are; a model it does not know has none.
struct ReasoningControls {
  bool known = false;
  bool effort_none = false;
  bool toggle = false;
  bool budget = false;
};

// An unknown model returns with every flag false; ApplyRequestExtras tells it by `known` from a
// catalogued model that has no controls.
ReasoningControls ControlsOf(std::string_view catalog_id, std::string_view model) {
  ReasoningControls c;
  auto m = modelcatalog::FindModel(catalog_id, model);
  if (!m) return c;
  c.known = true;
  for (const auto& option : m->reasoning_options) {
    if (option.type == "toggle") c.toggle = true;
    if (option.type == "budget_tokens") c.budget = true;
    if (option.type == "effort" && std::ranges::find(option.values, "none") != option.values.end()) c.effort_none = true;
  }
  return c;
}

// The merge is shallow: a nested object under an existing key is replaced whole, not combined.
void CopyMembers(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// The "extra" object of the first model record with this model id; later records never count.
Json ModelRecordExtra(const model::Provider& provider, const std::string& model) {
  for (const auto& m : provider.models) {
    if (m.model_id != model) continue;
    auto extra = json::Parse(m.extra_json);
    // Text that doesn't parse, or parses to something other than an object, counts as no
    // overrides.
    return extra && extra->is_object() ? std::move(*extra) : Json::object();
  }
  return Json::object();
}

}  // namespace

Json ThinkingSettings(const RunRecord& run) {
  Json settings = modelcatalog::ThinkingDefaults(run.provider.catalog_id, run.model);
  if (!settings.is_object()) settings = Json::object();
  CopyMembers(settings, ModelRecordExtra(run.provider, run.model));
  const Json config = run.session.Config();
  for (std::string_view key : kSessionThinkingKeys) {
    // A null is copied too, so a session can cancel a lower layer: a budget of 1024 from the
    // catalogue overridden by null ends up as no budget in ApplyRequestExtras.
    if (auto it = config.find(key); it != config.end()) settings[std::string(key)] = *it;
  }
  return settings;
}

void ApplyRequestExtras(Json& body, const RunRecord& run) {
  const Json settings = ThinkingSettings(run);
  auto enabled_it = settings.find("thinking_enabled");
  if (enabled_it == settings.end() || !enabled_it->is_boolean()) return;
  const bool enabled = enabled_it->get<bool>();
  // "thinking_effort" wins whenever it is text, even empty text.
  const std::string effort = json::HasString(settings, "thinking_effort") ? json::GetString(settings, "thinking_effort")
                                                                 : json::GetString(settings, "reasoning_effort");
  // Points into `settings`, which must therefore outlive every use below; null means no budget to
  // send.
  const Json* budget = nullptr;
  if (auto it = settings.find("thinking_budget_tokens"); it != settings.end() && !it->is_null()) budget = &*it;

  const std::string& catalog_id = run.provider.catalog_id;
  const ReasoningControls model = ControlsOf(catalog_id, run.model);

  if (catalog_id == "openai") {
    if (enabled && !effort.empty()) body["reasoning_effort"] = effort;
    // Turning reasoning off needs an explicit "none", sent only when the catalogue lists that
    // value for the model; otherwise the body stays unchanged.
    if (!enabled && model.effort_none) body["reasoning_effort"] = "none";
    return;
  }
  if (catalog_id == "minimax-cn") {
    if (enabled) body["reasoning_split"] = true;
    return;
  }
  if (catalog_id == "alibaba-cn" || catalog_id == "siliconflow-cn") {
    // Written for false as well, so that off is stated explicitly; a model without either control,
    // unknown ones included, doesn't get the key.
    if (model.toggle || model.budget) body["enable_thinking"] = enabled;
    if (enabled && model.budget && budget) body["thinking_budget"] = *budget;
    if (enabled && !effort.empty()) body["reasoning_effort"] = effort;
    return;
  }
  if (enabled && !effort.empty()) body["reasoning_effort"] = effort;
  const bool thinking_object_provider =
      catalog_id == "zhipuai" || catalog_id == "zhipuai-coding-plan" || catalog_id == "deepseek";
  // An unknown model still gets the object, while a known one with neither toggle nor budget gets
  // it only from the three providers named above.
  if (model.toggle || model.budget || thinking_object_provider || !model.known) {
    Json thinking = Json::object();
    thinking["type"] = enabled ? "enabled" : "disabled";
    if (enabled && model.budget && budget) thinking["budget_tokens"] = *budget;
    body["thinking"] = std::move(thinking);
  }
}

std::string_view OutputLimitKey(std::string_view catalog_id) {
  return catalog_id == "openai" ? "max_completion_tokens" : "max_tokens";
}

int64_t OutputBudget(const Json& messages, const RunRecord& run) {
  // The estimate covers the serialized JSON, so keys and punctuation count along with the message
  // text.
  return modelcatalog::EffectiveMaxOutput(run.provider.catalog_id, run.model, EstimateTokens(json::Dump(messages)));
}

// Call it once "messages" is complete: without that key the input counts as 0 tokens, and messages
// added later aren't reflected in the limit.
int64_t ApplyOutputLimit(Json& body, const RunRecord& run) {
  const auto messages = body.find("messages");
  const int64_t limit = messages == body.end()
                            ? modelcatalog::EffectiveMaxOutput(run.provider.catalog_id, run.model, 0)
                            : OutputBudget(*messages, run);
  if (limit > 0) body[std::string(OutputLimitKey(run.provider.catalog_id))] = limit;
  return limit;
}

// Integers beyond 2^53 may be rounded by the conversion to double.
double NumberValue(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

}  // namespace orv::agent::zede
