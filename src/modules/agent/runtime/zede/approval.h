#pragma once
// Which tool calls of the built-in runtime wait for the user before they run. The session's
// permission mode decides; "AskUserQuestion" always waits, because the user's answers are its
// result.
#include <cstdint>
#include <string>
#include <string_view>

#include "modules/agent/kit/tools.h"
#include "modules/agent/model/session.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

inline constexpr std::string_view kAskUserQuestion = "AskUserQuestion";
using kit::kBypassPermissions;
using kit::PermissionMode;

// An approval asked of the owner because of an outside sender, left unanswered for [sys]
// "channel_approval_timeout_seconds", is refused with this text; the turn goes on.
inline constexpr std::string_view kOwnerDidNotConfirm = "机器人主人未及时确认，工具未执行";
inline constexpr int64_t kDefaultChannelApprovalSeconds = 600;

// The session's permission mode decides; "AskUserQuestion" and "install_quellor" always wait,
// and a turn of an outside sender the owner has not allowed (restricted_sender) also waits
// before "bash", "write_file" and "mcp_call_tool", whatever the mode.
bool ToolRequiresApproval(std::string_view tool, const model::Session& session, bool restricted_sender = false);

// The user's answer to a waiting approval.
struct ApprovalAnswer {
  bool approved = false;
  Json answers = Json::object();
  std::string reason;
};

// An answer object as a client sends it ({"approved", "answers", "reason"}); keys of the
// wrong type count as absent.
ApprovalAnswer ApprovalAnswerFrom(const Json& answer);

}  // namespace orv::agent::zede
