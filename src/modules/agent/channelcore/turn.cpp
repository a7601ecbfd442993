// One chat message's turn: the group message stored without a run, the run of the session's
// runtime with the sender's mark, and the reply drawn from its events.
#include <cctype>
#include <utility>

#include "common/auth/auth.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/hub.h"
#include "platform/core/strings.h"

namespace orv::agent::channelcore {

namespace {

std::string TextAt(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : json::Dump(*it);
}

// Where the first `needle` (ASCII, lower case) lies in text at or after from, ignoring case.
size_t FindIgnoringCase(std::string_view text, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// What a turn's events leave behind, read once the run has returned.
struct TurnOutcome {
  std::string streamed;
  std::string completed;
  std::string error;
  bool used_tool = false;
  bool interrupted = false;

  void Take(const contract::Event& event) {
    const std::string type = json::GetString(event, "type");
    if (type == "text_token") streamed += TextAt(event, "token");
    else if (type == "message_delta") streamed += TextAt(event, "delta");
    else if (type == "tool_call_started" || type == "tool_use_done" || type == "tool_call_finished") used_tool = true;
    else if (type == "message_completed") completed = LastTextBlock(event.contains("content") ? event["content"] : Json());
    else if (type == "interrupted") interrupted = true;
    else if (type == "error") error = str::Trim(TextAt(event, "message"));
  }

  std::string Reply() const {
    std::string text = str::Trim(completed);
    if (text.empty() && !used_tool) text = str::Trim(streamed);
    return StripThinkBlocks(text);
  }
};

// A group message that does not address the bot: kept in the session, no run.
Result<> StoreWithoutRun(db::Database& db, const model::Session& bound, const std::string& text) {
  auto stored = session::CreateSessionMessage(db, bound.session_id, "user",
                                              Json::array({{{"type", "text"}, {"text", text}}}), "completed");
  if (!stored) return Fail(Wrap("store group message", stored.error()));
  return Ok();
}

// The run's "_channel_sender": who spoke, and whether the owner allowed them.
Json SenderMark(const InboundMessage& message, db::Executor& ex) {
  Json channel_config = Json::object();
  if (auto channel = db::FindById(ex, model::ChannelModel(), static_cast<int64_t>(message.channel_id)))
    channel_config = json::Parse(channel->config_json).value_or(Json::object());
  return {{"platform", message.platform},
          {"channel_id", message.channel_id},
          {"sender_id", message.sender_id},
          {"allowed", SenderAllowed(channel_config, message.sender_id)}};
}

Result<> Reply(ReplySink* sink, const std::string& text) {
  if (!sink) return Ok();
  return sink->SendText(Context::Background(), text);
}

}  // namespace

std::string InboundText(const InboundMessage& message) {
  std::string text = str::Trim(message.text);
  if (!message.IsGroup()) return text;
  std::string chat = str::Trim(message.conversation_name);
  if (chat.empty()) chat = "群聊";
  std::string sender = str::Trim(message.sender_name);
  if (sender.empty()) sender = str::Trim(message.sender_id);
  if (sender.empty()) sender = "用户";
  return "[" + chat + "]\n" + sender + "：" + text;
}

std::string StripThinkBlocks(std::string_view input) {
  std::string text(input);
  for (;;) {
    const size_t open = FindIgnoringCase(text, "<think>", 0);
    if (open == std::string::npos) break;
    const size_t close = FindIgnoringCase(text, "</think>", open + 7);
    if (close == std::string::npos) {
      text.resize(open);
      break;
    }
    text.erase(open, close + 8 - open);
  }
  return str::Trim(text);
}

std::string LastTextBlock(const Json& content) {
  std::string last;
  if (!content.is_array()) return last;
  for (const auto& block : content) {
    if (!block.is_object() || str::Trim(TextAt(block, "type")) != "text") continue;
    std::string text = str::Trim(TextAt(block, "text"));
    if (!text.empty()) last = std::move(text);
  }
  return last;
}

bool SenderAllowed(const Json& channel_config, std::string_view sender_id) {
  if (!channel_config.is_object()) return false;
  // The owner's own account on the platform speaks for the owner: the Weixin account that
  // scanned the bot's code, the Feishu open id the owner entered.
  for (const char* key : {"owner_weixin_user_id", "owner_open_id"}) {
    auto owner = channel_config.find(key);
    if (owner == channel_config.end() || !owner->is_string()) continue;
    const std::string id = str::Trim(sender_id);
    if (!id.empty() && str::Trim(owner->get<std::string>()) == id) return true;
  }
  auto list = channel_config.find("allowed_sender_ids");
  if (list == channel_config.end() || !list->is_array()) return false;
  const std::string id = str::Trim(sender_id);
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    const std::string allowed = str::Trim(entry.get<std::string>());
    if (allowed == "*" || (!id.empty() && allowed == id)) return true;
  }
  return false;
}

Handled Orchestrator::Handle(const ContextPtr& ctx, ReplySink* sink, const InboundMessage& message) {
  auto bound = PrepareSession(message);
  if (!bound) return {.result = {}, .error = bound.error()};
  db::Database& db = *ctx_.db;
  const std::string text = InboundText(message);
  Handled handled{.result = {.session_id = bound->session_id}, .error = std::nullopt};
  if (message.IsGroup() && !message.mentioned) {
    if (auto stored = StoreWithoutRun(db, *bound, text); !stored) handled.error = stored.error();
    return handled;
  }

  auto turn = ctx_.Service<ChannelLocks>().sessions.Lock(bound->session_id);
  const std::string runtime_name = str::Trim(bound->runtime);
  auto runtime = ctx_.Service<kit::RuntimeRegistry>().Get(runtime_name.empty() ? "zede" : runtime_name);
  Json payload = {{"message", text}, {"_channel_sender", SenderMark(message, db)}};
  if (std::string token = auth::HybridRemoteAuthorization(ctx_, bound->user_id); !token.empty())
    payload["_hybrid_remote_authorization"] = std::move(token);

  auto& hub = ctx_.Service<session::EventHub>();
  TurnOutcome outcome;
  // Like every turn, it holds its session's run slot: a delete of the session or of its owner
  // ends it (a wait for the owner's approval as refused) and it stores nothing afterwards.
  auto slot = ctx_.Service<kit::SessionRunSlots>().TryRun(bound->session_id, bound->user_id, ctx);
  if (!slot) {
    (void)Reply(sink, std::string(kRunFailedReply));
    handled.error = Error{0, std::string(kit::kSlotBusy), ErrorCode::kConflict};
    return handled;
  }
  auto ran = runtime->Run(slot->RunContext(), contract::RunInput(bound->session_id, std::move(payload)),
                          [&](const contract::Event& event) {
                            if (sink) sink->OnEvent(event);
                            // The owner may be elsewhere: their windows hear that the bot waits.
                            if (json::GetString(event, "type") == "tool_approval_required")
                              hub.Emit(static_cast<uint64_t>(bound->user_id),
                                       session::SessionEvent{.type = "tool_approval_required",
                                                             .session_id = bound->session_id});
                            outcome.Take(event);
                          });
  if (!ran) {
    (void)Reply(sink, std::string(kRunFailedReply));
    handled.error = ran.error();
    return handled;
  }
  handled.result.text = outcome.Reply();
  if (outcome.interrupted) {
    handled.result.interrupted = true;
    return handled;
  }
  if (!handled.result.text.empty()) {
    if (auto sent = Reply(sink, handled.result.text); !sent) handled.error = sent.error();
    return handled;
  }
  if (!outcome.error.empty()) {
    if (auto sent = Reply(sink, std::string(kRunErrorReplyPrefix) + outcome.error); !sent) handled.error = sent.error();
  }
  return handled;
}

}  // namespace orv::agent::channelcore
