#pragma once
// The endpoint's Feishu tools: the same sixteen tools as the built-in runtime offers a Feishu
// session (messages, catalogue browsing and OpenAPI calls, document helpers, the authorisation
// card), run by an implementation of the endpoint's own. It takes a session for a Feishu one
// whatever the letter case of its "source", wants a complete chat binding for every tool but
// browsing, reads text arguments trimmed, confines file paths to the session's workspace,
// sends through the toolkit's cached tenant token, and answers plain indented JSON.
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::platformmcp {

// "source" is "feishu" in any letter case.
bool IsPlatformFeishuSession(const model::Session& session);
// The MCP records ({"name", "description", "inputSchema"}) of the sixteen tools, in order.
Json FeishuToolSchemas();
// The sixteen names and every API tool of the catalogue.
bool IsFeishuRuntimeToolName(std::string_view name);
// Runs one of them for the session: the text, or the error whose text the caller reports.
Result<std::string> CallFeishuTool(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run,
                                   const std::string& name, const Json& arguments, const model::Session& session);

}  // namespace orv::agent::platformmcp
