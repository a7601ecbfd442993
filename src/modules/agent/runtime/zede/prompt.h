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

// Names of the user's enabled MCP servers, by name; empty when there are none or the query fails.
std::vector<std::string> EnabledMCPServerNames(db::Executor& ex, int64_t user_id);

}  // namespace orv::agent::zede
