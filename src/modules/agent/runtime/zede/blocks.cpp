/*
 * Builds the content blocks of stored messages and estimates token counts from the text alone,
 * without a tokenizer. The builders assign keys in ascending order, so a new key belongs at its
 * alphabetical place.
 */
#include "modules/agent/runtime/zede/blocks.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

Json ThinkingBlock(std::string thinking) {
  Json b = Json::object();
  b["thinking"] = std::move(thinking);
  b["type"] = "thinking";
  return b;
}

Json TextBlock(std::string text) {
  Json b = Json::object();
  b["text"] = std::move(text);
  b["type"] = "text";
  return b;
}

Json ToolUseBlock(const std::string& call_id, const std::string& tool_name, Json input) {
  Json b = Json::object();
  b["tool_call_id"] = call_id;
  b["tool_input"] = std::move(input);
  b["tool_name"] = tool_name;
  b["type"] = "tool_use";
  return b;
}

Json ToolResultBlock(const std::string& call_id, const std::string& tool_name, std::string result,
                     std::optional<bool> is_error) {
  Json b = Json::object();
  if (is_error) b["is_error"] = *is_error;
  b["tool_call_id"] = call_id;
  b["tool_name"] = tool_name;
  b["tool_result"] = std::move(result);
  // The call id goes out under two keys, and both must stay equal.
  b["tool_use_id"] = call_id;
  b["type"] = "tool_result";
  return b;
}

int64_t EstimateTokens(std::string_view text) {
  text = str::TrimView(text);
  if (text.empty()) return 0;
  int64_t ascii = 0;
  int64_t other = 0;
  while (!text.empty()) {
    const size_t n = str::RuneLen(text);
    if (n == 1 && static_cast<unsigned char>(text.front()) < 0x80) {
      ++ascii;
    } else {
      ++other;  // a wide code point, or one undecodable byte
    }
    // Moves on by at least one byte, or a length of 0 would loop forever.
    text.remove_prefix(n == 0 ? 1 : n);
  }
  // Rounds the ASCII part up: "hello 世界" has 6 ASCII and 2 wide code points, giving 2 + 8 / 3 = 4.
  return std::max<int64_t>(1, other + (ascii + 2) / 3);
}

}  // namespace orv::agent::zede
