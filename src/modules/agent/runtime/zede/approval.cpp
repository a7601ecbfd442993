#include "modules/agent/runtime/zede/approval.h"

namespace orv::agent::zede {

bool ToolRequiresApproval(std::string_view tool, const model::Session& session, bool restricted_sender) {
  // The user answers the question themselves; the coding-agent set-up hands their model key to
  // a program outside, which only they may allow.
  if (tool == kAskUserQuestion || tool == "install_quellor") return true;
  if (restricted_sender && (tool == "bash" || tool == "write_file" || tool == "mcp_call_tool")) return true;
  const std::string mode = PermissionMode(session);
  if (mode == kBypassPermissions) return false;
  if (tool == "bash" || tool == "write_file" || tool == "mcp_call_tool") return true;
  return mode == "plan";
}

ApprovalAnswer ApprovalAnswerFrom(const Json& answer) {
  ApprovalAnswer a;
  if (!answer.is_object()) return a;
  if (auto it = answer.find("approved"); it != answer.end() && it->is_boolean()) a.approved = it->get<bool>();
  if (auto it = answer.find("answers"); it != answer.end() && it->is_object()) a.answers = *it;
  if (auto it = answer.find("reason"); it != answer.end() && it->is_string()) a.reason = it->get<std::string>();
  return a;
}

}  // namespace orv::agent::zede
