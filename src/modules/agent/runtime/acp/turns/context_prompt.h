#pragma once
// What an agent is told besides the user's message. An outside agent keeps its own
// conversation, so each prompt carries a preamble of named blocks (environment, role, channel,
// workspace file rules, skills, role knowledge, memory, knowledge folders, group workspace,
// new outside messages), each resent only when its SHA-256 digest changed since the agent
// last received it. Also the session's working folder and the platform's MCP server entry.
#include <map>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::acp {

struct ContextBlock {
  std::string key;
  std::string content;  // begins with "[<label>]"
};

using Digests = std::map<std::string, std::string>;

// The session's blocks, in the order they are sent; absent ones left out.
std::vector<ContextBlock> RuntimeContextBlocks(const ::orv::contract::ModuleContext& mc, const model::Session& session,
                                               const std::string& profile_id);

struct RuntimePrompt {
  std::string text;
  Digests digests;  // of every current block
};
// The blocks whose digest differs from the previous one, a one-time "空" for a vanished block
// (not for memory or the inbox), then "[用户消息]" and the text, joined by blank lines.
RuntimePrompt BuildRuntimePrompt(const std::string& user_text, const Digests& previous,
                                 const std::vector<ContextBlock>& blocks);

// The messages pushed into the session since the user's previous own message, one line each;
// "" when there are none.
std::string ExternalMessageInbox(db::Executor& db, const std::string& session_id);

struct SessionCWD {
  std::string folder;
  bool bound = false;  // an agent's own project folder ("acp_binding" of origin "local_agent")
};
// The agent's working folder: the bound project folder (which must be an absolute, existing
// folder), else the session's workspace. Creates nothing.
Result<SessionCWD> ResolveSessionCWD(const ::orv::contract::ModuleContext& mc, const model::Session& session);

// Whether the agent's capabilities announce MCP servers over HTTP.
bool SupportsHTTPMCP(const Json& capabilities);

// The platform MCP entry for the agent session ([] or one entry); may store the session's token.
Json PlatformMCPServers(const ::orv::contract::ModuleContext& mc, model::Session& session, const Json& capabilities,
                        const std::string& profile_id);

}  // namespace orv::agent::acp
