// One Feishu event from arrival to its queue, one batch from its queue to the answer, the stop
// button and the control commands.
#include "modules/agent/feishu/handler.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/identity/user.h"
#include "common/secret/secret.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/feishuauth/redirect.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/hub.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::feishu {

namespace {

using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

std::string Between(SysClock::time_point from, SysClock::time_point to) { return CompactDuration(to - from); }

constexpr std::string_view kCommandNotice = "暂未开放为飞书控制指令。";

// The channel's config with its credentials opened; {} when it does not decode.
Json OpenedConfig(const ::orv::contract::ModuleContext& ctx, const model::Channel& channel) {
  return model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel.config_json).value_or(Json::object());
}

}  // namespace

// Accepts a button value either as an object or as JSON text holding one: the string
// {"action":"stop_agent"} gives the same result as that object. Anything else gives {}, so callers
// can read keys without checking the type.
Json ActionValue(const Json& value) {
  if (value.is_object() && !value.empty()) return value;
  auto decoded = json::Parse(RawStringValue(value));
  if (decoded && decoded->is_object()) return *decoded;
  return Json::object();
}

// Holds references and one shared pointer and no state of its own, so a new Handler can be made
// for each batch. The context and the manager must outlive it.
Handler::Handler(const ::orv::contract::ModuleContext& ctx, Manager& manager, std::shared_ptr<Service> service)
    : ctx_(ctx), manager_(manager), service_(std::move(service)) {}

