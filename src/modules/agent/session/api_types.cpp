/*
 * Describes, member by member, the JSON that the session API takes and gives: request bodies,
 * answers, stored content blocks and run events. Every Fields overload returns a table that ties
 * member pointers to doc text and, where they apply, length limits, known values, nested shapes
 * and flags such as omit_absent or read_only. The overloads share no mutable state and can be
 * called in any order. Tables refer to one another by type: a run event's shape leads to
 * MessageAnswer, whose content leads to ContentBlock. Designated initialisers must follow the
 * declaration order of db::Field, so a flag added out of order does not compile.
 */
#include "modules/agent/session/api_types.h"

#include "common/record/schema.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"

namespace orv::agent::session {

// The pointer parameter has no name and is never read; its type alone picks the overload, so a
// null pointer of the right type is enough. Three small helpers build the entries, which keeps the
// wording and flags of each group of members uniform.
const db::RecordFields<SessionConfig>& Fields(const SessionConfig*) {
  using C = SessionConfig;
  // For members without the read_only mark. omit_absent goes with every entry of this table,
  // because a config holds just the keys that were set, and a missing key can mean something other
  // than an empty one.
  auto kept = [](std::string doc) { return db::Field{.omit_absent = true, .doc = std::move(doc)}; };
  // For the members that tie a session to a chat on an IM platform. The fixed prefix tells a
  // reader of the schema where the value comes from: binding("the channel's id") gives "IM channel
  // binding (set by the server): the channel's id", marked read_only.
  auto binding = [](std::string doc) {
    return db::Field{.omit_absent = true, .doc = "IM channel binding (set by the server): " + std::move(doc),
                     .read_only = true};
  };
  // The same flags as binding, but the note goes at the end: server_set("that conversation") gives
  // "that conversation (set by the server)". Doc texts passed here should therefore read well with
  // a bracket after them and not carry the note themselves.
  auto server_set = [](std::string doc) {
    return db::Field{.omit_absent = true, .doc = std::move(doc) + " (set by the server)", .read_only = true};
  };
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ lets one thread initialise it while others wait. lan_kind is written out by hand
  // because server_set takes no values, so it has to repeat both the note and read_only. In
  // permission_mode, absent and "" differ: absent makes only AskUserQuestion wait, while "" makes
  // bash, write_file and mcp_call_tool wait too, so sending empty text does not restore the absent
  // case.
  static const db::RecordFields<C> f = {
      {&C::model_id, kept("a model_id of an enabled provider's models; the default model when absent")},
      {&C::permission_mode,
       {.omit_absent = true,
        .doc = "which tool calls of the built-in runtime wait for the user's answer (tool-approval). Absent, not "
               "text, or \"bypassPermissions\": only AskUserQuestion waits; bash, write_file and mcp_call_tool "
               "run without asking. \"plan\": every tool waits but install_quellor. Any other text, the empty "
               "text included: AskUserQuestion, bash, write_file and mcp_call_tool wait, the rest run. A new "
               "session without one is given \"bypassPermissions\"",
        .values = {"bypassPermissions", "plan", "default"},
        .open_values = true}},
      {&C::model_source,
       {.omit_absent = true, .doc = "where the model comes from: a local provider or the remote gateway",
        .values = {"local", "remote"}, .open_values = true}},
      {&C::model_config_id, kept("the local provider's id (model_source \"local\")")},
      {&C::model_name, kept("the model's name at that source")},
      {&C::thinking_enabled, kept("whether the model thinks before it answers")},
      {&C::thinking_effort, kept("how hard it thinks")},
      {&C::reasoning_effort, kept("the reasoning effort sent to models that take one")},
      {&C::thinking_budget_tokens, kept("the thinking's token budget")},
      {&C::enabled_skills, kept("the skills offered to the agent, by name")},
      {&C::auto_compact_threshold_tokens, kept("the context size from which older messages are summarised")},
      {&C::compact_preserve_messages, kept("the newest messages a compaction keeps whole")},
      {&C::auto_compact_use_llm_summary, kept("false summarises without asking the model")},
      {&C::group_participants, server_set("a group chat's members (roles, and people of a LAN group)")},
      {&C::group_avatar_url, kept("a group chat's picture")},
      {&C::group_workspace_prompt, kept("a flow session's note on the group's shared workspace")},
      {&C::group_unread_context_max_messages, kept("the unread group messages a member reads before it answers")},
      {&C::group_max_handoffs, kept("how often members may hand a group turn on")},
      {&C::parent_group_session_id, server_set("a flow session's group")},
      {&C::flow_role_id, server_set("a flow session's role")},
      {&C::group_role_id, server_set("the group member a session speaks for")},
      {&C::source, binding("the platform: qq, wecom, weixin, feishu, ...")},
      {&C::channel_id, binding("the channel's id")},
      {&C::peer_type, binding("a private chat or a group")},
      {&C::peer_id, binding("the chat's id on the platform")},
      {&C::receive_id, binding("where answers are sent")},
      {&C::receive_id_type, binding("the kind of receive_id (Feishu)")},
      {&C::sender_id, binding("who wrote first")},
      {&C::sender_name, binding("their name")},
      {&C::conversation_name, binding("the chat's name")},
      {&C::chat_id, binding("the chat's id (Feishu)")},
      {&C::chat_type, binding("p2p or group (Feishu)")},
      {&C::chat_name, binding("the chat's name (Feishu)")},
      {&C::acp_binding,
       server_set("an external agent's own session this one continues: {session_id, cwd, origin, ...}")},
      {&C::lan_enabled, server_set("the session mirrors a LAN conversation")},
      {&C::lan_conversation_id, server_set("that conversation")},
      {&C::lan_kind, {.omit_absent = true,
        .doc = "private or group (set by the server)",
        .values = {"private", "group"},
        .read_only = true}},
      {&C::chat_with, kept("the other person of a private LAN conversation: {node_id, user_name, user_avatar}")},
  };
  return f;
}

// One flat record stands for every kind of block, and type says which of the other members count.
// Because the members are shared, name is a file's name in a file block but the speaker in a
// sender_meta block, so read type first.
const db::RecordFields<ContentBlock>& Fields(const ContentBlock*) {
  using B = ContentBlock;
  // The doc of each member starts with the kinds that carry it, as in "tool_use, tool_result: the
  // call". omit_absent keeps the members of other kinds out of a block: a text block shows type
  // and text, not a row of empty tool members.
  auto of = [](std::string kinds) { return db::Field{.omit_absent = true, .doc = std::move(kinds)}; };
  // type is the one entry without omit_absent, since a block cannot be read without it. Its values
  // are open, so a reader has to tolerate a kind it does not know. A new kind needs its name in
  // values, its members in the type doc, and an entry for each new member.
  static const db::RecordFields<B> f = {
      {&B::type,
       {.doc = "the kind: text {text}, thinking {thinking}, tool_use {tool_call_id, tool_name, tool_input}, "
               "tool_result {tool_call_id, tool_result, is_error}, image {url}, file {path, name, size, mime_type}, "
               "sender_meta (who spoke: {name, role_id, platform, sender_id, sender_name, ...}); other kinds may "
               "follow",
        .values = {"text", "thinking", "tool_use", "tool_result", "image", "file", "sender_meta"},
        .open_values = true}},
      {&B::text, of("text: the text")},
      {&B::thinking, of("thinking: the model's thoughts")},
      {&B::tool_call_id, of("tool_use, tool_result: the call")},
      {&B::tool_use_id, of("tool_result: the call (as tool_call_id)")},
      {&B::tool_name, of("tool_use, tool_result: the tool")},
      {&B::tool_kind, of("tool_use of an external agent: the tool's kind (read, edit, execute, ...)")},
      {&B::tool_title, of("tool_use of an external agent: what the call does, in words")},
      {&B::tool_input, of("tool_use: the call's arguments")},
      {&B::tool_result, of("tool_result: what the tool gave back")},
      {&B::is_error, of("tool_result: the tool failed")},
      {&B::url, of("image: where the picture is")},
      {&B::name, of("file: the file's name; sender_meta: who spoke")},
      {&B::path, of("file: where the file is")},
      {&B::mime_type, of("file: its media type")},
      {&B::size, of("file: its size in bytes")},
      {&B::role_id, of("sender_meta: the role that spoke")},
      {&B::node_id, of("sender_meta: the LAN desktop of who spoke")},
      {&B::participant_type, of("sender_meta: human or ai")},
      {&B::platform, of("sender_meta: the platform a message came from")},
      {&B::sender_id, of("sender_meta: the sender's id there")},
      {&B::sender_name, of("sender_meta: the sender's name there")},
  };
  return f;
}

// The body that creates a session. Nothing is marked required, because each gap has a fallback in
// the docs: an empty runtime takes the role's, then "zede", and an empty system_prompt takes the
// role's prompt.
const db::RecordFields<SessionBody>& Fields(const SessionBody*) {
  // The text limits come from the stored Session members through TextLimitOf, so a changed limit
  // there reaches this body without an edit here; system_prompt uses a constant instead. For
  // max_turns, 12.9 becomes 12, while 0.5 is cut to 0, falls below 1 and becomes 2000.
  static const db::RecordFields<SessionBody> f = {
      {&SessionBody::name, {.doc = "\"新会话\" when absent", .max_length = db::TextLimitOf(&model::Session::name)}},
      {&SessionBody::type,
       {.doc = "\"ai\" when absent; \"group\" for a group chat", .max_length = db::TextLimitOf(&model::Session::session_type)}},
      {&SessionBody::runtime,
       {.doc = "the runtime; the role's, else the built-in one (\"zede\"), when empty",
        .max_length = db::TextLimitOf(&model::Session::runtime)}},
      {&SessionBody::role_id,
       {.doc = "a role the user may use: its name, avatar, colour and skills are copied",
        .max_length = db::TextLimitOf(&model::Session::role_id)}},
      {&SessionBody::system_prompt, {.doc = "the role's prompt when empty", .max_length = kMaxSystemPromptLength}},
      {&SessionBody::max_turns, {.doc = "a number, cut to an integer; below 1, or absent, the default 2000"}},
      {&SessionBody::config,
       {.doc = "the session's config (model, permission mode, ...)", .shape = record::OpenObjectShape<SessionConfig>}},
  };
  return f;
}

// message is not marked required because content may stand in for it; content is read only when
// message is absent, so with both present message wins.
const db::RecordFields<MessageBody>& Fields(const MessageBody*) {
  // Both spellings of the text carry the same kMaxMessageLength. Change them together, or a text
  // too long for message would fit under content. The model limit is that of the stored message's
  // model_name.
  static const db::RecordFields<MessageBody> f = {
      {&MessageBody::message,
       {.doc = "the text to send (\"content\" is read when \"message\" is absent)", .max_length = kMaxMessageLength}},
      {&MessageBody::content, {.max_length = kMaxMessageLength}},
      {&MessageBody::model, {.doc = "a model for this message only", .max_length = db::TextLimitOf(&model::Message::model_name)}},
  };
  return f;
}

namespace {

// An error's text, or the stored message of a run's user message, reply or interruption.
Json RunEventMessage(record::Components& out) {
  // Gives {"anyOf": [string, MessageAnswer reference, null]}. An error event matches the string,
  // user_message_saved the stored message, and an interruption that had nothing to store the null.
  // SchemaRef is handed out, the components being collected, rather than the schema being written
  // inline here.
  return {{"anyOf", Json::array({{{"type", "string"}}, record::SchemaRef<MessageAnswer>(out, record::Purpose::kAnswer),
                                 {{"type", "null"}}})}};
}

// The reply's content blocks, or a tool's result as text.
Json RunEventContent(record::Components& out) {
  // There is no null branch here, unlike in RunEventMessage: the content member is either a list
  // of blocks (message_completed) or plain text (tool_call_finished), and is otherwise left out by
  // omit_absent.
  return {{"anyOf", Json::array({record::ListShape<ContentBlock>(out), {{"type", "string"}}})}};
}

}  // namespace

// One flat record covers the events of the built-in runtime, of external agents, of group flows
// and of compaction. The same fact can travel under different names: a call's arguments are
// tool_input in tool_use_done, input in tool_call_completed and input_data in
// tool_approval_required, so a reader must choose the member by type.
const db::RecordFields<RunEvent>& Fields(const RunEvent*) {
  using E = RunEvent;
  // As with content blocks, the doc names the events that carry the member, and omit_absent leaves
  // it out of the others.
  auto of = [](std::string events) { return db::Field{.omit_absent = true, .doc = std::move(events)}; };
  // type has no open_values, unlike the block kinds, so a new event name has to be added to this
  // list. delta and partial_json are read differently: delta pieces are joined, so {"a" followed
  // by :1} makes {"a":1}, while partial_json holds the arguments so far and replaces the previous
  // value. message and content need shape functions because their JSON type changes with the
  // event.
  static const db::RecordFields<E> f = {
      {&E::type,
       {.doc = "what happened; the other members depend on it",
        .values = {"user_message_saved", "runtime_started", "message_delta", "text_delta", "thinking_start",
                   "thinking_delta", "tool_call_started", "tool_call_delta", "tool_call_completed",
                   "tool_approval_required", "tool_use_done", "tool_call_finished", "assistant_meta",
                   "message_completed", "system_status", "auto_compact_start", "auto_compact_summary", "interrupted",
                   "flow_state", "error", "done"}}},
      {&E::delta,
       of("message_delta (built-in runtime), text_delta (external agents), thinking_delta: the next piece of text; "
          "tool_call_delta: the next piece of the arguments")},
      {&E::message,
       {.omit_absent = true,
        .doc = "error, system_status: what happened, in words; user_message_saved, message_completed, interrupted: "
               "the stored message (null when an interrupted turn had nothing to store)",
        .shape = RunEventMessage}},
      {&E::message_id, of("message_completed: the stored reply")},
      {&E::content,
       {.omit_absent = true,
        .doc = "message_completed: the reply's content blocks; tool_call_finished: the tool's result, as text",
        .shape = RunEventContent}},
      {&E::stop_reason, of("message_completed of an external agent: why the agent stopped, as it said")},
      {&E::approval_id, of("tool_approval_required: the approval's id; name it in the answer at tool-approval")},
      {&E::tool_call_id, of("tool events: the call")},
      {&E::tool_name, of("tool events: the tool")},
      {&E::tool_kind, of("tool events of an external agent: read, edit, execute, ...")},
      {&E::tool_title, of("tool events of an external agent: what the call does, in words")},
      {&E::index, of("tool_call_started, tool_call_delta of the built-in runtime: the call's place in the turn")},
      {&E::tool_input, of("tool_use_done: the call's arguments")},
      {&E::input, of("tool_call_completed: the call's arguments")},
      {&E::input_data, of("tool_approval_required: {\"arguments\": the call's arguments} (or the agent's request)")},
      {&E::options, of("tool_approval_required of an external agent: the answers it offers")},
      {&E::partial_json, of("tool_call_delta of an external agent: the arguments so far")},
      {&E::ok, of("tool_call_finished of the built-in runtime: the tool succeeded")},
      {&E::reason, of("interrupted: why; tool_approval_required: why it waits")},
      {&E::assistant_meta, of("assistant_meta, message_completed of a group: the speaking role")},
      {&E::session_id, of("flow_state: the group session")},
      {&E::role_id, of("flow_state: the member")},
      {&E::status,
       of("flow_state: the flow's state; system_status: its code; tool_call_finished of an external agent: the "
          "call's status; done of a replay without a turn: \"idle\"")},
      {&E::runtime, of("runtime_started: the agent profile's id")},
      {&E::agent, of("runtime_started: the agent's name")},
      {&E::command, of("runtime_started: the agent's command, as configured")},
      {&E::args, of("runtime_started: its arguments")},
      {&E::acp_session_id, of("runtime_started: the agent's own session")},
      {&E::threshold_tokens, of("auto_compact_start, auto_compact_summary: the size that starts a compaction")},
      {&E::estimated_tokens, of("auto_compact_start: the context's size")},
      {&E::pre_compact_token_count, of("auto_compact_summary: the size before")},
      {&E::post_compact_token_count, of("auto_compact_summary: the size after")},
      {&E::preserved_tail_count, of("auto_compact_start, auto_compact_summary: the newest messages kept whole")},
      {&E::compacted_until_message_id, of("auto_compact_summary: the last message summarised")},
      {&E::source, of("auto_compact_summary: how the summary was made")},
      {&E::serial, of("the event's number in the session's run (built-in runtime)")},
      {&E::timestamp, of("when the event was made (built-in runtime)")},
  };
  return f;
}

// Tells a client whether a reply is being generated and which assistant message is newest.
const db::RecordFields<GenerationStatusAnswer>& Fields(const GenerationStatusAnswer*) {
  using A = GenerationStatusAnswer;
  // status is a closed set of three words and always described as present. The two message members
  // are omitted when there is no assistant message, so a client must check for them even when
  // status is "idle".
  static const db::RecordFields<A> f = {
      {&A::status, {.values = {"streaming", "idle", "unavailable"}}},
      {&A::latest_message_id, {.omit_absent = true, .doc = "the newest assistant message; absent without one"}},
      {&A::latest_message_updated_at, {.omit_absent = true, .doc = "when it last changed"}},
  };
  return f;
}

// The user's answer to a waiting tool call. Denial is the default: only true runs the tool, so {}
// and {"approved": null} both deny it.
const db::RecordFields<ApprovalBody>& Fields(const ApprovalBody*) {
  // approval_id guards against a late answer. If a client answers approval A while B is waiting,
  // naming A gets a 409, whereas leaving the id out would apply the answer to B. answers is an
  // object of any shape, since it is passed on as the tool's result.
  static const db::RecordFields<ApprovalBody> f = {
      {&ApprovalBody::approved,
       {.doc = "true runs the tool; false, null or absent denies it (an empty body, read as {}, denies the approval "
               "waiting now)"}},
      {&ApprovalBody::answers,
       {.doc = "AskUserQuestion: the answers; they become the tool's result", .shape = record::AnyObjectShape}},
      {&ApprovalBody::reason, {.doc = "a denial's reason, which becomes the tool's result"}},
      {&ApprovalBody::approval_id,
       {.doc = "the approval answered, as its event and the pending approval name it; an answer naming another "
               "is refused (409). Without it the answer goes to the approval waiting now"}},
  };
  return f;
}

// Members that an answer derives from a session's config, next to the config itself.
const db::RecordFields<SessionConfigMembers>& Fields(const SessionConfigMembers*) {
  using C = SessionConfigMembers;
  // Only chat_with is omitted when unset. group_participants and config fall back to [] and {}, so
  // a reader can walk them without first testing for their presence.
  static const db::RecordFields<C> f = {
      {&C::group_participants, {.doc = "a group's members, normalised from the config; [] otherwise"}},
      {&C::group_avatar_url, {.doc = "the config's group_avatar_url when it is non-empty text"}},
      {&C::chat_with, {.omit_absent = true, .doc = "the LAN peer of a LAN session; only when set"}},
      {&C::config,
       {.doc = "the session's config object; {} when it does not decode", .shape = record::OpenObjectShape<SessionConfig>}},
  };
  return f;
}

// A partial change of a session. Unlike in the creating body, null has a meaning here: it empties
// system_prompt or role_id, while an absent member is a different case, which is why just these
// two are marked nullable.
const db::RecordFields<SessionUpdateBody>& Fields(const SessionUpdateBody*) {
  using B = SessionUpdateBody;
  // The limits match those of SessionBody, so a value accepted at creation also fits here. config
  // merges at the top level only: {"model_id": "x"} leaves the other keys alone, but a new
  // chat_with replaces the whole old object, so send nested objects complete. Emptying role_id
  // does not clear the role name, avatar and colour copied earlier.
  static const db::RecordFields<B> f = {
      {&B::name, {.max_length = db::TextLimitOf(&model::Session::name)}},
      {&B::system_prompt,
       {.doc = "text replaces it; null empties it", .nullable = true, .max_length = kMaxSystemPromptLength}},
      {&B::role_id,
       {.doc = "text replaces it; null empties it. The copied role name, avatar and colour stay",
        .nullable = true,
        .max_length = db::TextLimitOf(&model::Session::role_id)}},
      {&B::runtime, {.max_length = db::TextLimitOf(&model::Session::runtime)}},
      {&B::max_turns, {.doc = "a number, cut to an integer"}},
      {&B::is_pinned, {.doc = "alone (or with is_primary), the change leaves last_activity as it was"}},
      {&B::is_primary, {.doc = "true makes this the user's one primary session"}},
      {&B::config,
       {.doc = "an object whose top-level keys replace or add the stored keys",
        .shape = record::OpenObjectShape<SessionConfig>}},
  };
  return f;
}

// The body that creates a group chat from a list of roles.
const db::RecordFields<GroupBody>& Fields(const GroupBody*) {
  // Limits follow the place a value comes from or resembles: role_ids uses the limit of
  // Role::role_id, and avatar_url borrows that of the session's role_avatar_url although the value
  // is kept in the config as group_avatar_url. The order of role_ids is the order of the members.
  static const db::RecordFields<GroupBody> f = {
      {&GroupBody::name, {.doc = "\"AI 群聊\" when absent", .max_length = db::TextLimitOf(&model::Session::name)}},
      {&GroupBody::role_ids, {.doc = "the member roles, in order", .max_length = db::TextLimitOf(&model::Role::role_id)}},
      {&GroupBody::avatar_url,
       {.doc = "kept as the config's group_avatar_url", .max_length = db::TextLimitOf(&model::Session::role_avatar_url)}},
      {&GroupBody::config, {.doc = "the group's config", .shape = record::OpenObjectShape<SessionConfig>}},
  };
  return f;
}

// A stored message as answers show it; run events refer to the same record for saved, completed
// and interrupted messages, so a change here alters the event schema too.
const db::RecordFields<MessageAnswer>& Fields(const MessageAnswer*) {
  // content is given the list shape of ContentBlock explicitly, which documents the blocks rather
  // than an arbitrary JSON value.
  static const db::RecordFields<MessageAnswer> f = {
      {&MessageAnswer::content, {.doc = "the content blocks, in order", .shape = record::ListShape<ContentBlock>}},
      {&MessageAnswer::role, {.values = {"user", "assistant", "system"}, .open_values = true}},
      {&MessageAnswer::created_at, {.doc = "RFC 3339"}},
  };
  return f;
}

// The paging members are described as optional because a search with an empty q answers without
// them; a client should not compute a next page from them unchecked.
const db::RecordFields<SearchAnswer>& Fields(const SearchAnswer*) {
  static const db::RecordFields<SearchAnswer> f = {
      {&SearchAnswer::limit, {.omit_absent = true, .doc = "absent when q is empty"}},
      {&SearchAnswer::offset, {.omit_absent = true, .doc = "absent when q is empty"}},
  };
  return f;
}

// A notice that something about the sessions changed.
const db::RecordFields<SessionEventAnswer>& Fields(const SessionEventAnswer*) {
  using E = SessionEventAnswer;
  // The type is open with one known value, so a listener should skip types it does not know. The
  // remaining members are all optional, and even session_id may be missing from an event.
  static const db::RecordFields<E> f = {
      {&E::type, {.doc = "what changed", .values = {"messages_changed"}, .open_values = true}},
      {&E::session_id, {.omit_absent = true}},
      {&E::message_id, {.omit_absent = true}},
      {&E::count, {.omit_absent = true}},
      {&E::occurred_at, {.omit_absent = true}},
  };
  return f;
}

// Sets one option of a runtime. The valid ids and values depend on that runtime's config_options,
// so the table states the rule in words and lists no values.
const db::RecordFields<RuntimeOptionBody>& Fields(const RuntimeOptionBody*) {
  static const db::RecordFields<RuntimeOptionBody> f = {
      {&RuntimeOptionBody::config_id, {.doc = "the id of one of the runtime's config_options"}},
      {&RuntimeOptionBody::value, {.doc = "the option's new value, as the runtime takes it"}},
  };
  return f;
}

// A message that was spoken in a session, with two switches for which roles it wakes.
const db::RecordFields<SpokenMessageBody>& Fields(const SpokenMessageBody*) {
  using B = SpokenMessageBody;
  // message is marked required, unlike in MessageBody, because no second member can stand in for
  // it; the length cap is the same constant. suppress_trigger wakes nobody, while
  // require_wake_word narrows the waking to roles named in the text.
  static const db::RecordFields<B> f = {
      {&B::message, {.doc = "what was said; must not be empty", .required = true, .max_length = kMaxMessageLength}},
      {&B::suppress_trigger, {.doc = "true stores the message without waking any role"}},
      {&B::require_wake_word, {.doc = "true wakes only the roles whose name was said"}},
  };
  return f;
}

// What an import would do, shown before it is carried out.
const db::RecordFields<ImportPreviewAnswer>& Fields(const ImportPreviewAnswer*) {
  using A = ImportPreviewAnswer;
  // shared_role_members appears only when several senders map to one role, so its absence means
  // there is no sharing to warn about. ImportAnswer repeats the entry; keep the two texts in step.
  static const db::RecordFields<A> f = {
      {&A::shared_role_members, {.omit_absent = true, .doc = "how many senders share one role; only when some do"}},
      {&A::notice, {.omit_absent = true}},
  };
  return f;
}

// The result of an import, with the new session in the form that reading a single session gives.
const db::RecordFields<ImportAnswer>& Fields(const ImportAnswer*) {
  using A = ImportAnswer;
  // session_type is closed to "ai" and "group", so a client may branch on the two without a
  // default case.
  static const db::RecordFields<A> f = {
      {&A::session, {.doc = "the new session, as GET /sessions/{session_id} answers it"}},
      {&A::session_type, {.values = {"ai", "group"}}},
      {&A::shared_role_members, {.omit_absent = true, .doc = "how many senders share one role; only when some do"}},
      {&A::notice, {.omit_absent = true}},
  };
  return f;
}

// The push settings of a session.
const db::RecordFields<PushConfigAnswer>& Fields(const PushConfigAnswer*) {
  using A = PushConfigAnswer;
  // The two secrets are treated differently: push_url contains its key in readable form, so the
  // whole address must be kept out of logs, while sse_token shows only a mask that tells whether
  // one is stored. An empty push_url means push is off.
  static const db::RecordFields<A> f = {
      {&A::supported, {.doc = "only private AI sessions take pushed messages"}},
      {&A::push_url, {.doc = "the address to POST messages to, its key included; empty while push is off"}},
      {&A::sse_token, {.doc = "the mask when one is stored, else empty"}},
  };
  return f;
}

// Both ends of a moved IM binding, so that a client can refresh the two sessions from one answer.
const db::RecordFields<TransferAnswer>& Fields(const TransferAnswer*) {
  static const db::RecordFields<TransferAnswer> f = {
      {&TransferAnswer::source, {.doc = "the session the binding left, as GET /sessions/{session_id} answers it"}},
      {&TransferAnswer::target, {.doc = "the session that holds the binding now"}},
  };
  return f;
}

// A session that could take over a binding; the role members are left out when it has none to
// show.
const db::RecordFields<BindingCandidate>& Fields(const BindingCandidate*) {
  static const db::RecordFields<BindingCandidate> f = {
      {&BindingCandidate::role_name, {.omit_absent = true}},
      {&BindingCandidate::role_avatar_url, {.omit_absent = true}},
  };
  return f;
}

// The IM binding of a session, together with the sessions it could move to.
const db::RecordFields<BindingInfo>& Fields(const BindingInfo*) {
  using B = BindingInfo;
  // The six omit_absent members describe the binding itself, and platform is there only while one
  // exists. has_session_authorization and candidates are not omitted, so they can be read for an
  // unbound session too. platform is open to further names, but conversation_type is not.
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

// Looks up model capabilities by name in one object.
const db::RecordFields<ModelContextAnswer>& Fields(const ModelContextAnswer*) {
  // A model m of provider p is found under both "p/m" and "m". If two providers offer the same m,
  // they compete for the single bare key, so use the full key when the provider is known, and do
  // not count the keys to count the models.
  static const db::RecordFields<ModelContextAnswer> f = {
      {&ModelContextAnswer::models,
       {.doc = "model capabilities keyed by \"provider/model\" and by the bare model id"}},
  };
  return f;
}

}  // namespace orv::agent::session
