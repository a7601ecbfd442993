#include "modules/agent/session/api_types.h"

namespace orv::agent::session {

const db::RecordFields<SessionConfigBody>& Fields(const SessionConfigBody*) {
  static const db::RecordFields<SessionConfigBody> f = {
      {&SessionConfigBody::model_id, {.doc = "a model_id of an enabled provider's models; the default model when absent"}},
      {&SessionConfigBody::permission_mode,
       {.doc = "which tool calls of the built-in runtime wait for the user's answer (tool-approval). Absent, not "
               "text, or \"bypassPermissions\": only AskUserQuestion waits; bash, write_file and mcp_call_tool "
               "run without asking. \"plan\": every tool waits but install_quellor. Any other text, the empty "
               "text included: AskUserQuestion, bash, write_file and mcp_call_tool wait, the rest run. A new "
               "session without one is given \"bypassPermissions\"",
        .values = {"bypassPermissions", "plan", "default"},
        .open_values = true}},
  };
  return f;
}

const db::RecordFields<SessionBody>& Fields(const SessionBody*) {
  static const db::RecordFields<SessionBody> f = {
      {&SessionBody::name, {.doc = "\"新会话\" when absent"}},
      {&SessionBody::type, {.doc = "\"ai\" when absent; \"group\" for a group chat"}},
      {&SessionBody::runtime, {.doc = "the runtime; the role's, else the built-in one (\"zede\"), when empty"}},
      {&SessionBody::role_id, {.doc = "a role the user may use: its name, avatar, colour and skills are copied"}},
      {&SessionBody::system_prompt, {.doc = "the role's prompt when empty"}},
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
                   "auto_compact_summary", "interrupted", "flow_state", "error", "done"}}},
      {&RunEvent::delta, {.omit_absent = true, .doc = "message_delta, thinking_delta: the next piece of text"}},
      {&RunEvent::message, {.omit_absent = true, .doc = "error: what went wrong"}},
      {&RunEvent::approval_id, {.omit_absent = true, .doc = "tool_approval_required: answer it at tool-approval"}},
      {&RunEvent::tool_name, {.omit_absent = true}},
      {&RunEvent::input_data, {.omit_absent = true, .doc = "tool_approval_required: {\"arguments\": the call's arguments}"}},
      {&RunEvent::reason, {.omit_absent = true}},
      {&RunEvent::assistant_meta, {.omit_absent = true, .doc = "assistant_meta: the speaking role (flow sessions)"}},
      {&RunEvent::session_id, {.omit_absent = true}},
      {&RunEvent::role_id, {.omit_absent = true}},
      {&RunEvent::status, {.omit_absent = true, .doc = "flow_state: the flow's state"}},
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

const db::RecordFields<SessionConfigMembers>& Fields(const SessionConfigMembers*) {
  using C = SessionConfigMembers;
  static const db::RecordFields<C> f = {
      {&C::group_participants, {.doc = "a group's members, normalised from the config; [] otherwise"}},
      {&C::group_avatar_url, {.doc = "the config's group_avatar_url when it is non-empty text"}},
      {&C::chat_with, {.omit_absent = true, .doc = "the LAN peer of a LAN session; only when set"}},
      {&C::config, {.doc = "the session's config object; {} when it does not decode"}},
  };
  return f;
}

const db::RecordFields<SessionUpdateBody>& Fields(const SessionUpdateBody*) {
  using B = SessionUpdateBody;
  static const db::RecordFields<B> f = {
      {&B::system_prompt, {.doc = "text replaces it; null empties it"}},
      {&B::role_id, {.doc = "text replaces it; null empties it. The copied role name, avatar and colour stay"}},
      {&B::max_turns, {.doc = "a number, cut to an integer"}},
      {&B::is_pinned, {.doc = "alone (or with is_primary), the change leaves last_activity as it was"}},
      {&B::is_primary, {.doc = "true makes this the user's one primary session"}},
      {&B::config, {.doc = "an object whose top-level keys replace or add the stored keys"}},
  };
  return f;
}

const db::RecordFields<GroupBody>& Fields(const GroupBody*) {
  static const db::RecordFields<GroupBody> f = {
      {&GroupBody::name, {.doc = "\"AI 群聊\" when absent"}},
      {&GroupBody::role_ids, {.doc = "the member roles, in order"}},
      {&GroupBody::avatar_url, {.doc = "kept as the config's group_avatar_url"}},
  };
  return f;
}

const db::RecordFields<MessageAnswer>& Fields(const MessageAnswer*) {
  static const db::RecordFields<MessageAnswer> f = {
      {&MessageAnswer::content, {.doc = "the content blocks ({\"type\": \"text\", \"text\"}, tool calls, files...)"}},
      {&MessageAnswer::role, {.values = {"user", "assistant", "system"}, .open_values = true}},
      {&MessageAnswer::created_at, {.doc = "RFC 3339"}},
  };
  return f;
}

