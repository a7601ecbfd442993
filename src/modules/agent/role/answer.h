#pragma once
// An agent role as the role routes answer it, and the body that makes or changes one.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::role {

struct RoleAnswer {
  int64_t id = 0;
  std::string role_id, name, description, prompt, avatar_url, color, runtime, voice_id;
  std::string enabled_skills_json;
  bool is_system = false, is_preset = false, is_public = false, is_shared = false, is_active = true;
  std::optional<int64_t> created_by;
  bool is_owned = false;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(RoleAnswer, (), (id, role_id, name, description, prompt, avatar_url, color, runtime, voice_id,
                                       enabled_skills_json, is_system, is_preset, is_public, is_shared, is_active,
                                       created_by, is_owned, created_at, updated_at))
const db::RecordFields<RoleAnswer>& Fields(const RoleAnswer*);

// A role's prompt: room for a long, detailed persona (about 64 K characters), far beyond the
// few thousand that real prompts take.
inline constexpr size_t kMaxPromptLength = 64 * 1024;

struct RoleBody {
  std::string role_id, name, description, prompt, avatar_url, color, runtime, voice_id;
  std::optional<Json> enabled_skills;
  std::optional<bool> is_active, is_public, is_shared;
};
BOOST_DESCRIBE_STRUCT(RoleBody, (), (role_id, name, description, prompt, avatar_url, color, runtime, voice_id,
                                     enabled_skills, is_active, is_public, is_shared))
const db::RecordFields<RoleBody>& Fields(const RoleBody*);

}  // namespace orv::agent::role
