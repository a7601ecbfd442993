#include "modules/agent/session/list_preview.h"

#include <optional>
#include <vector>

#include "modules/agent/session/markdown.h"
#include "platform/core/chars.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

std::string ToolLabel(const Json& block) {
  std::string name = json::GetString(block, "tool_name");
  if (auto it = block.find("tool_name"); it == block.end() || !it->is_string()) name = json::GetString(block, "name");
  return name.empty() ? "调用工具" : "调用工具：" + name;
}

// The label a block gives when no label was chosen yet; empty for blocks that give none.
std::string BlockLabel(const std::string& type, const Json& block) {
  if (type == "file") return AttachmentPreview(block);
  if (type == "thinking") return "思考过程";
  if (type == "tool_use" || type == "tool_call") return ToolLabel(block);
  if (type == "tool_result") return "工具执行完成";
  return {};
}

std::string RoleWord(std::string_view role) {
  if (role == "system") return "系统消息";
  if (role == "assistant") return "助手消息";
  return "消息";
}

}  // namespace

std::string AttachmentPreview(const Json& block) {
  const std::string mime = str::ToLower(json::GetString(block, "mime_type"));
  std::string kind = str::StartsWith(mime, "image/")   ? "图片"
                     : str::StartsWith(mime, "video/") ? "视频"
                     : str::StartsWith(mime, "audio/") ? "音频"
                                                       : "文件";
  const std::string name = str::Trim(json::GetString(block, "name"));
  return name.empty() ? kind : kind + "：" + name;
}

std::string MessagePreview(const model::Message& message) { return MessagePreview(message.role, message.content_json); }

std::string MessagePreview(std::string_view role, std::string_view content_json) {
  auto parsed = json::Parse(content_json);
  std::vector<std::string> texts;
  // The bytes of the plain texts kept: once they are four per character of a preview (the
  // most a character takes), the preview is full and later texts are not read.
  size_t text_bytes = 0;
  std::optional<std::string> label;
  if (parsed && parsed->is_array()) {
    for (const auto& block : *parsed) {
      if (!block.is_object()) continue;
      const std::string type = json::GetString(block, "type");
      if (type == "text" || type == "error") {
        auto text = block.find("text");
        if (text == block.end() || !text->is_string() || text_bytes >= kPreviewCharacters * 4) continue;
        // Only the text's head can show, so only the head is made plain.
        std::string plain =
            MarkdownPlainText(str::FirstChars(text->get_ref<const std::string&>(), kPreviewCharacters));
        text_bytes += plain.size();
        if (!plain.empty()) texts.push_back(std::move(plain));
      } else if (!label) {
        if (std::string l = BlockLabel(type, block); !l.empty()) label = std::move(l);
      }
    }
  }
  if (!texts.empty()) return str::Trim(str::FirstChars(str::Join(texts, " "), kPreviewCharacters));
  if (label) return *label;
  return RoleWord(role);
}

}  // namespace orv::agent::session
