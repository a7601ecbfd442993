#pragma once
// The tools the built-in runtime offers the model. Modules add their tools to a ToolRegistry;
// a model turn lists the schemas the session may use, and the agent loop runs each call the
// model asks for and hands the result back to the model.
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

// The result of one tool call. content is what the user and the model read.
struct ToolExecutionResult {
  std::string tool_name;
  bool success = false;
  std::string content;
  Json metadata = Json::object();  // may be empty

  // What the model receives: {"content", "metadata" (only when not empty), "ok", "tool"}
  // indented by two spaces, or the content alone when that cannot be encoded.
  std::string ModelContent() const;
};

// The envelope a tool result reaches the model in: {"content", "metadata" (only when not
// empty), "ok", "tool"}, indented by two spaces; the content alone when it cannot be encoded.
std::string ToolResultEnvelope(const std::string& tool, bool ok, const std::string& content, const Json& metadata);

// "未知工具: " + name.
ToolExecutionResult UnknownToolResult(const std::string& name);

struct ToolDefinition {
  std::string name;
  std::string description;
  // A JSON schema object: "type": "object", "properties", "required", "additionalProperties".
  Json parameters = Json::object();
  // Whether sessions of this kind get the tool; null offers it to every session.
  std::function<bool(const model::Session&)> offered;
  // Runs one call with the decoded arguments object. Reports every failure inside the result;
  // honours ctx where it waits on outside work.
  std::function<ToolExecutionResult(const ContextPtr& ctx, const Json& arguments, const model::Session& session)>
      execute;
};

// Safe for concurrent use: tools are added at start-up while runs may already list them.
class ToolRegistry {
 public:
  // Fails (kConflict) when a tool of that name is already there, (kInvalid) without a name or
  // an execute function.
  Result<> Add(ToolDefinition tool);

  // {"type": "function", "function": {"name", "description", "parameters"}} for every tool the
  // session is offered, in the order the tools were added. Never fails.
  Json ToolSchemas(const model::Session& session) const;

  // Runs the named tool. Never fails as a call: an unknown name, and an exception escaping the
  // tool, come back as a result with the success flag off.
  ToolExecutionResult ExecuteTool(const ContextPtr& ctx, const std::string& name, const Json& arguments,
                                  const model::Session& session) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<ToolDefinition> tools_;
};

}  // namespace orv::agent::zede
