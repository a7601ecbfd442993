#pragma once
// An answer to a tool approval or a question is tied to the one it answers: every waiting
// approval has an id (in its "tool_approval_required" event and the pending-approval answer),
// and an answer may name it ("approval_id"). An answer that names another approval, or that
// arrives with nothing waiting or after the approval was answered, runs nothing: 409.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::kit {

inline constexpr std::string_view kNothingToApprove = "当前没有等待确认的工具调用";
inline constexpr std::string_view kOtherApproval = "该确认已失效：等待确认的是另一个工具调用";

// The id an answer names: its "approval_id" when that is a text; empty when it names none.
inline std::string NamedApproval(const Json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("approval_id");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether an answer naming `named` may answer the approval `waiting` (an answer naming none
// answers the one waiting).
inline bool AnswersApproval(const std::string& named, const std::string& waiting) {
  return named.empty() || named == waiting;
}

inline Error ApprovalConflict(std::string_view message) {
  return Error{409, std::string(message), ErrorCode::kConflict};
}

}  // namespace orv::agent::kit
