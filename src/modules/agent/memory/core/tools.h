#pragma once
// The memory tools the agents call: memory_record, memory_query and memory_update. The
// definitions are what the model reads; ToolCall runs one call for the session's owner. The
// built-in runtime and any other tool host present the definitions in their own schema form.
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/memory/core/memory.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::memory {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json properties = Json::object();  // argument name -> JSON schema fragment
  std::vector<std::string> required;
};

// The three definitions, in the order record, query, update.
std::vector<ToolDefinition> ToolDefinitions();

// Runs the named tool with the decoded arguments for the session's owner, session and role.
// The result is indented JSON; a failure's message is the text the model reads.
Result<std::string> ToolCall(const Service& service, std::string_view name, const Json& arguments,
                             const model::Session& session);

// What memory_query hands the model, however large the stored entries: at most this many
// characters of each content (a cut one ends with kCutMarker and carries "content_length", the
// characters it holds), and items past about kQueryResultBytes of the answer are left out with
// a "note" naming how many and the offset that goes on.
inline constexpr int64_t kQueryContentChars = 2000;
inline constexpr size_t kQueryResultBytes = 64 * 1024;
inline constexpr std::string_view kCutMarker = "\n...[输出已截断]";

// The JSON texts of the tools: one entry view, and a listing whose items keep only the file
// name and URL of each attachment (offset: the listing's first item's place).
std::string RenderEntry(const Json& view);
std::string RenderList(const Json& items, int64_t total, int64_t offset = 0);

// Tags as a model may pass them: a list (its texts), or one text split at commas and blanks.
std::vector<std::string> ParseTagsArgument(const Json& value);

}  // namespace orv::agent::memory
