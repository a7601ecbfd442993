#pragma once
// One-line previews of a session's last message, as the session list shows them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The label of a file block: "图片", "视频", "音频" or "文件" by its MIME type, then "：" and the
// trimmed name when it has one.
std::string AttachmentPreview(const Json& block);

// The plain text of the message's text and error blocks joined by spaces; else the label of
// the first file, thinking or tool block; else a word for the role.
std::string MessagePreview(const model::Message& message);

// Session id to the preview of its newest message, for all ids in one grouped query. Sessions
// without messages are absent; a failed query gives an empty map.
std::map<std::string, std::string> SessionLastMessagePreviews(db::Executor& ex, const std::vector<std::string>& ids);

}  // namespace orv::agent::session
