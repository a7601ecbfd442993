/*
 * Copies an emitted event into the queues of the matching subscriptions and then runs their wake
 * functions; the reader takes events back out with Next, and LocalEventJson turns one into JSON.
 * Emit takes the hub's lock and then a queue's, while Next and Queued take the queue's alone, so
 * that order must stay.
 */
#include "modules/lan/hub.h"

#include <vector>

#include "platform/json/json.h"

namespace orv::lan {

Json LocalEventJson(const LocalEvent& e) {
  Json out = Json::object();
  out["type"] = e.type;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  // An absent number means 0 to the reader: a progress of 0 writes no key, 40 writes 40.
  auto number = [&](const char* key, int64_t value) {
    if (value != 0) out[key] = value;
  };
  text("conversation_id", e.conversation_id);
  text("session_id", e.session_id);
  text("message_id", e.message_id);
  text("node_id", e.node_id);
  text("file_path", e.file_path);
  text("local_file_path", e.local_file_path);
  text("file_name", e.file_name);
  text("transfer_direction", e.transfer_direction);
  text("transfer_status", e.transfer_status);
  number("transferred_bytes", e.transferred_bytes);
  number("total_bytes", e.total_bytes);
  number("progress", e.progress);
  text("error", e.error);
  return out;
}

std::optional<LocalEvent> EventHub::Subscription::Next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  LocalEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

size_t EventHub::Subscription::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(int64_t user_id, std::function<void()> wake) {
  auto subscription = std::make_shared<Subscription>();
  // Set before the insert, since Emit reads both fields without the queue's lock.
  subscription->user_id_ = user_id;
  subscription->wake_ = std::move(wake);
  std::unique_lock lock(mu_);
  subscribers_.insert(subscription);
  return subscription;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::unique_lock lock(mu_);
  subscribers_.erase(subscription);
}

void EventHub::Emit(int64_t user_id, const LocalEvent& event) {
  std::vector<std::shared_ptr<Subscription>> woken;
  {
    std::shared_lock lock(mu_);
    for (const auto& s : subscribers_) {
      if (s->user_id_ != user_id) continue;
      std::lock_guard queue_lock(s->mu_);
      // With 32 events waiting the 33rd is skipped, and its subscriber is not woken for it.
      if (s->queue_.size() >= kQueueSize) continue;
      s->queue_.push_back(event);
      woken.push_back(s);
    }
  }
  // Both locks are released by now, so a wake may call Next or Unsubscribe. The shared pointers in
  // woken keep a subscription alive if it is removed meanwhile.
  for (const auto& s : woken)
    if (s->wake_) s->wake_();
}

}  // namespace orv::lan
