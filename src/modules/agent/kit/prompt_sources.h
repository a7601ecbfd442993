#pragma once
// What the modules that own a session's resources give every runtime's system prompt: the
// knowledge folders, the memory block, the folders added to a workspace and the enabled skills.
// Each module installs its own source when it registers; a source that is not installed leaves
// its block out, and a runtime takes a copy of all of them for each run.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::kit {

struct PromptSources {
  // The absolute knowledge folder of a role.
  std::function<std::string(const std::string& role_id)> role_root;
  // The absolute knowledge folder of a user (the tools may reach it; the prompt does not show it).
  std::function<std::string(int64_t user_id)> user_root;
  // The user's memory block; empty when personal memory is off.
  std::function<Result<std::string>(int64_t user_id)> user_memory_prompt;
  // The user's mounted knowledge folders as (name, path), oldest first.
  std::function<std::vector<std::pair<std::string, std::string>>(int64_t user_id)> user_folders;
  // The folders added to the session's workspace: a JSON array of {"name", "path", "source"}.
  std::function<Json(const std::string& session_id)> added_folders;
  // The sorted names of the skills the session enabled.
  std::function<std::vector<std::string>(const model::Session& session)> enabled_skill_names;
};

// The server's sources (a service of the module context). Modules set their own member at
// start-up; runs take a copy.
class PromptSourceSlot {
 public:
  void Update(const std::function<void(PromptSources&)>& change);
  PromptSources Get() const;

 private:
  mutable std::mutex mu_;
  PromptSources sources_;
};

}  // namespace orv::agent::kit
