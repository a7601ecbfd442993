#include "modules/agent/session/hub.h"

#include <vector>

#include "modules/agent/session/session.h"
#include "modules/agent/session/stream_sse.h"
#include "platform/core/time.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 25s;

}  // namespace

SessionEvent SessionEvent::MessagesChanged(std::string session_id, std::string message_id, int64_t count) {
  return SessionEvent{"messages_changed", std::move(session_id), std::move(message_id), count, Time::Now().RFC3339()};
}

Json SessionEvent::ToJson() const {
  Json j = Json::object();
  j["type"] = type;
  if (!session_id.empty()) j["session_id"] = session_id;
  if (!message_id.empty()) j["message_id"] = message_id;
  if (count != 0) j["count"] = count;
  if (!occurred_at.empty()) j["occurred_at"] = occurred_at;
  return j;
}

bool EventQueue::Offer(const SessionEvent& event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kCapacity) return false;
    events_.push_back(event);
  }
  cv_.notify_one();
  return true;
}

std::optional<SessionEvent> EventQueue::Next(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return woken_ || !events_.empty(); });
  if (woken_ || events_.empty()) return std::nullopt;
  SessionEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<EventQueue> EventHub::Subscribe(uint64_t user_id) {
  auto queue = std::make_shared<EventQueue>();
  std::unique_lock lock(mu_);
  subscribers_[user_id].insert(queue);
  return queue;
}

void EventHub::Unsubscribe(uint64_t user_id, const std::shared_ptr<EventQueue>& queue) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(user_id);
  if (it == subscribers_.end()) return;
  it->second.erase(queue);
  if (it->second.empty()) subscribers_.erase(it);
}

void EventHub::Emit(uint64_t user_id, const SessionEvent& event) {
  std::vector<std::shared_ptr<EventQueue>> queues;
  {
    std::shared_lock lock(mu_);
    if (auto it = subscribers_.find(user_id); it != subscribers_.end()) queues.assign(it->second.begin(), it->second.end());
  }
  for (auto& queue : queues) queue->Offer(event);
}

size_t EventHub::Streams(uint64_t user_id) const {
  std::shared_lock lock(mu_);
  auto it = subscribers_.find(user_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

std::shared_ptr<EventHub> MakeEventHub(const orv::contract::ModuleContext& ctx) {
  // Shares ownership of the services that hold the hub.
  return std::shared_ptr<EventHub>(ctx.services, &ctx.Service<EventHub>());
}

namespace {

// The user's notifications until the client leaves (or the server stops): events as they come,
// a heartbeat comment when none came for a while.
void StreamSessionEvents(EventHub& hub, http::ResponseWriter& w, http::Request& r, const identity::User& user) {
  SSEStream sse(w, r.ctx);
  sse.SetHeaders(true);
  const auto user_id = static_cast<uint64_t>(user.id);
  auto queue = hub.Subscribe(user_id);
  uint64_t wake = r.ctx->OnDone([queue] { queue->Wake(); });
  sse.Comment("connected");
  auto next_beat = std::chrono::steady_clock::now() + kHeartbeat;
  while (!r.ctx->Done()) {
    auto event = queue->Next(next_beat - std::chrono::steady_clock::now());
    if (event) {
      sse.Event(event->ToJson());
    } else if (!r.ctx->Done() && std::chrono::steady_clock::now() >= next_beat) {
      sse.Comment("heartbeat");
      next_beat += kHeartbeat;
    }
  }
  r.ctx->RemoveOnDone(wake);
  hub.Unsubscribe(user_id, queue);
}

}  // namespace

void MountSessionEvents(orv::contract::Group& g, const Module& m) {
  g.Get("/session-events", orv::contract::Access::kSignedIn,
        [hub = m.events](const orv::contract::ModuleContext&, http::ResponseWriter& w, http::Request& r,
                         const identity::User& user) { StreamSessionEvents(*hub, w, r, user); });
}

}  // namespace orv::agent::session
