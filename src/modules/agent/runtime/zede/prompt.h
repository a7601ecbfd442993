#pragma once
// The system prompt of a run of the built-in runtime: fixed instructions, the channel the
// session talks through, the session's role and own prompt, and the user's and session's
// resources. Built anew for every run; the compaction's estimate builds the same text.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

// What the modules that own a session's resources tell the prompt. Each source is installed
// by its module; a source that is not installed leaves its block out.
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

// The process-wide sources (a service of the module context). Modules set their own member
// at start-up; runs take a copy.
class PromptSourceSlot {
 public:
  void Update(const std::function<void(PromptSources&)>& change);
  PromptSources Get() const;

 private:
  mutable std::mutex mu_;
  PromptSources sources_;
};

// The system message text of a run of the session.
std::string BuildSystemPrompt(const ::orv::contract::ModuleContext& mc, const model::Session& session);

// The block that says which channel the conversation comes through (config "source").
std::string ChannelPrompt(const Json& config);
// The block that says how workspace files are referred to and sent.
std::string WorkspaceFilePrompt(const Json& config);

// Names of the user's enabled MCP servers, by name; empty when there are none or the query fails.
std::vector<std::string> EnabledMCPServerNames(db::Executor& ex, int64_t user_id);

}  // namespace orv::agent::zede