const db::RecordFields<SearchAnswer>& Fields(const SearchAnswer*) {
  static const db::RecordFields<SearchAnswer> f = {
      {&SearchAnswer::limit, {.omit_absent = true, .doc = "absent when q is empty"}},
      {&SearchAnswer::offset, {.omit_absent = true, .doc = "absent when q is empty"}},
  };
  return f;
}

const db::RecordFields<SessionEventAnswer>& Fields(const SessionEventAnswer*) {
  using E = SessionEventAnswer;
  static const db::RecordFields<E> f = {
      {&E::type, {.doc = "what changed", .values = {"messages_changed"}, .open_values = true}},
      {&E::session_id, {.omit_absent = true}},
      {&E::message_id, {.omit_absent = true}},
      {&E::count, {.omit_absent = true}},
      {&E::occurred_at, {.omit_absent = true}},
  };
  return f;
}

const db::RecordFields<RuntimeOptionBody>& Fields(const RuntimeOptionBody*) {
  static const db::RecordFields<RuntimeOptionBody> f = {
      {&RuntimeOptionBody::config_id, {.doc = "the id of one of the runtime's config_options"}},
      {&RuntimeOptionBody::value, {.doc = "the option's new value, as the runtime takes it"}},
  };
  return f;
}

const db::RecordFields<SpokenMessageBody>& Fields(const SpokenMessageBody*) {
  using B = SpokenMessageBody;
  static const db::RecordFields<B> f = {
      {&B::message, {.doc = "what was said; must not be empty", .required = true}},
      {&B::suppress_trigger, {.doc = "true stores the message without waking any role"}},
      {&B::require_wake_word, {.doc = "true wakes only the roles whose name was said"}},
  };
  return f;
}

const db::RecordFields<ImportPreviewAnswer>& Fields(const ImportPreviewAnswer*) {
  using A = ImportPreviewAnswer;
  static const db::RecordFields<A> f = {
      {&A::shared_role_members, {.omit_absent = true, .doc = "how many senders share one role; only when some do"}},
      {&A::notice, {.omit_absent = true}},
  };
  return f;
}

const db::RecordFields<ImportAnswer>& Fields(const ImportAnswer*) {
  using A = ImportAnswer;
  static const db::RecordFields<A> f = {
      {&A::session, {.doc = "the new session, as GET /sessions/{session_id} answers it"}},
      {&A::session_type, {.values = {"ai", "group"}}},
      {&A::shared_role_members, {.omit_absent = true, .doc = "how many senders share one role; only when some do"}},
      {&A::notice, {.omit_absent = true}},
  };
  return f;
}

const db::RecordFields<PushConfigAnswer>& Fields(const PushConfigAnswer*) {
  using A = PushConfigAnswer;
  static const db::RecordFields<A> f = {
      {&A::supported, {.doc = "only private AI sessions take pushed messages"}},
      {&A::push_url, {.doc = "the address to POST messages to, its key included; empty while push is off"}},
      {&A::sse_token, {.doc = "the mask when one is stored, else empty"}},
  };
  return f;
}

const db::RecordFields<TransferAnswer>& Fields(const TransferAnswer*) {
  static const db::RecordFields<TransferAnswer> f = {
      {&TransferAnswer::source, {.doc = "the session the binding left, as GET /sessions/{session_id} answers it"}},
      {&TransferAnswer::target, {.doc = "the session that holds the binding now"}},
  };
  return f;
}

const db::RecordFields<BindingCandidate>& Fields(const BindingCandidate*) {
  static const db::RecordFields<BindingCandidate> f = {
      {&BindingCandidate::role_name, {.omit_absent = true}},
      {&BindingCandidate::role_avatar_url, {.omit_absent = true}},
  };
  return f;
}

const db::RecordFields<BindingInfo>& Fields(const BindingInfo*) {
  using B = BindingInfo;
  static const db::RecordFields<B> f = {
      {&B::platform, {.omit_absent = true, .doc = "only while bound", .values = {"feishu", "weixin"}, .open_values = true}},
      {&B::platform_name, {.omit_absent = true}},
      {&B::channel_id, {.omit_absent = true}},
      {&B::channel_name, {.omit_absent = true}},
      {&B::conversation_name, {.omit_absent = true}},
      {&B::conversation_type, {.omit_absent = true, .values = {"group", "private"}}},
      {&B::has_session_authorization, {.doc = "a Feishu authorisation is kept for this session"}},
      {&B::candidates, {.doc = "the user's other sessions without a binding, that may take this one"}},
  };
  return f;
}

const db::RecordFields<ModelContextAnswer>& Fields(const ModelContextAnswer*) {
  static const db::RecordFields<ModelContextAnswer> f = {
      {&ModelContextAnswer::models,
       {.doc = "model capabilities keyed by \"provider/model\" and by the bare model id"}},
  };
  return f;
}

}  // namespace orv::agent::session
