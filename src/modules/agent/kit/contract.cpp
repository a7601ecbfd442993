/*
 * Turns a request's JSON body into the typed members of a run input. Text, flags and ids are
 * type-checked before they are read, so a missing or mistyped value leaves the member empty or
 * false instead of failing the turn.
 */
#include "modules/agent/kit/contract.h"

namespace orv::agent::contract {

namespace {

std::string TextAt(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HoldsText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string();
}

}  // namespace

RunInput::RunInput(std::string id, Json body) : session_id(std::move(id)), payload(std::move(body)) {
  if (!payload.is_object()) return;
  has_message = HoldsText(payload, "message") || HoldsText(payload, "content");
  // The type decides, not the length: {"message": "", "content": "hi"} gives an empty message with
  // has_message true, while {"message": 5, "content": "hi"} falls back to "hi".
  message = HoldsText(payload, "message") ? TextAt(payload, "message") : TextAt(payload, "content");
  auto skip = payload.find("skip_user_save");
  skip_user_save = skip != payload.end() && skip->is_boolean() && skip->get<bool>();
  model = TextAt(payload, "model");
  remote_authorization = TextAt(payload, "_hybrid_remote_authorization");
  if (auto voice = payload.find("voice_context"); voice != payload.end()) voice_context = *voice;
  auto task = payload.find("scheduled_task_id");
  // The sign is checked before the unsigned read, since -1 would otherwise become a huge id; 0 is
  // accepted.
  if (task != payload.end() && task->is_number_integer() && task->get<int64_t>() >= 0)
    scheduled_task_id = task->get<uint64_t>();
  if (auto sender = payload.find("_channel_sender"); sender != payload.end() && sender->is_object()) {
    OutsideSender mark;
    mark.platform = TextAt(*sender, "platform");
    mark.sender_id = TextAt(*sender, "sender_id");
    auto channel = sender->find("channel_id");
    if (channel != sender->end() && channel->is_number_integer() && channel->get<int64_t>() >= 0)
      mark.channel_id = channel->get<uint64_t>();
    auto allowed = sender->find("allowed");
    // A sender object without a boolean "allowed" counts as not allowed, so RestrictedSender() is
    // then true.
    mark.allowed = allowed != sender->end() && allowed->is_boolean() && allowed->get<bool>();
    outside_sender = std::move(mark);
  }
}

}  // namespace orv::agent::contract
