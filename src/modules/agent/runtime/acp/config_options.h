#pragma once
// The configuration options of an agent session (model, reasoning depth, ...): as the agent
// reports them, or built from its list of models when it reports only that. Pure functions.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::acp {

struct ConfigOptions {
  Json options = Json::array();
  std::string source;  // "config_options", "model_state" or ""
};

// The options of a new binding from the result of the session method and of "initialize".
ConfigOptions SessionConfigOptions(const Json& session_result, const Json& initialize_result);

// A model selector and a thinking or reasoning-effort selector built from a model state
// {"currentModelId", "availableModels"}.
Json ModelStateConfigOptions(const Json& model_state);

// A deep copy (an empty list for anything but a list).
Json CloneConfigOptions(const Json& options);

// The "currentValue" of the first option whose "category" or "id" is key, when it is text.
std::string ConfigOptionValue(const Json& options, std::string_view key);

// The thought-level option of a model choice of the model selector, wanting `wanted` as its
// current value: a thinking on/off selector, a reasoning-effort selector, or null for none.
Json ThinkingOptionForModel(const Json& choice, const std::string& wanted);

// Whether value is one of the choices ("value", else "id"): equal, or printed alike (so 1
// matches "1" and true matches "true").
bool ContainsConfigOptionValue(const Json& choices, const Json& value);

// A value in its plain printed form, as the error texts show it.
std::string PrintedConfigValue(const Json& value);

// The "session/set_config_option" params for setting option config_id to value, after the
// checks that keep a request for an option the agent did not offer, or a value outside its
// choices or of the wrong kind, from ever reaching it.
Result<Json> BuildSetConfigOptionParams(const std::string& acp_session_id, const Json& options,
                                        const std::string& config_id, const Json& value);

// For options built from a model list: the "session/set_model" params (without "sessionId")
// and the option list as it will be once the agent took them.
struct ModelStateChange {
  Json request;
  Json options;
};
Result<ModelStateChange> UpdateModelStateConfig(const Json& options, const std::string& config_id, const Json& value);

}  // namespace orv::agent::acp
