#include "modules/agent/session/hub.h"

#include <algorithm>
#include <vector>

#include "modules/agent/session/session.h"
#include "modules/agent/session/stream_sse.h"
#include "platform/core/time.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 25s;
constexpr size_t kQueuedEvents = 8;  // unsent events one stream holds; later ones are dropped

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

uint64_t EventHub::NextStreamId() { return next_id_.fetch_add(1); }

void EventHub::Subscribe(uint64_t user_id, uint64_t stream_id, std::shared_ptr<http::DetachedStream> stream,
                         size_t limit) {
  std::vector<std::shared_ptr<http::DetachedStream>> surplus;
  {
    std::unique_lock lock(mu_);
    auto& streams = subscribers_[user_id];
    streams.push_back(Entry{stream_id, std::move(stream)});
    const size_t keep = std::max<size_t>(limit, 1);
    while (streams.size() > keep) {
      surplus.push_back(std::move(streams.front().stream));
      streams.erase(streams.begin());
    }
  }
  for (auto& oldest : surplus) oldest->Close();
}

void EventHub::Unsubscribe(uint64_t user_id, uint64_t stream_id) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(user_id);
  if (it == subscribers_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.id == stream_id; });
  if (it->second.empty()) subscribers_.erase(it);
}

void EventHub::Emit(uint64_t user_id, const SessionEvent& event) {
  std::vector<std::shared_ptr<http::DetachedStream>> streams;
  {
    std::shared_lock lock(mu_);
    if (auto it = subscribers_.find(user_id); it != subscribers_.end())
      for (const auto& entry : it->second) streams.push_back(entry.stream);
  }
  if (streams.empty()) return;
  const std::string frame = "data: " + json::Dump(event.ToJson()) + "\n\n";
  for (auto& stream : streams) stream->Send(frame);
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
// a heartbeat comment when none came for a while. The handler opens the stream and returns;
// the stream waits on the connection without a thread.
void StreamSessionEvents(const std::shared_ptr<EventHub>& hub, size_t per_user, http::ResponseWriter& w,
                         http::Request& r, const identity::User& user) {
  SSEStream sse(w, r.ctx);
  sse.SetHeaders(true);
  const auto user_id = static_cast<uint64_t>(user.id);
  const uint64_t stream_id = hub->NextStreamId();
  http::DetachOptions options;
  options.max_pending = kQueuedEvents;
  options.keepalive = kHeartbeat;
  options.keepalive_bytes = ": heartbeat\n\n";
  options.on_end = [weak = std::weak_ptr<EventHub>(hub), user_id, stream_id] {
    if (auto hub = weak.lock()) hub->Unsubscribe(user_id, stream_id);
  };
  auto stream = http::Detach(w, std::move(options));
  if (!stream) return;  // a HEAD request, or the client already left
  hub->Subscribe(user_id, stream_id, stream, per_user);
  if (stream->Closed()) {
    hub->Unsubscribe(user_id, stream_id);  // it ended before it was added
    return;
  }
  // Only once subscribed: a client that has read this misses no later event.
  stream->Send(": connected\n\n");
}

}  // namespace

void MountSessionEvents(orv::contract::Group& g, const Module& m) {
  const auto per_user = static_cast<size_t>(m.ctx.settings.Sys.MaxEventStreamsPerUser());
  g.Get("/session-events", orv::contract::Access::kSignedIn,
        [hub = m.events, per_user](const orv::contract::ModuleContext&, http::ResponseWriter& w, http::Request& r,
                                   const identity::User& user) { StreamSessionEvents(hub, per_user, w, r, user); })
      .Does("SessionEvents", "Events of every session of the caller: new messages, unread counts, runs")
      .Streams<SessionEventAnswer>();
}

}  // namespace orv::agent::session
