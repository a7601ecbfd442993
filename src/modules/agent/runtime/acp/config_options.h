#pragma once
// The configuration options of an agent session (model, reasoning depth, ...): as the agent
// reports them, or built from its list of models when it reports only that. Pure functions.
#include <string>
#include <string_view>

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

}  // namespace orv::agent::acp