// Checks the event, finds its session and then takes one of three ways: a control command is
// answered at once, a resource is only recorded, and text is queued for ProcessBatch. Ok covers
// deliberately ignored events too. An error comes from the owner check, the session lookup or a
// control command.
Result<> Handler::HandleEvent(const ContextPtr& ctx, int64_t channel_id, const EventPayload& payload) {
  const auto start = Steady::now();
  // A default time means the arrival was not stamped. The current time stands in for it, as the
  // waits logged later would otherwise be counted from the clock's epoch.
  const auto received_at = payload.received_at == SysClock::time_point{} ? SysClock::now() : payload.received_at;
  const std::string event_id = StringValue(payload.header, "event_id");
  // Asked before any other work, so a repeated delivery costs no query or platform call and cannot
  // start a second turn.
  if (manager_.MarkEvent(event_id)) {
    log::Printf("[Feishu] 忽略重复事件 channel_id={} event_id={}", channel_id, event_id);
    return Ok();
  }
  const Json& message = ObjectOf(payload.event, "message");
  const std::string open_id = StringValue(ObjectOf(ObjectOf(payload.event, "sender"), "sender_id"), "open_id");
  const std::string message_type = StringValue(message, "message_type");
  const std::string chat_type = StringValue(message, "chat_type");
  const std::string chat_id = StringValue(message, "chat_id");
  const std::string message_id = StringValue(message, "message_id");
  // Any chat type but "p2p" counts as a group, an empty one included, as long as there is a chat
  // id. Without a chat id the message is treated as private.
  const bool is_group = !chat_id.empty() && chat_type != "p2p";
  if (open_id.empty() || message_type.empty()) {
    log::Printf("[Feishu] 忽略无效消息 channel_id={} event_id={} open_id={} msg_type={}", channel_id, event_id, open_id,
                message_type);
    return Ok();
  }
  const auto parsed_at = Steady::now();

  db::Database& db = *ctx_.db;
  // The channel is read anew for each event, so disabling it takes effect on the next message even
  // while a connection is still open. A failed query is treated like a missing row.
  auto stored = db::Query(db, model::ChannelModel())
                    .Where("id = ? AND channel_type = ? AND is_enabled = ?", {db::V(channel_id), db::V("feishu"), db::V(true)})
                    .Take();
  if (!stored || !*stored) {
    log::Printf("[Feishu] 忽略未启用或不存在的渠道 channel_id={} event_id={}", channel_id, event_id);
    return Ok();
  }
  model::Channel channel = std::move(**stored);
  // The bot answers for its owner only while the owner's account stands, across restarts too.
  auto owner_active = identity::AccountActive(db, channel.user_id);
  // A failed lookup is reported as an error, unlike a disabled account, because it does not tell
  // whether the owner still stands.
  if (!owner_active) return Fail(owner_active.error());
  if (!*owner_active) {
    log::Printf("[Feishu] 忽略所属用户已停用或已删除的渠道 channel_id={} event_id={}", channel_id, event_id);
    return Ok();
  }
  if (str::Trim(channel.role_id).empty()) {
    log::Printf("[Feishu] 忽略未关联角色的渠道 channel_id={} event_id={}", channel_id, event_id);
    return Ok();
  }
  const Json config = OpenedConfig(ctx_, channel);
  const std::string app_id = StringValue(config, "app_id");
  const std::string app_secret = StringValue(config, "app_secret");

  const auto content = ParseMessageContent(message_type, StringValue(message, "content"));
  const Json mentions = ListOf(message, "mentions");
  const std::string text = NormalizeMentions(content.text, mentions);
  const std::optional<Json> resource = ExtractResourceMessage(message_type, content.object);
  // A resource may come without text, so a message is dropped only when it has neither.
  if (!resource && str::Trim(text).empty()) {
    log::Printf("[Feishu] 忽略空消息 channel_id={} event_id={} message_id={} msg_type={}", channel_id, event_id,
                message_id, message_type);
    return Ok();
  }
  // Stays true for a private chat, where writing to the bot is already addressing it. Only a group
  // message has to earn it below.
  bool mentioned = true;
  if (is_group) {
    const auto bot_start = Steady::now();
    const Json bot = service_->BotInfo(ctx, app_id, app_secret);
    // The bot's own group messages can come back as events; answering them would make it talk to
    // itself.
    if (ContainsBotID(bot, open_id)) {
      log::Printf("[Feishu] 忽略机器人自己发送的消息 channel_id={} event_id={} open_id={}", channel_id, event_id, open_id);
      return Ok();
    }
    // A mention of everyone counts as a mention of the bot.
    mentioned = IsBotMentioned(mentions, bot) || IsAllMentioned(mentions, text);
    log::Debugf("[Feishu][Timing] group_bot_info channel_id={} event_id={} cost={}", channel_id, event_id,
                CompactSince(bot_start));
  }
  const auto channel_done = Steady::now();

  // Only a role the channel's owner may use, and an active one.
  auto role = role::FindUsableRole(db, channel.user_id, channel.role_id);
  if (!role || !*role || !(*role)->is_active) {
    log::Printf("[Feishu] 忽略不可用角色 channel_id={} event_id={} role_id={}", channel_id, event_id, channel.role_id);
    return Ok();
  }
  const auto role_done = Steady::now();
  std::string chat_name;
  if (is_group) {
    const auto chat_start = Steady::now();
    chat_name = StringValue(service_->ChatInfo(ctx, app_id, app_secret, chat_id), "name");
    log::Debugf("[Feishu][Timing] group_chat_info channel_id={} event_id={} cost={}", channel_id, event_id,
                CompactSince(chat_start));
  }

  // Answers go to the chat in a group and to the sender in private. With chat "oc_1" and sender
  // "ou_2", a group message gives receive_id "oc_1" of type "chat_id", and a private one gives
  // "ou_2" of type "open_id".
  Conversation conversation{.open_id = open_id,
                            .receive_id = is_group ? chat_id : open_id,
                            .receive_id_type = is_group ? "chat_id" : "open_id",
                            .chat_id = chat_id,
                            .chat_type = chat_type,
                            .chat_name = chat_name};
  const auto session_start = Steady::now();
  auto found = FindOrCreateSession(**role, channel, conversation);
  if (!found) return Fail(found.error());
  model::Session session = std::move(found->first);
  // The session's own role comes before the channel's. This id travels with the queued message and
  // is used for the group's unread context and read cursor, so both must get the same one.
  const std::string role_id = str::Trim(session.role_id).empty() ? channel.role_id : session.role_id;
  const auto session_done = Steady::now();

  const std::string sender = SenderName(ctx, app_id, app_secret, session, open_id, chat_id);
  const auto sender_done = Steady::now();
  if (is_group) {
    const auto history_start = Steady::now();
    InitializeGroupHistory(ctx, session, app_id, app_secret, chat_id, message_id);
    log::Debugf("[Feishu][Timing] group_history_init channel_id={} event_id={} session_id={} cost={}", channel_id,
                event_id, session.session_id, CompactSince(history_start));
  }
  EnsureSessionName(session, sender, chat_name, is_group, **role);

  log::Debugf(
      "[Feishu][Timing] handle_prepare channel_id={} event_id={} session_id={} dispatch_wait={} parse={} channel={} "
      "role={} session={} sender={} total={}",
      channel_id, event_id, session.session_id, Between(received_at, SysClock::now()) , CompactDuration(parsed_at - start),
      CompactDuration(channel_done - parsed_at), CompactDuration(role_done - channel_done),
      CompactDuration(session_done - session_start), CompactDuration(sender_done - session_done), CompactSince(start));
  log::Printf("[Feishu] 消息进入会话 channel_id={} owner_user_id={} event_id={} session_id={} is_group={} mentioned={} text={}",
              channel_id, channel.user_id, event_id, session.session_id, is_group, mentioned, HeadRunes(text, 120));

  const ControlCommand command = ParseControlCommand(text);
  // Commands are handled before anything is stored or queued, so they add no user message here and
  // do not wait behind a running turn. In a group they need a mention, as the text may be meant
  // for another bot or person.
  if (command.found) {
    if (is_group && !mentioned) {
      log::Printf("[Feishu] 群消息未提及机器人，不执行控制指令 channel_id={} event_id={}", channel_id, event_id);
      return Ok();
    }
    return HandleControlCommand(ctx, command.command, session.session_id, channel, conversation.receive_id,
                                conversation.receive_id_type, open_id);
  }
  // A resource is stored as a user line and starts no turn, not even in a private chat or with a
  // mention. It is there for a later text message to refer to.
  if (resource) {
    const std::string line = SaveResourcePlaceholder(ctx, app_id, app_secret, session, message_id, *resource, sender,
                                                     chat_name, is_group);
    CreateMessage(session.session_id, "user", line);
    return Ok();
  }
  // Everything the turn needs to answer travels with the message, so ProcessBatch does not open
  // the channel's config again. Whether the sender is allowed is kept per message, because one
  // batch may hold several senders.
  QueuedMessage queued{.session_id = session.session_id,
                       .message = text,
                       .app_id = app_id,
                       .app_secret = app_secret,
                       .receive_id = conversation.receive_id,
                       .receive_id_type = conversation.receive_id_type,
                       .open_id = open_id,
                       .event_id = event_id,
                       .role_id = role_id,
                       .trigger_sender = sender,
                       .read_until_id = 0,
                       .is_group = is_group,
                       .sender_allowed = channelcore::SenderAllowed(config, open_id),
                       .received_at = received_at,
                       .enqueued_at = {}};
  // Group lines are stored here, mentioned or not, so that a later turn can see what was said in
  // between. Private text is not stored here; ProcessBatch leaves that to the run by not setting
  // skip_user_save.
  if (is_group) {
    const std::string line = FormatGroupMessage(chat_name, sender, text);
    const model::Message stored_line = CreateMessage(session.session_id, "user", line);
    if (!mentioned) {
      log::Printf("[Feishu] 群消息未提及机器人，仅记录不回复 channel_id={} event_id={} session_id={}", channel_id, event_id,
                  session.session_id);
      return Ok();
    }
    queued.message = line;
    // The id of the stored line marks how far this turn reads. At 0, ProcessBatch keeps the merged
    // batch text instead of building the unread context.
    queued.read_until_id = stored_line.id;
  }
  const auto enqueue_start = Steady::now();
  // Stamped after the storing above, so the queue wait that ProcessBatch logs holds only the time
  // in the queue.
  queued.enqueued_at = SysClock::now();
  auto service = service_;
  const ::orv::contract::ModuleContext* module = &ctx_;
  Manager* manager = &manager_;
  // The callback must not capture this: the Handler may be gone when the batch runs, so a new one
  // is built from the captured pointers. The service is shared and kept alive by the capture,
  // whereas the module context and the manager are not owned.
  manager_.Enqueue(std::move(queued), [module, manager, service](const std::string& sid, std::vector<QueuedMessage> batch) {
    Handler(*module, *manager, service).ProcessBatch(sid, std::move(batch));
  });
  log::Debugf("[Feishu][Timing] queued channel_id={} event_id={} session_id={} enqueue_cost={} total_before_queue={}",
              channel_id, event_id, session.session_id, CompactSince(enqueue_start), Between(received_at, SysClock::now()));
  return Ok();
}

