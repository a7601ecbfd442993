/*
 * Plain data structs that mirror JSON bodies, answers and events. After each struct,
 * BOOST_DESCRIBE_STRUCT lists its members for reflection, and the Fields overloads at the end give
 * access to the record tables of many of them. A new member therefore has to go both into the
 * struct and into its list. A std::optional member can tell an absent value from an empty one,
 * while a plain member just starts at its default. Parts whose shape varies are kept as raw Json.
 */
#pragma once
// What the session routes of a chat read and stream, described for the API document: the
// session body with its permission mode, a message to send, the run's events and the answer
// to a tool approval.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::session {

// A session's "config" as callers read and write it: the keys the server reads, and any other
// key a client or a module keeps there.
struct SessionConfig {
  // Each member is optional, so a config that lacks a key stays distinct from one that holds an
  // empty text, 0 or false. The struct has no place for keys it doesn't name: binding.cpp also
  // reads qq_target_id, feishu_open_id and weixin_user_id from the raw Json, and they would be
  // lost if a config were rebuilt from this struct alone.
  std::optional<std::string> model_id, permission_mode;
  std::optional<std::string> model_source;
  std::optional<int64_t> model_config_id;
  std::optional<std::string> model_name;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> thinking_effort, reasoning_effort;
  std::optional<int64_t> thinking_budget_tokens;
  // An empty list and no list are two states here: the first names no skills, the second says
  // nothing about them.
  std::optional<std::vector<std::string>> enabled_skills;
  std::optional<int64_t> auto_compact_threshold_tokens, compact_preserve_messages;
  std::optional<bool> auto_compact_use_llm_summary;
  // Group chats and their flows.
  std::optional<std::vector<Json>> group_participants;
  std::optional<std::string> group_avatar_url, group_workspace_prompt;
  std::optional<int64_t> group_unread_context_max_messages, group_max_handoffs;
  std::optional<std::string> parent_group_session_id, flow_role_id, group_role_id;
  // The chat of an IM channel the session answers.
  std::optional<std::string> source;
  // From source to chat_name these are the same twelve keys as kBindingKeys in binding.cpp, so a
  // new platform-neutral binding key belongs in both places.
  std::optional<int64_t> channel_id;
  // Ids are text: binding.cpp skips a peer key that holds a JSON number, so an id has to be stored
  // as "123", not 123.
  std::optional<std::string> peer_type, peer_id, receive_id, receive_id_type, sender_id, sender_name,
      conversation_name, chat_id, chat_type, chat_name;
  // An external agent's own session, a LAN conversation.
  std::optional<Json> acp_binding;
  std::optional<bool> lan_enabled;
  std::optional<std::string> lan_conversation_id, lan_kind;
  std::optional<Json> chat_with;
};
// The macro has to stand in the struct's own namespace, because the descriptors are found by
// argument-dependent lookup. It takes a pointer to each member named, so a misspelt name stops the
// build, whereas a forgotten one goes unnoticed.
BOOST_DESCRIBE_STRUCT(SessionConfig, (),
                      (model_id, permission_mode, model_source, model_config_id, model_name, thinking_enabled,
                       thinking_effort, reasoning_effort, thinking_budget_tokens, enabled_skills,
                       auto_compact_threshold_tokens, compact_preserve_messages, auto_compact_use_llm_summary,
                       group_participants, group_avatar_url, group_workspace_prompt,
                       group_unread_context_max_messages, group_max_handoffs, parent_group_session_id, flow_role_id,
                       group_role_id, source, channel_id, peer_type, peer_id, receive_id, receive_id_type, sender_id,
                       sender_name, conversation_name, chat_id, chat_type, chat_name, acp_binding, lan_enabled,
                       lan_conversation_id, lan_kind, chat_with))

