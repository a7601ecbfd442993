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
#include "modules/agent/runtime/zede/kit.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

// The system message text of a run of the session.
std::string BuildSystemPrompt(const ::orv::contract::ModuleContext& mc, const model::Session& session);

// The block that says which channel the conversation comes through (config "source").
std::string ChannelPrompt(const Json& config);
// The block that says how workspace files are referred to and sent.
std::string WorkspaceFilePrompt(const Json& config);

// The user's enabled MCP servers as the prompt names them: the first names by name, and how many
// more there are. A user with thousands of servers would otherwise send every name with every
// model request. Empty when there are none or the query fails.
inline constexpr int64_t kPromptMCPServerNames = 50;
struct MCPServerNames {
  std::vector<std::string> names;
  int64_t more = 0;
};
MCPServerNames EnabledMCPServerNames(db::Executor& ex, int64_t user_id, int64_t limit = kPromptMCPServerNames);

}  // namespace orv::agent::zede