// Runs one turn for all messages of the batch and sends at most one answer. The last message
// decides the credentials, the receiver and the read position. The outcomes are tested in a fixed
// order: failed run, interruption, reply, error event, nothing to say. The first that fits ends
// the method.
void Handler::ProcessBatch(const std::string& session_id, std::vector<QueuedMessage> batch) {
  if (batch.empty()) return;
  const auto start_wall = SysClock::now();
  // A reference into batch, so the vector must not be changed while the turn runs.
  const QueuedMessage& last = batch.back();
  const auto received_at = last.received_at == SysClock::time_point{} ? start_wall : last.received_at;
  const auto enqueued_at = last.enqueued_at == SysClock::time_point{} ? start_wall : last.enqueued_at;
  std::vector<std::string> texts;
  bool allowed = true;
  for (const auto& m : batch) {
    texts.push_back(m.message);
    // One sender who is not allowed makes the whole turn not allowed: true, false, true gives
    // false. The merged text cannot be split by sender afterwards.
    allowed = allowed && m.sender_allowed;
  }
  std::string turn_text = MergeBatchMessages(texts);

  db::Database& db = *ctx_.db;
  // The session is looked up again because it may have been deleted while the batch waited in the
  // queue.
  auto found = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  if (!found || !*found) {
    log::Printf("[Feishu] AI 运行失败 session_id={} err=会话不存在", session_id);
    return;
  }
  const model::Session session = std::move(**found);
  if (last.is_group && last.read_until_id != 0)
    turn_text = BuildGroupUnreadContext(last.role_id, last.read_until_id, last.trigger_sender, session);

  const std::string runtime_name = str::Trim(session.runtime);
  // A blank runtime name means "zede". StopAgentFromCardAction uses the same fallback, and the two
  // must agree or the stop button would ask a different runtime than the one running the turn.
  auto runtime = ctx_.Service<kit::RuntimeRegistry>().Get(runtime_name.empty() ? "zede" : runtime_name);

  const ContextPtr background = manager_.base();
  // The receiver given here comes back in the stop button's value, and StopAgentFromCardAction
  // compares it with the receive_id in the session's config. A card started with another receiver
  // could not stop its turn.
  auto card = WorkCard::Start(service_,
                              {.app_id = last.app_id,
                               .app_secret = last.app_secret,
                               .receive_id = last.receive_id,
                               .receive_id_type = last.receive_id_type,
                               .session_id = session_id},
                              manager_.options().card);
  // Takes the card away on every way out, an exception included. The explicit Remove calls below
  // just do it sooner; the repeated call has no effect. The background context keeps the removal
  // independent of the manager's own context.
  struct RemoveAtEnd {
    std::shared_ptr<WorkCard> card;
    ~RemoveAtEnd() { card->Remove(Context::Background()); }
  } remove_at_end{card};
  log::Debugf("[Feishu][Timing] batch_start session_id={} event_id={} batch_size={} queue_wait={} total_before_ai={}",
              session_id, last.event_id, batch.size(), Between(enqueued_at, start_wall),
              Between(received_at, start_wall));

  Json payload = {{"message", turn_text},
                  {"_channel_sender",
                   {{"platform", "feishu"},
                    {"channel_id", 0},
                    {"sender_id", last.open_id},
                    {"allowed", allowed}}}};
  const Json config = session.Config();
  // Replaces the 0 set above with the channel id stored in the session's config, which is also
  // what the stop button is checked against.
  payload["_channel_sender"]["channel_id"] = IntValue(config, "channel_id");
  // HandleEvent has already stored the group lines, so without this flag the run would save the
  // same input a second time.
  if (last.is_group) payload["skip_user_save"] = true;
  if (std::string token = auth::HybridRemoteAuthorization(ctx_, session.user_id); !token.empty())
    payload["_hybrid_remote_authorization"] = std::move(token);

  std::string streamed, completed, error_message, reason;
  bool interrupted = false, tool_seen = false;
  std::optional<Steady::time_point> first_output;
  auto& hub = ctx_.Service<agent::session::EventHub>();
  const auto run_start = Steady::now();
  // Gathers the text for the answer and feeds the card while the run goes on. It writes to this
  // method's locals by reference and without a lock, so it may be called only until Run returns,
  // and by one thread at a time.
  auto on_event = [&](const contract::Event& event) {
    const std::string type = StringValue(event, "type");
    auto raw = [&](const char* key) { return event.contains(key) ? RawStringValue(event[key]) : std::string(); };
    if (type == "text_token" || type == "message_delta") {
      // Only answer text counts as first output; thinking and tool calls do not stop this clock.
      if (!first_output) first_output = Steady::now();
      streamed += raw(type == "text_token" ? "token" : "delta");
    } else if (type == "thinking_start") {
      card->StartThinking();
    } else if (type == "thinking_delta") {
      card->AddThinking(raw("delta"));
    } else if (type == "tool_call_started") {
      tool_seen = true;
      // Text streamed before a tool call is talk on the way to the answer, so it is dropped when
      // the call starts.
      streamed.clear();
      card->SetTool(StringValue(event, "tool_name"));
    } else if (type == "tool_use_done") {
      tool_seen = true;
      card->SetTool(StringValue(event, "tool_name"));
    } else if (type == "tool_call_finished") {
      tool_seen = true;
      card->FinishTool(StringValue(event, "tool_name"));
    } else if (type == "error") {
      // An error event does not end the turn. The latest message is kept, and it reaches the chat
      // only if the run ends normally without a reply.
      error_message = StringValue(event, "message");
      card->SetError(error_message);
      log::Printf("[Feishu] AI 运行事件错误 session_id={} err={}", session_id, error_message);
    } else if (type == "message_completed") {
      if (!first_output) first_output = Steady::now();
      // Each completed message replaces the one before it, so the last one becomes the answer.
      completed = ExtractCompletedText(event.contains("content") ? event["content"] : Json());
    } else if (type == "interrupted") {
      interrupted = true;
      reason = FirstNonEmpty({StringValue(event, "reason"), "用户手动停止了当前任务。"});
    } else if (type == "tool_approval_required") {
      // The owner may be elsewhere: their windows hear that the bot waits.
      hub.Emit(static_cast<uint64_t>(session.user_id),
               agent::session::SessionEvent{.type = "tool_approval_required", .session_id = session_id});
    }
  };
  // Held like every turn's slot: a delete of the session or of its owner ends the run, which
  // then stores nothing.
  auto slot = ctx_.Service<kit::SessionRunSlots>().TryRun(session_id, session.user_id, background);
  // Without a free slot the runtime is not called at all. The conflict error then goes through the
  // same branch as a failed run, so the chat still gets a notice.
  Result<> ran = slot ? runtime->Run(slot->RunContext(), contract::RunInput(session_id, std::move(payload)), on_event)
                      : Result<>(Fail(std::string(kit::kSlotBusy), ErrorCode::kConflict));
  // Taken right after the run, so the time spent on sending is not counted as AI time.
  const std::string ai = CompactSince(run_start);
  const std::string first = first_output ? CompactDuration(*first_output - run_start) : "0s";
  auto total = [&] { return Between(received_at, SysClock::now()); };
  auto send = [&](const std::string& text) {
    return service_->SendSmartText(background, last.app_id, last.app_secret, last.receive_id, last.receive_id_type, text);
  };

  // The chat gets a fixed notice, and the error itself goes only to the log. If even the notice
  // cannot be sent, the card stays until remove_at_end takes it away on return.
  if (!ran) {
    log::Printf("[Feishu] AI 运行失败 session_id={} err={}", session_id, ran.error().message);
    const auto send_start = Steady::now();
    if (auto sent = send(std::string(channelcore::kRunFailedReply)); !sent)
      log::Printf("[Feishu] 发送异常提示失败 session_id={} err={}", session_id, sent.error().message);
    else
      card->Remove(Context::Background());
    log::Debugf(
        "[Feishu][Timing] batch_error session_id={} event_id={} batch_size={} first_output={} ai={} send_error_notice={} "
        "total={}",
        session_id, last.event_id, batch.size(), first, ai, CompactSince(send_start), total());
    return;
  }
  std::string reply = str::Trim(completed);
  // Streamed text stands in for a missing completed message only when no tool was used. The tokens
  // "Hel" and "lo" alone give "Hello"; with any tool event in the turn the reply stays empty, as
  // the text may be only a part of the way to an answer.
  if (reply.empty() && !tool_seen) reply = str::Trim(streamed);
  // Stripping comes after the choice, so it covers both sources. It can leave nothing, and the
  // turn then counts as one without a reply.
  reply = StripThinkingMarkup(reply);

  // A stopped turn sends no partial text; only its length is logged. It returns before the read
  // cursor moves, so the group lines it was given stay unread for the next turn.
  if (interrupted) {
    card->Remove(Context::Background());
    log::Printf("[Feishu] AI 回复已停止 session_id={} reason={} partial_chars={}", session_id, reason, RuneCount(reply));
    log::Debugf("[Feishu][Timing] batch_interrupted session_id={} event_id={} batch_size={} first_output={} ai={} total={} "
                "partial_chars={}",
                session_id, last.event_id, batch.size(), first, ai, total(), RuneCount(reply));
    return;
  }
  if (last.is_group && error_message.empty() && (!reply.empty() || tool_seen)) {
    if (auto moved = UpdateGroupReadCursor(session_id, last.role_id, last.read_until_id); !moved)
      log::Printf("[Feishu] 更新群聊已读坐标失败 session_id={} role_id={} err={}", session_id, last.role_id,
                  moved.error().message);
  }
  // A reply goes before an error: when a turn has both, only the reply is sent to the chat, and
  // the error has been shown on the card and logged.
  if (!reply.empty()) {
    const auto send_start = Steady::now();
    auto sent = send(reply);
    if (!sent) {
      log::Printf("[Feishu] 发送 AI 回复失败 session_id={} receive_id={} receive_id_type={} err={}", session_id,
                  last.receive_id, last.receive_id_type, sent.error().message);
      log::Debugf("[Feishu][Timing] batch_send_failed session_id={} event_id={} batch_size={} first_output={} ai={} "
                  "send={} total={}",
                  session_id, last.event_id, batch.size(), first, ai, CompactSince(send_start), total());
      return;
    }
    // The card goes only after the answer is out, so the chat is not left without a sign of the
    // turn in between.
    card->Remove(Context::Background());
    log::Printf("[Feishu] 已发送 AI 回复 session_id={} receive_id={} len={}", session_id, last.receive_id,
                RuneCount(reply));
    log::Debugf("[Feishu][Timing] batch_done session_id={} event_id={} batch_size={} first_output={} ai={} send={} "
                "total={} reply_chars={}",
                session_id, last.event_id, batch.size(), first, ai, CompactSince(send_start), total(), RuneCount(reply));
    return;
  }
  if (!error_message.empty()) {
    const auto send_start = Steady::now();
    if (auto sent = send(std::string(channelcore::kRunErrorReplyPrefix) + error_message); !sent)
      log::Printf("[Feishu] 发送错误提示失败 session_id={} err={}", session_id, sent.error().message);
    else
      card->Remove(Context::Background());
    log::Debugf("[Feishu][Timing] batch_empty_with_error session_id={} event_id={} batch_size={} first_output={} ai={} "
                "send={} total={}",
                session_id, last.event_id, batch.size(), first, ai, CompactSince(send_start), total());
    return;
  }
  // With no reply, error or interruption the chat gets no message. The head of the input is logged
  // so that the empty turn can be traced.
  log::Printf("[Feishu] AI 回复为空 session_id={} message={}", session_id, HeadRunes(turn_text, 120));
  log::Debugf("[Feishu][Timing] batch_empty session_id={} event_id={} batch_size={} first_output={} ai={} total={}",
              session_id, last.event_id, batch.size(), first, ai, total());
}

