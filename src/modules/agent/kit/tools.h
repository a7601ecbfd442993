#pragma once
// The tools every runtime offers: one ToolRegistry per server (a service of the module context)
// to which modules add their tools by name. The built-in runtime lists the schemas a session may
// use for each model turn and runs each call the model asks for; an endpoint that serves the
// same tools to outside agents lists the same definitions (Offered) and dispatches through the
// same ExecuteTool.
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::kit {

// The place of a tool in every tool list (0 first); names outside the fixed order rank after
// all of them.
size_t ToolRank(std::string_view name);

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
// empty, its keys sorted), "ok", "tool"}, indented by two spaces; the content alone when it
// cannot be encoded.
std::string ToolResultEnvelope(const std::string& tool, bool ok, const std::string& content, const Json& metadata);

// "未知工具: " + name.
ToolExecutionResult UnknownToolResult(const std::string& name);

// The value as indented JSON with sorted keys (the envelope's layout and escaping) in a
// successful result of the tool; a value that cannot be encoded gives a failed result with the
// encoder's message.
ToolExecutionResult JsonToolResult(const std::string& tool, const Json& value);

// Argument readers shared by every tool. Arguments are read leniently: a missing or mistyped
// value reads as the empty text, false or the default, never as an error.
//
// The text at key, "" when absent or not a string.
std::string ArgString(const Json& args, std::string_view key);
// True only for the JSON boolean true.
bool ArgBool(const Json& args, std::string_view key);
// A JSON number truncated toward zero (45.9 gives 45), saturated at the 64-bit limits;
// def for a missing key and every other kind of value (the string "60" included).
int64_t ArgInt(const Json& args, std::string_view key, int64_t def);
// A JSON number as a double; 0 for anything else (a missing value included).
double ArgFloat(const Json* value);
// A JSON array of strings as it is (empty strings included; "null" gives []); of any other
// array its non-empty strings in order; [] for anything else.
std::vector<std::string> JsonStringSlice(std::string_view text);

// The kinds of session, read from the session's config (text that is not a JSON object reads as
// {}, which is no special kind). Comparisons are exact and case-sensitive.
//
// "source" is "qq", "wecom", "feishu" or "weixin".
bool IsExternalChannelSession(const model::Session& session);
bool IsWeComSession(const model::Session& session);    // "source" is "wecom"
bool IsFeishuSession(const model::Session& session);   // "source" is "feishu"
// "source" is "qq", "weixin" or "wecom": the channels that send files through the generic tools.
bool IsGenericChannelSession(const model::Session& session);
// A role's private session of a group chat: "parent_group_session_id" is a non-empty string and
// so is the role id, which is "flow_role_id" whenever that holds a string (even an empty one),
// else "group_role_id".
bool IsGroupFlowSession(const model::Session& session);

inline constexpr std::string_view kBypassPermissions = "bypassPermissions";
// The session config's "permission_mode" when it is text (the empty text too), else
// "bypassPermissions": every runtime reads the mode through this one function.
std::string PermissionMode(const model::Session& session);

// A tool's parameters: an object of exactly these properties (in the order given) and the
// required names ([] when none).
Json ObjectParameters(Json properties, std::vector<std::string> required = {});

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

// The question tool: the agent loop asks the user through its approval and answers the model
// itself; called directly it answers {"answers": <the "answers" argument or null>}. Offered to
// every session that is not an external channel's.
ToolDefinition AskUserQuestionTool();

// Runs a call whose name the registry does not hold (a catalogue of tools run by name but never
// listed); nullopt when it does not know the name either.
using ToolFallback = std::function<std::optional<ToolExecutionResult>(
    const ContextPtr& ctx, const std::string& name, const Json& arguments, const model::Session& session)>;

// Safe for concurrent use: tools are added at start-up while runs may already list them.
class ToolRegistry {
 public:
  // Fails (kConflict) when a tool of that name is already there, (kInvalid) without a name or
  // an execute function.
  Result<> Add(ToolDefinition tool);

  // {"type": "function", "function": {"name", "description", "parameters"}} for every tool the
  // session is offered. The built-in tools come in one fixed order whatever order their
  // modules add them in (ToolRank); other tools follow in the order they were added. Never
  // fails.
  Json ToolSchemas(const model::Session& session) const;
  // The definitions of the tools the session is offered, in the order of ToolSchemas: the list
  // of every other way the tools are served.
  std::vector<ToolDefinition> Offered(const model::Session& session) const;
  // Every definition, offered or not, in list order: for a server that decides its own list.
  std::vector<ToolDefinition> All() const;

  // Installs the one fallback for names without a tool (replacing an earlier one).
  void SetFallback(ToolFallback fallback);

  // Runs the named tool, whether or not the session is offered it (a tool that needs a kind of
  // session checks that itself). Arguments that are not an object read as {}. Never fails as a
  // call: a name neither a tool nor the fallback knows ("未知工具: " + name), and an exception
  // escaping the tool, come back as a result with the success flag off.
  ToolExecutionResult ExecuteTool(const ContextPtr& ctx, const std::string& name, const Json& arguments,
                                  const model::Session& session) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<ToolDefinition> tools_;
  ToolFallback fallback_;
};

}  // namespace orv::agent::kit
