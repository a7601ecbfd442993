#include "modules/agent/session/api_types.h"

namespace orv::agent::session {

const db::RecordFields<SessionConfigBody>& Fields(const SessionConfigBody*) {
  static const db::RecordFields<SessionConfigBody> f = {
      {&SessionConfigBody::model_id, {.doc = "a model_id of an enabled provider's models; the default model when absent"}},
      {&SessionConfigBody::permission_mode,
       {.doc = "which tool calls of the built-in runtime wait for the user's answer. Absent (or not text) or "
               "\"bypassPermissions\": none but AskUserQuestion (commands and file writes run without asking); "
               "\"plan\": every tool; any other text, the empty text included: bash, write_file and "
               "mcp_call_tool",
        .values = {"bypassPermissions", "plan", "default"}}},
  };
  return f;
}

const db::RecordFields<SessionBody>& Fields(const SessionBody*) {
  static const db::RecordFields<SessionBody> f = {
      {&SessionBody::name, {.doc = "\"新会话\" when absent"}},
      {&SessionBody::type, {.doc = "\"ai\" when absent; \"group\" for a group chat"}},
      {&SessionBody::runtime, {.doc = "the runtime; the built-in one (\"zede\") when empty"}},
  };
  return f;
}

const db::RecordFields<MessageBody>& Fields(const MessageBody*) {
  static const db::RecordFields<MessageBody> f = {
      {&MessageBody::message, {.doc = "the text to send (\"content\" is read when \"message\" is absent)"}},
      {&MessageBody::model, {.doc = "a model for this message only"}},
  };
  return f;
}

const db::RecordFields<RunEvent>& Fields(const RunEvent*) {
  static const db::RecordFields<RunEvent> f = {
      {&RunEvent::type,
       {.doc = "what happened; the other members depend on it",
        .values = {"user_message_saved", "message_delta", "thinking_start", "thinking_delta", "tool_call_started",
                   "tool_call_delta", "tool_approval_required", "tool_call_finished", "tool_use_done",
                   "assistant_meta", "message_completed", "system_status", "auto_compact_start",
                   "auto_compact_summary", "interrupted", "error", "done"}}},
      {&RunEvent::delta, {.omit_absent = true, .doc = "message_delta, thinking_delta: the next piece of text"}},
      {&RunEvent::message, {.omit_absent = true, .doc = "error: what went wrong"}},
      {&RunEvent::approval_id, {.omit_absent = true, .doc = "tool_approval_required: answer it at tool-approval"}},
      {&RunEvent::tool_name, {.omit_absent = true}},
      {&RunEvent::input_data, {.omit_absent = true, .doc = "tool_approval_required: {\"arguments\": the call's arguments}"}},
      {&RunEvent::reason, {.omit_absent = true}},
  };
  return f;
}

const db::RecordFields<ApprovalBody>& Fields(const ApprovalBody*) {
  static const db::RecordFields<ApprovalBody> f = {
      {&ApprovalBody::approved, {.doc = "true runs the tool; false (or not a boolean) denies it", .required = true}},
      {&ApprovalBody::answers, {.doc = "AskUserQuestion: the answers, an object; they become the tool's result"}},
      {&ApprovalBody::reason, {.doc = "a denial's reason, which becomes the tool's result"}},
  };
  return f;
}

}  // namespace orv::agent::session