// Returns whether the request was accepted and the text to show for it. Pressing the button after
// the turn has ended is no failure: it gives true with a note that nothing is running.
std::pair<bool, std::string> Handler::StopAgentFromCardAction(int64_t channel_id, const Json& value) {
  const std::string session_id = StringValue(value, "session_id");
  if (session_id.empty()) return {false, "停止失败：缺少会话ID"};
  const std::string receive_id = StringValue(value, "receive_id");
  db::Database& db = *ctx_.db;
  // Unlike in HandleEvent, is_enabled is not asked for, so a turn that is still running can be
  // stopped after its channel was disabled.
  auto channel = db::Query(db, model::ChannelModel())
                     .Where("id = ? AND channel_type = ?", {db::V(channel_id), db::V("feishu")})
                     .Take();
  auto session = db::Query(db, model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
  // A stop counts only for this channel's own chat session: the button's value comes from outside.
  const bool ours = channel && *channel && session && *session && (*session)->user_id == (**channel).user_id &&
                    StringValue((*session)->Config(), "source") == "feishu" &&
                    IntValue((*session)->Config(), "channel_id") == channel_id &&
                    StringValue((*session)->Config(), "receive_id") == receive_id;
  // A missing channel, a missing session and a session of another chat all get the same answer.
  if (!ours) return {false, "停止失败：会话不存在"};
  const std::string runtime_name = str::Trim((*session)->runtime);
  auto runtime = ctx_.Service<kit::RuntimeRegistry>().Get(runtime_name.empty() ? "zede" : runtime_name);
  const bool stopped = runtime->Interrupt(session_id);
  if (!stopped) return {true, "当前没有正在运行的回复"};
  const std::string receive_type = FirstNonEmpty({StringValue(value, "receive_id_type"), "open_id"});
  const Json config = OpenedConfig(ctx_, **channel);
  const std::string app_id = StringValue(config, "app_id"), app_secret = StringValue(config, "app_secret");
  // The chat message needs a receiver and both credentials. Without them it is left out, but the
  // run has been interrupted all the same and the returned text says so.
  if (!receive_id.empty() && !app_id.empty() && !app_secret.empty()) {
    auto service = service_;
    const ContextPtr base = manager_.base();
    // Sent as a task of the manager, so the answer to the button press does not wait for the
    // platform. The values are copied into the task because this call has returned by the time it
    // may run.
    manager_.Spawn([service, base, app_id, app_secret, receive_id, receive_type, session_id] {
      if (auto sent = service->SendText(base, {app_id, app_secret, receive_id, receive_type, "已停止当前回复"}); !sent)
        log::Printf("[Feishu] 发送停止提示失败 session_id={} err={}", session_id, sent.error().message);
    });
  }
  return {true, "已停止当前回复"};
}

// Answers a command directly in the chat, without a turn. Its errors become the result of
// HandleEvent.
Result<> Handler::HandleControlCommand(const ContextPtr& ctx, const std::string& command, const std::string& session_id,
                                       const model::Channel& channel, const std::string& receive_id,
                                       const std::string& receive_id_type, const std::string& open_id) {
  const Json config = OpenedConfig(ctx_, channel);
  const std::string app_id = StringValue(config, "app_id"), app_secret = StringValue(config, "app_secret");
  // An empty receiver falls back to the user who sent the command, and an empty type to "open_id",
  // which fits that user's id.
  const std::string target = FirstNonEmpty({receive_id, open_id});
  const std::string target_type = FirstNonEmpty({receive_id_type, "open_id"});
  std::string reply;
  if (command == "/feishu_auth") {
    // The link works for the Feishu user who asked, on behalf of the channel's owner.
    auto state = ctx_.Service<feishuauth::OAuthStates>().Create(app_id, app_secret, "session_" + session_id, "",
                                                                channel.user_id, open_id);
    // The cause is replaced by a fixed message with an I/O code, so the caller does not see why
    // the state could not be made.
    if (!state) return Fail("创建飞书授权状态失败", ErrorCode::kIO);
    const std::string url = feishuauth::OAuthURL(feishuauth::OpenBaseURL(ctx_.settings), app_id,
                                                 ctx_.Service<feishuauth::RedirectAddress>().URI(), "", *state);
    // Always plain text: the state may hold "__", which would make the reply read as Markdown,
    // and a card would cut the long link into pieces and render its underscores away.
    auto sent = service_->SendText(ctx, {app_id, app_secret, target, target_type, "请打开以下链接完成飞书授权：\n" + url});
    if (!sent) return Fail(sent.error());
    return Ok();
  } else if (command == "/compact") {
    // This command and "/clear" are recognised, so they do not reach the agent as ordinary text,
    // but all they do is send the notice that they are not open.
    reply = "上下文压缩功能在当前运行时中" + std::string(kCommandNotice);
  } else if (command == "/clear") {
    reply = "上下文清理功能在当前运行时中" + std::string(kCommandNotice);
  } else {
    // A command with no branch here ends quietly: it is neither answered nor queued as a message.
    return Ok();
  }
  return service_->SendSmartText(ctx, app_id, app_secret, target, target_type, reply);
}

}  // namespace orv::agent::feishu
