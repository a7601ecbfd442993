#pragma once
// The initial configuration of a new session: the permission mode, the model choice between a
// provider configured on this machine and the remote model gateway, the catalogue's thinking
// defaults, and the merge of enabled-skill lists. Shared by every operation that creates a
// session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// A JSON number's value; 0 for anything else (also a missing value or a number in a string).
double NumberValue(const Json* value);
double NumberValue(const Json& object, std::string_view key);

// The names of all lists in order, trimmed, without empty names and repeats; [] when none.
std::vector<std::string> MergeEnabledSkills(const std::vector<std::vector<std::string>>& lists);
// The skill names of a JSON list (text items trimmed, empty ones dropped); [] for anything else.
std::vector<std::string> SkillNames(const Json& value);
// The same read from stored JSON text; [] when the text does not parse.
std::vector<std::string> SkillNamesFromText(const std::string& text);

// The model a configuration stands for.
struct ModelRef {
  std::string catalog_provider;  // may be empty
  std::string model;             // may be empty
  std::string source;            // "local", "remote" or empty
  uint64_t model_config_id = 0;  // 0 when none
};
ModelRef ModelCatalogRefForConfig(const orv::contract::ModuleContext& ctx, const Json& config);

// The model gateway's answer for a wanted model: nothing while the gateway is not set up;
// else the wanted name (trimmed) when the gateway offers it, else its default model when
// offered, else its first offered model, else "".
std::optional<std::string> ResolveGatewayModel(const orv::contract::ModuleContext& ctx, const std::string& wanted);

// The configuration of a new session from the caller's wishes (an object; anything else
// counts as {}), whose members are moved into it.
Json BuildInitialConfig(const orv::contract::ModuleContext& ctx, Json requested);

}  // namespace orv::agent::session
