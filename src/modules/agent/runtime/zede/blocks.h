#pragma once
// The content blocks of the built-in runtime's messages (column content_json of
// agent_messages, a JSON array) and the token estimate it uses for prompts and budgets.
//
// An assistant message holds, per model turn, a "thinking" block, then a "text" block, then
// per tool call a "tool_use" and a "tool_result" block. Keys come in ascending order, the form
// in which they are stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.h"

namespace orv::agent::zede {

Json ThinkingBlock(std::string thinking);
Json TextBlock(std::string text);
// input: the decoded arguments object.
Json ToolUseBlock(const std::string& call_id, const std::string& tool_name, Json input);
// is_error is written only for a tool that ran (a denied or answered call has none).
Json ToolResultBlock(const std::string& call_id, const std::string& tool_name, std::string result,
                     std::optional<bool> is_error);

// Rough token count of a text: 0 when blank after trimming; else one per code point above 127
// (and per undecodable byte) plus (ASCII code points + 2) / 3, and at least 1.
int64_t EstimateTokens(std::string_view text);

}  // namespace orv::agent::zede
