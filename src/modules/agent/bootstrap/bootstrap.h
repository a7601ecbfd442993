#pragma once
// The agent data every database holds: repairs of old rows, the default assistant role and
// one role per external-agent runtime.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::bootstrap {

inline constexpr std::string_view kDefaultAssistantRoleId = "default-assistant";
inline constexpr std::string_view kDefaultAssistantName = "小澜";

// Clears blank wechat_transaction_id values, raises max_turns 300 to 2000, and creates or
// repairs the default assistant role.
Result<> InitData(db::Database& db);

struct RuntimeRolePreset {
  std::string Runtime;  // runtime name of an external agent, e.g. "acp:codex"
  std::string Name;
  std::string Description;
  std::string AvatarURL;
};

// "runtime-" + the runtime name with every ":" and "_" turned into "-".
std::string RuntimeRoleId(std::string_view runtime);

// One preset per external-agent profile, in profile order.
std::vector<RuntimeRolePreset> ProfilePresets();

// Creates the missing runtime roles and re-asserts runtime and flags on existing ones; the
// user's name, prompt and avatar stay. Presets with a blank runtime or name are skipped.
Result<> InitRuntimeRoles(db::Database& db, const std::vector<RuntimeRolePreset>& presets);

}  // namespace orv::agent::bootstrap
