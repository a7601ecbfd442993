// The record of a received message for the desktop shell.
#include "modules/lan/manager.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// Counted in code points, not bytes: 160 Chinese characters take 480 bytes in UTF-8 and still fit.
constexpr size_t kPreviewRunes = 160;

// Knows ASCII blanks only; the bytes of a wide Unicode space are kept as text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (IsSpace(c)) {
      // A gap is noted only once there is output, and written only before the next visible
      // character. So " a \n b " becomes "a b", with nothing at either end.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The first runes code points, "..." after them when more followed.
std::string Shorten(const std::string& text, size_t runes) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the cut below falls at the start of a code
    // point and never inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Reached only when one more code point follows, so a text of exactly the limit comes back
    // without dots.
    if (count == runes) return text.substr(0, i) + "...";
    ++count;
  }
  return text;
}

}  // namespace

IncomingMessage IncomingMessageFromWire(std::string_view conversation_type, std::string_view session_id,
                                        std::string_view message_id, std::string_view role,
                                        std::string_view content_json, const Time& created_at) {
  IncomingMessage out;
  out.message_id = std::string(message_id);
  out.session_id = std::string(session_id);
  out.conversation_type = std::string(conversation_type);
  out.role = std::string(role);
  out.timestamp = created_at.IsZero() ? Time::Now() : created_at;
  auto blocks = json::Parse(content_json);
  // One element that is not an object makes the whole content count as plain text. An empty array
  // passes and gives an empty preview.
  bool objects = blocks && blocks->is_array();
  if (objects)
    for (const auto& b : *blocks) objects = objects && b.is_object();
  if (!objects) {
    // Plain text is only trimmed, neither collapsed nor shortened.
    out.content = str::Trim(content_json);
    return out;
  }
  std::vector<std::string> texts;
  std::string label;
  for (const auto& b : *blocks) {
    if (!b.contains("type") || !b["type"].is_string()) continue;
    const std::string type = b["type"].get<std::string>();
    if (type == "text") {
      std::string text = str::Trim(json::GetString(b, "text"));
      if (!text.empty()) texts.push_back(std::move(text));
    } else if (type == "file") {
      std::string name = str::Trim(json::GetString(b, "name"));
      // The last file sets the label, replacing that of an earlier image; an image sets it only
      // while it is empty.
      label = name.empty() ? "[文件]" : "[文件] " + name;
    } else if (type == "image") {
      if (label.empty()) label = "[图片]";
    } else if (type == "sender_meta") {
      out.sender_name = json::GetString(b, "name");
      out.sender_avatar = json::GetString(b, "avatar_url");
    }
  }
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
  std::string preview = CollapseSpace(joined);
  // The label shows only when no text block had visible text.
  if (preview.empty()) preview = label;
  out.content = Shorten(preview, kPreviewRunes);
  return out;
}

}  // namespace orv::lan
