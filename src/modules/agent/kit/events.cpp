/*
 * Stamps the events of a session's turn, buffers them, and passes them to the caller's sink and to
 * follower queues. One mutex guards the session map, and each queue has its own; sinks, queue
 * calls and database work run after the map's lock is released, so a slow client or query doesn't
 * hold up other sessions. Begin must succeed before a turn emits, and End must follow it, or the
 * session stays active and refuses the next turn. Replay joins the buffered past to a live queue.
 */
#include "modules/agent/kit/events.h"

#include <utility>

#include "modules/agent/model/session.h"
#include "platform/core/context_wait.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::kit {

bool IsDone(const Event& event) { return event.is_object() && json::GetString(event, "type") == "done"; }

// ---------------------------------------------------------------------------------------------
// EventQueue

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {}

// Refuses instead of waiting, so one slow follower can't stall the turn. With a capacity of 64 and
// 64 events waiting, the next ordinary event is lost to this follower, but a "done" still fits
// because it sits in its own slot; Size() is then 65. While a "done" is kept, nothing further is
// taken, so it stays last.
bool EventQueue::Offer(const StampedEvent& event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (IsDone(*event)) {
      if (done_) return false;
      done_ = event;
    } else {
      if (done_ || events_.size() >= capacity_) return false;
      events_.push_back(event);
    }
  }
  cv_.notify_one();
  return true;
}

StampedEvent EventQueue::Next(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  WaitCondition(ctx, lock, cv_, [&] { return closed_ || !events_.empty() || done_ || ended_; });
  // Closing or cancelling wins over queued events: whatever still waits is not delivered.
  // MarkEnded differs, as it lets the queue drain first.
  if (closed_ || (ctx && ctx->Done())) return nullptr;
  if (!events_.empty()) {
    StampedEvent next = std::move(events_.front());
    events_.pop_front();
    return next;
  }
  return std::exchange(done_, nullptr);  // empty when the turn ended without one
}

void EventQueue::MarkEnded() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  // The end of a turn concerns every waiter, whereas one offered event needs to wake only one.
  cv_.notify_all();
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
    done_.reset();
  }
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size() + (done_ ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// RunEvents

RunEvents::RunEvents(db::DB db, size_t follower_queue_limit)
    : db_(std::move(db)), follower_queue_limit_(follower_queue_limit) {}

bool RunEvents::Begin(const std::string& session_id) {
  std::lock_guard lock(mu_);
  SessionEvents& s = sessions_[session_id];
  if (s.active) return false;
  s.active = true;
  // Followers are left in place, so a queue subscribed before the turn receives its events from
  // serial 1.
  s.buffer.clear();
  s.serial = 0;
  return true;
}

void RunEvents::End(const std::string& session_id) {
  std::vector<std::shared_ptr<EventQueue>> followers;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    it->second.active = false;
    // Copied first because SessionTurnEnded may erase this entry, and its follower set with it.
    // The shared pointers keep the queues alive for the calls below.
    followers.assign(it->second.followers.begin(), it->second.followers.end());
    SessionTurnEnded(sessions_, session_id);
  }
  for (const auto& q : followers) q->MarkEnded();
}

void RunEvents::Forget(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ForgetSessionEntry(sessions_, session_id);
}

bool RunEvents::Active(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.active;
}

// Leaves the active flag and the followers alone, so a running turn goes on and its next event
// gets serial 1 again.
void RunEvents::Reset(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      it->second.buffer.clear();
      it->second.serial = 0;
    }
  }
  ClearStored(session_id);
}

void RunEvents::ClearStored(const std::string& session_id) {
  if (!db_) return;
  (void)db::DeleteWhere(*db_, model::EventModel(), "session_id = ?", {db::V(session_id)});
}

StampedEvent RunEvents::Stamp(SessionEvents& s, Event event) {
  // Increments before use: a serial of 0 after Begin gives the first event 1. The caller must hold
  // mu_. The event becomes const afterwards, so the buffer and all queues can share one object
  // without copying.
  event["serial"] = ++s.serial;
  return std::make_shared<const Event>(std::move(event));
}

namespace {

// The one-level copy of an event with its timestamp; the serial is added under the lock.
Event CopyWithTimestamp(const Event& event) {
  // A non-object is replaced by an empty object so that the named fields can be set on it.
  Event copy = event.is_object() ? event : Event::object();
  if (!copy.contains("timestamp")) copy["timestamp"] = json::FromTime(Time::Now());
  return copy;
}

}  // namespace

// Takes a serial without buffering or sending the event. If the last emitted event had serial 4,
// the prepared one gets 5 and the next Emit 6, which leaves a gap in the buffer.
Event RunEvents::Prepare(const std::string& session_id, const Event& event) {
  Event copy = CopyWithTimestamp(event);
  std::lock_guard lock(mu_);
  copy["serial"] = ++sessions_[session_id].serial;
  return copy;
}

