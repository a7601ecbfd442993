#pragma once
// A LIKE pattern made from a user's search text, held to what every connection takes.
#include <fmt/format.h>

#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

// The pattern when it is within db::kLikePatternBytes; else a refusal (kInvalid) naming the
// longest search text, the pattern less its two "%".
inline Result<> CheckLikePattern(std::string_view pattern) {
  if (pattern.size() <= static_cast<size_t>(db::kLikePatternBytes)) return Ok();
  return Fail(fmt::format("搜索内容过长，最多 {} 字节", db::kLikePatternBytes - 2), ErrorCode::kInvalid);
}

}  // namespace orv::database
