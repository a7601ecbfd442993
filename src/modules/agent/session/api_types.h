#pragma once
// What the session routes of a chat read and stream, described for the API document: the
// session body with its permission mode, a message to send, the run's events and the answer
// to a tool approval.
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::session {

// The session's "config" keys a caller sets most; any other key is kept as given.
struct SessionConfigBody {
  std::optional<std::string> model_id;
  std::optional<std::string> permission_mode;
};
BOOST_DESCRIBE_STRUCT(SessionConfigBody, (), (model_id, permission_mode))

struct SessionBody {
  std::string name, type, role_id, runtime, system_prompt;
  std::optional<SessionConfigBody> config;
};
BOOST_DESCRIBE_STRUCT(SessionBody, (), (name, type, role_id, runtime, system_prompt, config))

struct MessageBody {
  std::string message;
  std::string content;
  std::string model;
};
BOOST_DESCRIBE_STRUCT(MessageBody, (), (message, content, model))

// One server-sent event of a run: {"type": ..., and the members of that type}.
struct RunEvent {
  std::string type;
  std::optional<std::string> delta;
  std::optional<std::string> message;
  std::optional<std::string> approval_id;
  std::optional<std::string> tool_name;
  std::optional<Json> input_data;
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(RunEvent, (), (type, delta, message, approval_id, tool_name, input_data, reason))

struct ApprovalBody {
  bool approved = false;
  std::optional<Json> answers;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ApprovalBody, (), (approved, answers, reason))

struct PendingApprovalDetail {
  std::string approval_id, tool_name;
  Json input_data;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(PendingApprovalDetail, (), (approval_id, tool_name, input_data, reason))

struct PendingApprovalAnswer {
  std::optional<PendingApprovalDetail> approval;
  bool pending = false;
};
BOOST_DESCRIBE_STRUCT(PendingApprovalAnswer, (), (approval, pending))

const db::RecordFields<SessionConfigBody>& Fields(const SessionConfigBody*);
const db::RecordFields<SessionBody>& Fields(const SessionBody*);
const db::RecordFields<MessageBody>& Fields(const MessageBody*);
const db::RecordFields<RunEvent>& Fields(const RunEvent*);
const db::RecordFields<ApprovalBody>& Fields(const ApprovalBody*);

}  // namespace orv::agent::session