// One content block of a message: "type" names its kind, the other members belong to kinds.
struct ContentBlock {
  // The one member that isn't optional, since it decides how the others are read.
  std::string type;
  std::optional<std::string> text, thinking;
  // tool_call_id and tool_use_id are separate members and setting one leaves the other unset, so
  // code that joins a call to its result must know which of them was filled.
  std::optional<std::string> tool_call_id, tool_use_id, tool_name, tool_kind, tool_title;
  // Raw Json because arguments differ from tool to tool; tool_result is text, so a structured
  // result has to be turned into a string first.
  std::optional<Json> tool_input;
  std::optional<std::string> tool_result;
  std::optional<bool> is_error;
  std::optional<std::string> url, name, path, mime_type;
  // A double, so a JSON number with a fraction fits too; whole numbers stay exact up to 2^53.
  std::optional<double> size;
  std::optional<std::string> role_id, node_id, participant_type, platform, sender_id, sender_name;
};
BOOST_DESCRIBE_STRUCT(ContentBlock, (),
                      (type, text, thinking, tool_call_id, tool_use_id, tool_name, tool_kind, tool_title, tool_input,
                       tool_result, is_error, url, name, path, mime_type, size, role_id, node_id, participant_type,
                       platform, sender_id, sender_name))

// A session's own system prompt: room for a long, detailed one (about 64 K characters).
inline constexpr size_t kMaxSystemPromptLength = 64 * 1024;
// A message a user sends: room for a pasted document of about a million characters; a whole
// file goes as a file.
inline constexpr size_t kMaxMessageLength = 1024 * 1024;

// The text members start empty and max_turns at 0, so a missing key and an empty one look alike
// here; only config can show whether it was given.
struct SessionBody {
  std::string name, type, role_id, runtime, system_prompt;
  double max_turns = 0;
  std::optional<Json> config;
};
BOOST_DESCRIBE_STRUCT(SessionBody, (), (name, type, role_id, runtime, system_prompt, max_turns, config))

struct MessageBody {
  // message and content are both plain texts and nothing here ranks them, so the reader of the
  // body has to choose. This content is a string, unlike the Json content of MessageAnswer.
  std::string message;
  std::string content;
  std::string model;
};
BOOST_DESCRIBE_STRUCT(MessageBody, (), (message, content, model))

// One server-sent event of a run: {"type": ..., and the members of that type}. The built-in
// runtime, the external agents' runtime and the group chat stream them all alike.
struct RunEvent {
  // type decides which of the other members apply. Nothing in the struct ties them together, so
  // code that builds an event must itself set the members its type calls for.
  std::string type;
  std::optional<std::string> delta;
  // Unlike most of its neighbours this isn't optional: an event without a message holds a null
  // Json here, so test for null rather than has_value().
  Json message;
  std::optional<std::string> message_id;
  std::optional<Json> content;  // message_completed: the content blocks; tool_call_finished: the result text
  std::optional<Json> stop_reason;
  std::optional<std::string> approval_id;
  std::optional<std::string> tool_call_id, tool_name, tool_kind, tool_title;
  std::optional<int64_t> index;
  std::optional<Json> tool_input, input, input_data, options;
  // Kept as text, because a fragment such as {"a": 1 can't be parsed into a Json value until the
  // rest has arrived.
  std::optional<std::string> partial_json;
  // Three states: unset, true and false. Testing the optional itself tells only that a value is
  // there, so "if (ok)" also passes when it holds false; read the value with *ok.
  std::optional<bool> ok;
  std::optional<std::string> reason;
  std::optional<Json> assistant_meta;
  std::optional<std::string> session_id, role_id, status;
  std::optional<std::string> runtime, agent, command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> acp_session_id;
  // Unset differs from 0 for these counts: 0 is a measured result, while unset means the event
  // says nothing about it.
  std::optional<int64_t> threshold_tokens, estimated_tokens, pre_compact_token_count, post_compact_token_count,
      preserved_tail_count;
  std::optional<std::string> compacted_until_message_id, source;
  std::optional<int64_t> serial;
  std::optional<std::string> timestamp;
};
BOOST_DESCRIBE_STRUCT(RunEvent, (),
                      (type, delta, message, message_id, content, stop_reason, approval_id, tool_call_id, tool_name,
                       tool_kind, tool_title, index, tool_input, input, input_data, options, partial_json, ok,
                       reason, assistant_meta, session_id, role_id, status, runtime, agent, command, args,
                       acp_session_id, threshold_tokens, estimated_tokens, pre_compact_token_count,
                       post_compact_token_count, preserved_tail_count, compacted_until_message_id, source, serial,
                       timestamp))