void RunEvents::Emit(const std::string& session_id, const EmitFunc& sink, const Event& event) {
  Event copy = CopyWithTimestamp(event);
  StampedEvent stamped;
  std::vector<std::shared_ptr<EventQueue>> followers;
  {
    std::lock_guard lock(mu_);
    SessionEvents& s = sessions_[session_id];
    stamped = Stamp(s, std::move(copy));
    s.buffer.push_back(stamped);
    // After 501 events the one with serial 1 is dropped and 2 to 501 remain.
    if (s.buffer.size() > kEventBufferLimit) s.buffer.pop_front();
    followers.assign(s.followers.begin(), s.followers.end());
  }
  if (sink) sink(*stamped);
  // A queue removed meanwhile is closed and refuses the offer.
  for (const auto& q : followers) q->Offer(stamped);
}

EmitFunc RunEvents::SinkFor(const std::string& session_id, EmitFunc caller_sink) {
  // The sink captures this object by pointer, so it must not be called after the RunEvents is
  // gone. The id and the caller's sink are held by value.
  return [this, session_id, caller_sink = std::move(caller_sink)](const Event& event) {
    Emit(session_id, caller_sink, event);
  };
}

RunEvents::Snapshot RunEvents::Snap(const std::string& session_id) const {
  Snapshot snap;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return snap;
  snap.active = it->second.active;
  snap.events.reserve(it->second.buffer.size());
  for (const auto& e : it->second.buffer) snap.events.push_back(*e);
  return snap;
}

std::shared_ptr<EventQueue> RunEvents::Subscribe(const std::string& session_id) {
  auto queue = std::make_shared<EventQueue>(follower_queue_limit_);
  std::lock_guard lock(mu_);
  sessions_[session_id].followers.insert(queue);
  return queue;
}

void RunEvents::Unsubscribe(const std::string& session_id, const std::shared_ptr<EventQueue>& queue) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) it->second.followers.erase(queue);
  }
  // Closing wakes a follower blocked in Next and drops what it had not read. It happens even when
  // the session's entry is already gone.
  queue->Close();
}

size_t RunEvents::FollowerCount(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.followers.size();
}

void RunEvents::Replay(const ContextPtr& ctx, const std::string& session_id, const EmitFunc& sink) {
  // The copy, the active flag and the subscription are taken under one hold of the lock, so
  // every later event of the turn lands in the queue. A turn whose "done" is already in the
  // copy has nothing left to follow.
  std::vector<StampedEvent> copy;
  bool active = false;
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      SessionEvents& s = it->second;
      copy.assign(s.buffer.begin(), s.buffer.end());
      active = s.active;
      if (active && (copy.empty() || !IsDone(*copy.back()))) {
        queue = std::make_shared<EventQueue>(follower_queue_limit_);
        s.followers.insert(queue);
      }
    }
  }

  std::vector<Event> stored;
  // Read after the lock is released, as this is a database query. An active turn with an empty
  // buffer skips it, so an older turn's events are not sent ahead of the live ones.
  if (copy.empty() && !active) stored = LoadStored(session_id);
  for (const auto& e : copy) sink(*e);
  for (const auto& e : stored) sink(e);

  if (queue) {
    Follow(ctx, session_id, queue, sink);
    return;
  }
  if (active) return;  // the copy ended with the turn's "done"
  // Judged by the last event sent, from whichever source was used; with nothing sent at all it is
  // false, so the client still gets an idle "done".
  const bool ended_with_done = !copy.empty() ? IsDone(*copy.back()) : !stored.empty() && IsDone(stored.back());
  if (!ended_with_done) sink(Event{{"type", "done"}, {"status", "idle"}});
}

void RunEvents::Follow(const ContextPtr& ctx, const std::string& session_id,
                       const std::shared_ptr<EventQueue>& queue, const EmitFunc& sink) {
  bool saw_done = false;
  while (StampedEvent e = queue->Next(ctx)) {
    sink(*e);
    if (IsDone(*e)) {
      saw_done = true;
      break;
    }
  }
  // Must be read before Unsubscribe, which closes the queue itself and would make every follower
  // look cancelled.
  const bool cancelled = queue->Closed() || (ctx && ctx->Done());
  Unsubscribe(session_id, queue);
  // The turn ended without a "done" of its own: the follower still learns that it is over.
  if (!saw_done && !cancelled) sink(Event{{"type", "done"}, {"status", "idle"}});
}

std::vector<Event> RunEvents::LoadStored(const std::string& session_id) const {
  std::vector<Event> events;
  if (!db_) return events;
  auto rows = db::Query(*db_, model::EventModel())
                  .Where("session_id = ?", {db::V(session_id)})
                  .Order("serial ASC")
                  .Limit(kStoredEventLimit)
                  .All();
  if (!rows) return events;
  for (const auto& row : *rows) {
    auto decoded = json::Parse(row.payload);
    if (decoded && decoded->is_object()) events.push_back(std::move(*decoded));
  }
  return events;
}

}  // namespace orv::agent::kit
