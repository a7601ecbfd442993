/*
 * Reads the agent's loosely typed update JSON and turns it into values a turn can store: tool
 * names, result text, image file names and a closing text block. Member and StringMember carry the
 * rest, answering null or an empty string for a missing or mistyped field, so lookups can be
 * chained without checks. No state is kept between calls. EnsureACPFinalContent alone changes its
 * argument, adding a marker when no readable text follows the last tool block.
 */
#include "modules/agent/runtime/acp/updates.h"

#include <array>

#include "platform/core/strings.h"

namespace orv::agent::acp {

namespace {

// Member returns a reference, so a missing key needs a null that lives as long as the program.
const Json kNull = nullptr;

struct KindEntry {
  std::string_view kind;
  std::string_view name;
};

// Keys are lower case because NormalizeACPTool lowers the kind before comparing.
constexpr std::array<KindEntry, 10> kKinds = {{{"read", "Read"},
                                                {"edit", "Edit"},
                                                {"delete", "Delete"},
                                                {"move", "Move"},
                                                {"search", "Search"},
                                                {"execute", "Bash"},
                                                {"think", "Think"},
                                                {"fetch", "WebFetch"},
                                                {"switch_mode", "SwitchMode"},
                                                {"other", "Other"}}};

bool IsBlankText(const Json& block) {
  return StringMember(block, "type") == "text" && str::Trim(StringMember(block, "text")).empty();
}

}  // namespace

const Json& Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string StringMember(const Json& object, std::string_view key) {
  const Json& v = Member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Maps the agent's kind to a display name and a known kind, ignoring case and outer spaces: "
// Execute " gives "Bash" and "execute". An unlisted kind becomes "Other". The title takes no part.
ToolName NormalizeACPTool(std::string_view kind, std::string_view, const Json& raw_input) {
  const std::string path = str::ToLower(str::Trim(StringMember(raw_input, "path")));
  // These paths override the reported kind: with a "content" field the call is "Other", without
  // one it is a "Read".
  if (path.starts_with("xd://mcp__")) {
    if (raw_input.contains("content")) return {"Other", "other"};
    return {"Read", "read"};
  }
  std::string k = str::ToLower(str::Trim(kind));
  // With no kind given, a non-blank "command" in the input marks the call as "execute".
  if (k.empty()) k = str::Trim(StringMember(raw_input, "command")).empty() ? "other" : "execute";
  for (const auto& entry : kKinds)
    if (entry.kind == k) return {std::string(entry.name), std::string(entry.kind)};
  return {"Other", "other"};
}

std::string ReadableValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::Dump(value);
}

// Joins the non-empty text items with newlines. "rawOutput" is used when there are none: a string
// as it is, anything else as JSON.
std::string ToolResultText(const Json& update) {
  std::vector<std::string> texts;
  const Json& content = Member(update, "content");
  if (content.is_array()) {
    for (const auto& item : content) {
      const Json& inner = Member(item, "content");
      if (!inner.is_object() || inner.empty()) continue;
      if (StringMember(inner, "type") != "text") continue;
      std::string text = StringMember(inner, "text");
      if (!text.empty()) texts.push_back(std::move(text));
    }
  }
  if (!texts.empty()) return str::Join(texts, "\n");
  if (update.is_object() && update.contains("rawOutput")) return ReadableValue(update.at("rawOutput"));
  return "";
}

std::string ImageExtension(std::string_view mime_type, std::string_view uri) {
  const std::string mime = str::ToLower(str::Trim(mime_type));
  if (mime == "image/gif") return ".gif";
  if (mime == "image/jpg" || mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/svg+xml") return ".svg";
  // The extension counts only if no slash follows the last dot, so "a.v2/pic" has none and gets
  // ".png", while "pic.JPEG" gives ".jpeg".
  const size_t dot = uri.rfind('.');
  if (dot != std::string_view::npos && uri.find_first_of("/\\", dot) == std::string_view::npos) {
    const std::string ext = str::ToLower(uri.substr(dot));
    for (std::string_view known : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg"})
      if (ext == known) return ext;
  }
  return ".png";
}

// Replaces path separators and reserved characters, so "call/1:2" becomes "call_1_2". A blank id
// gives an empty string, and the caller then picks a name.
std::string SafeFileName(std::string_view id) {
  std::string out;
  for (char c : id) out += std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos ? c : '_';
  return str::Trim(out).empty() ? std::string() : out;
}

// Matches a failed call titled like "mcp__files__startup".
bool IsMCPStartupFailure(const Json& update) {
  if (StringMember(update, "status") != "failed") return false;
  const Json& title = Member(update, "title");
  if (!title.is_string()) return false;
  const std::string t = title.get<std::string>();
  return t.starts_with("mcp__") && t.ends_with("__startup");
}

void EnsureACPFinalContent(Json& blocks) {
  if (!blocks.is_array()) blocks = Json::array();
  // Positions start at -1, so text alone at index 0 already counts as coming after the last tool.
  long last_tool = -1, last_text = -1;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string type = StringMember(blocks[i], "type");
    if (type == "tool_use" || type == "tool_result") last_tool = static_cast<long>(i);
    if (type == "file" || (type == "text" && !IsBlankText(blocks[i]))) last_text = static_cast<long>(i);
  }
  if (last_text >= 0 && last_text > last_tool) return;
  // A text block in last place is blank here, since a non-blank one would have returned above; it
  // takes the marker instead of leaving an empty block before a new one.
  if (!blocks.empty() && StringMember(blocks.back(), "type") == "text") {
    blocks.back()["text"] = StringMember(blocks.back(), "text") + std::string(kFinalMarker);
    return;
  }
  blocks.push_back(Json{{"type", "text"}, {"text", std::string(kFinalMarker)}});
}

}  // namespace orv::agent::acp