// Whether a run is going on, with the newest reply.
struct GenerationStatusAnswer {
  std::string status;
  // Two flags for one fact, with status as a third way to tell it. They are independent members,
  // so whoever fills the answer has to set them together.
  bool is_generating = false, generating = false;
  std::optional<std::string> latest_message_id, latest_message_updated_at;
};
BOOST_DESCRIBE_STRUCT(GenerationStatusAnswer, (),
                      (status, is_generating, generating, latest_message_id, latest_message_updated_at))

struct ApprovalBody {
  // Starts false, so nothing counts as approved until the value is set.
  bool approved = false;
  std::optional<Json> answers;
  std::string reason;
  std::optional<std::string> approval_id;
};
BOOST_DESCRIBE_STRUCT(ApprovalBody, (), (approved, answers, reason, approval_id))

struct PendingApprovalDetail {
  std::string approval_id, tool_name;
  Json input_data;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(PendingApprovalDetail, (), (approval_id, tool_name, input_data, reason))

struct PendingApprovalAnswer {
  // pending is a flag of its own and isn't derived from approval, so both must be set together.
  // The default, no approval and false, means nothing is waiting.
  std::optional<PendingApprovalDetail> approval;
  bool pending = false;
};
BOOST_DESCRIBE_STRUCT(PendingApprovalAnswer, (), (approval, pending))

// The members of a session's answer drawn from its config, which close it.
struct SessionConfigMembers {
  // A plain list, so a session without participants has an empty one here, where SessionConfig
  // would leave it unset.
  std::vector<Json> group_participants;
  std::optional<std::string> group_avatar_url;
  std::optional<Json> chat_with;
  // Starts as an empty object rather than null, so a key can be looked up without testing the type
  // first.
  Json config = Json::object();
};
BOOST_DESCRIBE_STRUCT(SessionConfigMembers, (), (group_participants, group_avatar_url, chat_with, config))

// PUT /sessions/{session_id}: the keys present change the session.
struct SessionUpdateBody {
  // With plain members an absent key and an empty value look the same: name is "" in both cases.
  // Which keys the request held has to be learnt outside this struct, or an update of one key
  // would blank the others.
  std::string name, system_prompt, role_id, runtime;
  // Cutting drops the fraction: 12.9 becomes 12 and 0.5 becomes 0.
  double max_turns = 0;  // a number, cut to an integer
  bool is_pinned = false, is_primary = false;
  std::optional<Json> config;
};
BOOST_DESCRIBE_STRUCT(SessionUpdateBody, (),
                      (name, system_prompt, role_id, runtime, max_turns, is_pinned, is_primary, config))

struct GroupBody {
  std::string name;
  // A vector keeps order and repeats, so code that needs distinct members has to drop duplicates
  // itself.
  std::vector<std::string> role_ids;
  std::string avatar_url;
  std::optional<Json> config;
};
BOOST_DESCRIBE_STRUCT(GroupBody, (), (name, role_ids, avatar_url, config))

struct MembersBody {
  std::vector<std::string> role_ids;
};
BOOST_DESCRIBE_STRUCT(MembersBody, (), (role_ids))

// A stored message as the API shows it.
struct MessageAnswer {
  // id is a number and message_id a text, two separate identifiers; SearchHit, MessageDay and
  // MessageDeleted refer to a message by message_id.
  int64_t id = 0;
  std::string message_id, session_id, role;
  Json content;
  std::string status;
  std::optional<std::string> model;
  // Optional, so an unknown cost needn't pass for a cost of 0; the same goes for duration_ms.
  std::optional<double> total_cost_usd;
  std::optional<int64_t> duration_ms;
  std::string created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(MessageAnswer, (),
                      (id, message_id, session_id, role, content, status, model, total_cost_usd, duration_ms,
                       created_at, updated_at))

struct MessagePage {
  std::string session_id;
  std::vector<MessageAnswer> messages;
  // Not the same as messages.size(). With plain offset paging, a total of 50 at offset 40 leaves
  // at most 10 messages for the page, even if limit is 20.
  int64_t total = 0;
  bool has_more = false;
  int64_t limit = 0, offset = 0;
};
BOOST_DESCRIBE_STRUCT(MessagePage, (), (session_id, messages, total, has_more, limit, offset))

struct SearchHit {
  std::string message_id, role, sender_name, timestamp, snippet;
};
BOOST_DESCRIBE_STRUCT(SearchHit, (), (message_id, role, sender_name, timestamp, snippet))

struct SearchAnswer {
  std::string session_id;
  std::vector<SearchHit> items;
  int64_t total = 0;
  bool has_more = false;
  // Optional here although MessagePage has them plain, so a search answer can leave its window
  // out.
  std::optional<int64_t> limit, offset;
};
BOOST_DESCRIBE_STRUCT(SearchAnswer, (), (session_id, items, total, has_more, limit, offset))

struct MessageDay {
  std::string date;
  int64_t count = 0;
  std::string message_id;
};
BOOST_DESCRIBE_STRUCT(MessageDay, (), (date, count, message_id))

struct MessageDays {
  std::string session_id;
  std::vector<MessageDay> items;
};
BOOST_DESCRIBE_STRUCT(MessageDays, (), (session_id, items))

struct DayMessages {
  std::string session_id, date;
  std::vector<MessageAnswer> messages;
  // There is no total beside it, so a reader learns whether more messages exist but not how many.
  bool has_more = false;
};
BOOST_DESCRIBE_STRUCT(DayMessages, (), (session_id, date, messages, has_more))

struct MessageContext {
  std::string session_id, target_message_id;
  std::vector<MessageAnswer> messages;
  // Reports the earlier side only; the struct has no matching flag for messages after the target.
  bool has_more_before = false;
};
BOOST_DESCRIBE_STRUCT(MessageContext, (), (session_id, target_message_id, messages, has_more_before))

struct ClearAnswer {
  // Starts true, as in MessageDeleted, PushAnswer and TransferAnswer, so code that reports a
  // failure with these structs must clear it. InterruptAnswer starts false and must be set
  // instead.
  bool success = true;
  int64_t deleted_count = 0, message_count = 0;
  std::string last_message, last_activity;
};
BOOST_DESCRIBE_STRUCT(ClearAnswer, (), (success, deleted_count, message_count, last_message, last_activity))

struct MessageDeleted {
  bool success = true;
  std::string message_id;
  int64_t message_count = 0;
  std::string last_message, last_activity;
};
BOOST_DESCRIBE_STRUCT(MessageDeleted, (), (success, message_id, message_count, last_message, last_activity))

struct ContextUsageAnswer {
  bool enabled = true;
  // The figures are stored, not derived: changing estimated_tokens doesn't update
  // remaining_tokens, percentage or will_compact, so they should be filled from one and the same
  // measurement.
  int64_t estimated_tokens = 0, compact_threshold_tokens = 0;
  double percentage = 0;
  int64_t remaining_tokens = 0;
  bool will_compact = false, is_compacting = false;
  int64_t message_count = 0;
  std::string model, token_counter_backend;
};
BOOST_DESCRIBE_STRUCT(ContextUsageAnswer, (),
                      (enabled, estimated_tokens, compact_threshold_tokens, percentage, remaining_tokens, will_compact,
                       is_compacting, message_count, model, token_counter_backend))

struct ModelContextAnswer {
  int64_t default_auto_compact_threshold_tokens = 0;
  // Starts as {}, so an answer without models still holds an object and not null.
  Json models = Json::object();
};
BOOST_DESCRIBE_STRUCT(ModelContextAnswer, (), (default_auto_compact_threshold_tokens, models))

// One server-sent event of /session-events.
struct SessionEventAnswer {
  // The other members stay unset when an event has nothing to say about them.
  std::string type;
  std::optional<std::string> session_id, message_id;
  std::optional<int64_t> count;
  std::optional<std::string> occurred_at;
};
BOOST_DESCRIBE_STRUCT(SessionEventAnswer, (), (type, session_id, message_id, count, occurred_at))

struct RuntimeOptionsAnswer {
  std::vector<Json> config_options;
  std::string runtime;
};
BOOST_DESCRIBE_STRUCT(RuntimeOptionsAnswer, (), (config_options, runtime))

struct RuntimeOptionBody {
  std::string config_id;
  // Can be of any JSON type; the struct itself doesn't check it against config_id.
  Json value;
};
BOOST_DESCRIBE_STRUCT(RuntimeOptionBody, (), (config_id, value))

struct SpokenMessageBody {
  std::string message;
  // Both start false, so neither restriction is in force unless it is set.
  bool suppress_trigger = false, require_wake_word = false;
};
BOOST_DESCRIBE_STRUCT(SpokenMessageBody, (), (message, suppress_trigger, require_wake_word))

struct SpokenMessageAnswer {
  MessageAnswer message;
  bool triggered = false;
  std::vector<std::string> trigger_role_ids, trigger_role_names;
  std::string voice_context;
};
BOOST_DESCRIBE_STRUCT(SpokenMessageAnswer, (),
                      (message, triggered, trigger_role_ids, trigger_role_names, voice_context))

struct FlowTask {
  std::string flow_key, flow_session_id, role_id;
  std::optional<std::string> role_name, avatar_url, color;
  std::string status;
  std::optional<std::string> title, goal, summary;
  std::vector<Json> artifacts;
  int64_t turns = 0;
  // The defaults differ: notify_group is on until cleared, background_running off until set.
  bool notify_group = true, background_running = false;
  // Json rather than text, so null can stand for a time that isn't there; that is what both hold
  // until they are set.
  Json started_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(FlowTask, (),
                      (flow_key, flow_session_id, role_id, role_name, avatar_url, color, status, title, goal, summary,
                       artifacts, turns, notify_group, background_running, started_at, updated_at))

struct FlowTaskList {
  std::string session_id;
  std::vector<FlowTask> items;
};
BOOST_DESCRIBE_STRUCT(FlowTaskList, (), (session_id, items))

struct FlowMessagesAnswer {
  std::string session_id, parent_session_id, role_id;
  std::vector<MessageAnswer> messages;
  bool has_more = false;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(FlowMessagesAnswer, (), (session_id, parent_session_id, role_id, messages, has_more, total))

struct ImportMemberAnswer {
  std::string sender_id, name;
  int64_t message_count = 0;
  // Plain text, so a member without a role has an empty string here.
  std::string role_id;
};
BOOST_DESCRIBE_STRUCT(ImportMemberAnswer, (), (sender_id, name, message_count, role_id))

struct ImportPreviewAnswer {
  std::string chat_name, chat_type;
  // Nothing here makes these counts agree with each other or with members.size(); the code that
  // fills them has to.
  int64_t member_count = 0, message_count = 0, text_count = 0, skipped_count = 0;
  std::vector<ImportMemberAnswer> members;
  bool private_possible = false;
  std::optional<int64_t> shared_role_members;
  std::optional<std::string> notice;
};
BOOST_DESCRIBE_STRUCT(ImportPreviewAnswer, (),
                      (chat_name, chat_type, member_count, message_count, text_count, skipped_count, members,
                       private_possible, shared_role_members, notice))

struct ImportAnswer {
  // Raw Json, so the shape of the session is settled by the code that fills it and not by this
  // header.
  Json session;
  std::string session_type;
  int64_t imported_messages = 0;
  std::vector<ImportMemberAnswer> members;
  std::optional<int64_t> shared_role_members;
  std::optional<std::string> notice;
};
BOOST_DESCRIBE_STRUCT(ImportAnswer, (), (session, session_type, imported_messages, members, shared_role_members, notice))

struct PushConfigAnswer {
  bool supported = false, enabled = false;
  std::string push_url;
  bool sse_enabled = false;
  std::string sse_url, sse_token;
  int64_t max_batch_size = 0;
};
BOOST_DESCRIBE_STRUCT(PushConfigAnswer, (),
                      (supported, enabled, push_url, sse_enabled, sse_url, sse_token, max_batch_size))

struct PushConfigBody {
  // The part of PushConfigAnswer that a client can send: supported, push_url and max_batch_size
  // appear only in the answer.
  bool enabled = false, sse_enabled = false;
  std::string sse_url, sse_token;
};
BOOST_DESCRIBE_STRUCT(PushConfigBody, (), (enabled, sse_enabled, sse_url, sse_token))

struct PushError {
  int64_t index = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(PushError, (), (index, reason))

struct PushAnswer {
  bool success = true;
  std::string session_id;
  // The counters are independent, so the code that fills them must keep them in step, for example
  // 7 inserted, 2 duplicated and 1 failed for 10 received.
  int64_t received = 0, inserted = 0, duplicated = 0, failed = 0;
  std::vector<PushError> errors;
};
BOOST_DESCRIBE_STRUCT(PushAnswer, (), (success, session_id, received, inserted, duplicated, failed, errors))

// Another session of the user that may take the channel binding.
struct BindingCandidate {
  std::string session_id, name, runtime;
  // Optional because Candidates() in binding.cpp leaves out either key when the session has no
  // text for it.
  std::optional<std::string> role_name, role_avatar_url;
  int64_t message_count = 0;
};
BOOST_DESCRIBE_STRUCT(BindingCandidate, (), (session_id, name, runtime, role_name, role_avatar_url, message_count))

struct BindingInfo {
  // Mirrors the object ChannelBindingInfo() builds. For an unbound session that object holds just
  // bound, has_session_authorization and an empty candidates list, which is why the platform,
  // channel and conversation members are optional.
  bool bound = false;
  std::optional<std::string> platform, platform_name;
  std::optional<int64_t> channel_id;
  std::optional<std::string> channel_name, conversation_name, conversation_type;
  // ChannelBindingInfo() sets this to true only for feishu, when a cached token file exists for
  // the session.
  bool has_session_authorization = false;
  std::vector<BindingCandidate> candidates;
};
BOOST_DESCRIBE_STRUCT(BindingInfo, (),
                      (bound, platform, platform_name, channel_id, channel_name, conversation_name, conversation_type,
                       has_session_authorization, candidates))

struct TransferBody {
  std::string target_session_id;
};
BOOST_DESCRIBE_STRUCT(TransferBody, (), (target_session_id))

struct TransferAnswer {
  bool success = true;
  Json source, target;
  BindingInfo binding;
};
BOOST_DESCRIBE_STRUCT(TransferAnswer, (), (success, source, target, binding))

struct InterruptAnswer {
  bool success = false;
};
BOOST_DESCRIBE_STRUCT(InterruptAnswer, (), (success))

const db::RecordFields<SessionConfigMembers>& Fields(const SessionConfigMembers*);
// The overloads differ only in their pointer type, so a typed pointer picks the table of its
// struct. Each returns a reference, so the table has to outlive the call. Some structs above have
// no overload here, for example FlowTask and PushConfigBody.
const db::RecordFields<SessionUpdateBody>& Fields(const SessionUpdateBody*);
const db::RecordFields<GroupBody>& Fields(const GroupBody*);
const db::RecordFields<MessageAnswer>& Fields(const MessageAnswer*);
const db::RecordFields<SearchAnswer>& Fields(const SearchAnswer*);
const db::RecordFields<SessionEventAnswer>& Fields(const SessionEventAnswer*);
const db::RecordFields<RuntimeOptionBody>& Fields(const RuntimeOptionBody*);
const db::RecordFields<SpokenMessageBody>& Fields(const SpokenMessageBody*);
const db::RecordFields<ImportPreviewAnswer>& Fields(const ImportPreviewAnswer*);
const db::RecordFields<ImportAnswer>& Fields(const ImportAnswer*);
const db::RecordFields<PushConfigAnswer>& Fields(const PushConfigAnswer*);
const db::RecordFields<TransferAnswer>& Fields(const TransferAnswer*);
const db::RecordFields<BindingCandidate>& Fields(const BindingCandidate*);
const db::RecordFields<BindingInfo>& Fields(const BindingInfo*);
const db::RecordFields<ModelContextAnswer>& Fields(const ModelContextAnswer*);
const db::RecordFields<SessionConfig>& Fields(const SessionConfig*);
const db::RecordFields<ContentBlock>& Fields(const ContentBlock*);
const db::RecordFields<SessionBody>& Fields(const SessionBody*);
const db::RecordFields<MessageBody>& Fields(const MessageBody*);
const db::RecordFields<RunEvent>& Fields(const RunEvent*);
const db::RecordFields<ApprovalBody>& Fields(const ApprovalBody*);
const db::RecordFields<GenerationStatusAnswer>& Fields(const GenerationStatusAnswer*);

}  // namespace orv::agent::session
