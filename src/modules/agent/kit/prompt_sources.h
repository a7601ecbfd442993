#pragma once
// What the modules that own a session's resources give every runtime's system prompt, and the
// folders they let a session's file tools reach.
//
// A prompt contribution is a source: a name, an order key and a function of the session that
// gives its block ("" leaves the block out). Each module adds its sources when it registers; a
// runtime takes them in order for each run, after its own blocks. The order keys are the table
// below, so the prompt's layout reads in one place.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/agent/model/session.h"

namespace orv::agent::kit {

struct PromptSource {
  std::string name;
  int order = 0;
  std::function<std::string(const model::Session& session)> block;
};

// Where each contribution stands, after the runtime's own blocks (its role and session prompts).
namespace prompt_order {
inline constexpr int kRoleKnowledge = 100;  // the role's knowledge folder (knowledge)
inline constexpr int kUserMemory = 200;     // the user's memory file (knowledge)
inline constexpr int kUserFolders = 300;    // folders the user mounted into the knowledge base (knowledge)
inline constexpr int kSkills = 400;         // the skills the session enabled
inline constexpr int kMCPServers = 500;     // the user's MCP servers (the built-in runtime's own line)
inline constexpr int kAddedFolders = 600;   // folders added to the session's workspace (workspace)
}  // namespace prompt_order

// The server's prompt sources (a service of the module context).
class PromptSources {
 public:
  // Adds a source; one of the same name is replaced.
  void Add(PromptSource source);
  // The sources by order key, those of one key in the order they were added.
  std::vector<PromptSource> Ordered() const;

 private:
  mutable std::mutex mu_;
  std::vector<PromptSource> sources_;
};

// The knowledge folders a session's file tools may reach besides its workspace; the knowledge
// module installs them. A member left unset adds no folder.
struct KnowledgeRoots {
  // The absolute knowledge folder of a role.
  std::function<std::string(const std::string& role_id)> role_root;
  // The absolute knowledge folder of a user.
  std::function<std::string(int64_t user_id)> user_root;
  // The user's mounted knowledge folders as (name, path), oldest first.
  std::function<std::vector<std::pair<std::string, std::string>>(int64_t user_id)> user_folders;
};

// The server's knowledge roots (a service of the module context).
class KnowledgeRootSlot {
 public:
  void Set(KnowledgeRoots roots);
  KnowledgeRoots Get() const;

 private:
  mutable std::mutex mu_;
  KnowledgeRoots roots_;
};

}  // namespace orv::agent::kit
