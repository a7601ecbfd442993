/*
 * Holds the registered tools, lists their schemas for a session and runs one by name. One
 * reader-writer lock guards the list: Add takes it exclusively, the two readers share it.
 * ExecuteTool turns an unknown name or a thrown exception into an ordinary failed result, and
 * ModelContent later wraps such a result in the JSON envelope.
 */
#include "modules/agent/runtime/zede/tools.h"

#include <exception>
#include <mutex>

namespace orv::agent::zede {

std::string ToolResultEnvelope(const std::string& tool, bool ok, const std::string& content, const Json& metadata) {
  Json envelope = Json::object();
  envelope["content"] = content;
  // Null and {} are both left out; a value that is neither null nor an object, such as an empty
  // array, is still written.
  if (metadata.is_object() ? !metadata.empty() : !metadata.is_null()) envelope["metadata"] = metadata;
  envelope["ok"] = ok;
  envelope["tool"] = tool;
  auto encoded = json::Encode(envelope, {.indent = true});
  return encoded ? std::move(*encoded) : content;
}

std::string ToolExecutionResult::ModelContent() const {
  return ToolResultEnvelope(tool_name, success, content, metadata);
}

ToolExecutionResult UnknownToolResult(const std::string& name) {
  return {.tool_name = name, .success = false, .content = "未知工具: " + name};
}

Result<> ToolRegistry::Add(ToolDefinition tool) {
  if (tool.name.empty()) return Fail("tool registry: a tool needs a name", ErrorCode::kInvalid);
  if (!tool.execute) return Fail("tool registry: " + tool.name + " has nothing to execute", ErrorCode::kInvalid);
  // The name check and the append share one exclusive lock, so two threads adding the same name
  // cannot both pass the check.
  std::unique_lock lock(mu_);
  for (const auto& t : tools_)
    if (t.name == tool.name) return Fail("tool registry: " + tool.name + " is already registered", ErrorCode::kConflict);
  tools_.push_back(std::move(tool));
  return Ok();
}

Json ToolRegistry::ToolSchemas(const model::Session& session) const {
  std::shared_lock lock(mu_);
  Json list = Json::array();
  for (const auto& t : tools_) {
    if (t.offered && !t.offered(session)) continue;
    Json function = Json::object();
    function["name"] = t.name;
    function["description"] = t.description;
    function["parameters"] = t.parameters;
    Json schema = Json::object();
    schema["type"] = "function";
    schema["function"] = std::move(function);
    list.push_back(std::move(schema));
  }
  return list;
}

ToolExecutionResult ToolRegistry::ExecuteTool(const ContextPtr& ctx, const std::string& name, const Json& arguments,
                                              const model::Session& session) const {
  // The function is copied out so the tool runs without the lock; a slow command then does not
  // hold up Add, and a growing vector cannot move the function while it runs.
  std::function<ToolExecutionResult(const ContextPtr&, const Json&, const model::Session&)> execute;
  {
    std::shared_lock lock(mu_);
    for (const auto& t : tools_)
      if (t.name == name) execute = t.execute;
  }
  if (!execute) return UnknownToolResult(name);
  try {
    auto result = execute(ctx, arguments, session);
    // A tool may leave its name blank; the envelope sent to the model needs one.
    if (result.tool_name.empty()) result.tool_name = name;
    return result;
  } catch (const std::exception& e) {
    return {.tool_name = name, .success = false, .content = std::string("工具执行失败: ") + e.what()};
  }
}

}  // namespace orv::agent::zede
