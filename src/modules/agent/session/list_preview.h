#pragma once
// One-line previews of a session's last message, as the session list shows them.
#include <cstddef>
#include <string>
#include <string_view>

#include "modules/agent/model/session.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The label of a file block: "图片", "视频", "音频" or "文件" by its MIME type, then "：" and the
// trimmed name when it has one.
std::string AttachmentPreview(const Json& block);

// A preview is one short line of at most this many characters.
inline constexpr size_t kPreviewCharacters = 200;

// The plain text of the message's text and error blocks joined by spaces, its first
// kPreviewCharacters (each text is cut to them before its Markdown is made plain); else the
// label of the first file, thinking or tool block; else a word for the role.
std::string MessagePreview(const model::Message& message);
// The same from the message's role and stored content text.
std::string MessagePreview(std::string_view role, std::string_view content_json);

}  // namespace orv::agent::session
