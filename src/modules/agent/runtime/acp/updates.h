#pragma once
// How an agent's updates read as this system's content: the tool name and kind of a tool call,
// the text of a tool result, the file extension of an image result and the final marker of a
// completed reply. Pure functions over JSON values, shared by the runtime's turns and the
// import of an agent's own sessions.
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.h"

namespace orv::agent::acp {

inline constexpr std::string_view kFinalMarker = "已结束本轮回复";

struct ToolName {
  std::string name;  // "Read", "Edit", "Bash", ...
  std::string kind;  // "read", "edit", "execute", ...
};

// The tool of an agent's tool call from its kind and raw input. A read of one of the agent's
// own MCP resources ("xd://mcp__..." paths) is "Read" unless it carries content; an empty kind
// is "execute" for an input with a command, else "other". The title takes no part.
ToolName NormalizeACPTool(std::string_view kind, std::string_view title, const Json& raw_input);

// A string unchanged; anything else as compact JSON.
std::string ReadableValue(const Json& value);

// The result text of a tool call update: the texts of its "content" items joined by line
// feeds, else its "rawOutput" in readable form, else "".
std::string ToolResultText(const Json& update);

// The extension of an image result: from its MIME type, else from its uri when that names an
// image, else ".png".
std::string ImageExtension(std::string_view mime_type, std::string_view uri);

// A tool call id as a file name: the characters that no file name takes become "_"; "" when
// nothing is left.
std::string SafeFileName(std::string_view id);

// Whether a tool call update reports that one of the agent's MCP servers failed to start.
bool IsMCPStartupFailure(const Json& update);

// Makes a completed reply end with text: the marker is added when no non-blank text (or file)
// follows the last tool block, appended to a trailing blank text block when there is one.
void EnsureACPFinalContent(Json& blocks);

// The member of an object, or null when the value is no object or lacks it.
const Json& Member(const Json& object, std::string_view key);
// The member when it is a string, else "".
std::string StringMember(const Json& object, std::string_view key);

}  // namespace orv::agent::acp
