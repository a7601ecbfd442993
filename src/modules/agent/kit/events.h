#pragma once
// The event path of a runtime's turns, shared by every runtime that keeps them itself. Every
// event of a turn or compaction is stamped with the session's next serial and a timestamp, kept
// in the session's buffer of the latest 500, handed to the sink of the caller that started the
// turn, and offered to every live follower. Replay sends a reconnecting client the latest turn
// again and then follows it live.
//
// The active flag of a session lives here too, beside its buffer, so that a follower decides
// "replay and follow" or "replay and stop" under the same lock that orders the events: an event
// is either in the copy a follower takes or in its queue, never in neither, and the one "done"
// of a turn always reaches it.
//
// How run control uses it, per turn:
//   if (!events.Begin(id)) -> busy        // active, empty buffer, serial back to 0
//   events.ClearStored(id);               // outside any lock of the caller
//   auto sink = events.SinkFor(id, caller_sink);   // for the loop, compaction, approvals
//   ... sink(event) ...; sink({"type": "done"});
//   events.End(id);
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "platform/core/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::kit {

using contract::EmitFunc;
using contract::Event;
using StampedEvent = std::shared_ptr<const Event>;

inline constexpr size_t kEventBufferLimit = 500;
inline constexpr size_t kFollowerQueueLimit = 64;
inline constexpr int64_t kStoredEventLimit = 1000;
// Sessions whose turn has ended and that nobody follows keep that turn for a reconnecting
// client; only this many of them, those whose turns ended last, so that what a runtime keeps
// is bounded by the sessions running or followed, not by every session that ever ran.
inline constexpr size_t kIdleSessionsKept = 64;

bool IsDone(const Event& event);

// The bookkeeping of a runtime's map of session entries (each with `active`, `followers`,
// `ended`: when its last turn ended, and `forgotten`). A deleted session's entry goes at once,
// or when its running turn ends.
template <class Entry>
void ForgetSessionEntry(std::map<std::string, Entry>& sessions, const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  if (it->second.active) it->second.forgotten = true;
  else sessions.erase(it);
}

// The session's turn has ended (its entry is idle): drops it when the session was deleted,
// else the idle, unfollowed entries beyond the kIdleSessionsKept whose turns ended last.
template <class Entry>
void SessionTurnEnded(std::map<std::string, Entry>& sessions, const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  if (it->second.forgotten) {
    sessions.erase(it);
    return;
  }
  it->second.ended = std::chrono::steady_clock::now().time_since_epoch().count();
  using Iter = typename std::map<std::string, Entry>::iterator;
  std::vector<Iter> idle;
  for (Iter e = sessions.begin(); e != sessions.end(); ++e)
    if (!e->second.active && e->second.followers.empty()) idle.push_back(e);
  if (idle.size() <= kIdleSessionsKept) return;
  const auto oldest_end = idle.begin() + static_cast<std::ptrdiff_t>(idle.size() - kIdleSessionsKept);
  std::nth_element(idle.begin(), oldest_end, idle.end(),
                   [](const Iter& a, const Iter& b) { return a->second.ended < b->second.ended; });
  for (auto e = idle.begin(); e != oldest_end; ++e) sessions.erase(*e);
}

// A follower's queue. Offers never wait: a full queue misses the event, except a "done",
// which is kept aside so that the follower always learns that the turn ended. A closed queue
// takes nothing.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kFollowerQueueLimit);

  // False when the event was not taken (closed, full, or a second "done").
  bool Offer(const StampedEvent& event);
  // The next event in order, the kept "done" last. Empty when the queue is closed, when the
  // turn ended (MarkEnded) and everything was taken, or when ctx is done.
  StampedEvent Next(const ContextPtr& ctx);
  // The turn ended: Next stops waiting once the queue is drained.
  void MarkEnded();
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StampedEvent> events_;
  StampedEvent done_;
  bool ended_ = false;
  bool closed_ = false;
};

class RunEvents {
 public:
  // follower_queue_limit: room per follower (64 in the server; tests may give more).
  explicit RunEvents(db::DB db, size_t follower_queue_limit = kFollowerQueueLimit);

  // --- run control ---
  // Starts a turn or compaction: false (and nothing changes) when the session is active;
  // otherwise the session becomes active with an empty buffer, and its next event gets serial 1.
  bool Begin(const std::string& session_id);
  // The turn is over: the session is idle; followers still waiting stop once they have read
  // what is queued (a turn that ended without "done" then gets the idle "done" from Replay).
  void End(const std::string& session_id);
  bool Active(const std::string& session_id) const;
  // Empties the session's buffer, restarts its serials and clears its stored events.
  void Reset(const std::string& session_id);
  // Deletes the session's stored events; failures are ignored.
  void ClearStored(const std::string& session_id);
  // The session is deleted: its buffer goes now, or when its running turn ends.
  void Forget(const std::string& session_id);

  // --- the event path ---
  // A one-level copy of the event (a non-object counts as empty) with the session's next
  // "serial" and a "timestamp" (kept when the event has one).
  Event Prepare(const std::string& session_id, const Event& event);
  // Stamps, buffers, calls the sink (outside the lock) and offers the event to the followers.
  void Emit(const std::string& session_id, const EmitFunc& sink, const Event& event);
  // A sink that sends every event through Emit for this session and the caller's sink.
  EmitFunc SinkFor(const std::string& session_id, EmitFunc caller_sink);

  struct Snapshot {
    std::vector<Event> events;
    bool active = false;
  };
  Snapshot Snap(const std::string& session_id) const;
  std::shared_ptr<EventQueue> Subscribe(const std::string& session_id);
  void Unsubscribe(const std::string& session_id, const std::shared_ptr<EventQueue>& queue);
  size_t FollowerCount(const std::string& session_id) const;

  // Sends the latest turn again (the stored events when none is buffered and the session is
  // idle); during a turn follows it until its "done" or until ctx ends. A session that is idle
  // and whose events do not end with "done" gets {"type": "done", "status": "idle"}.
  void Replay(const ContextPtr& ctx, const std::string& session_id, const EmitFunc& sink);

  // The stored events of the session, lowest serials first, at most 1000; rows whose payload
  // is not a JSON object are skipped.
  std::vector<Event> LoadStored(const std::string& session_id) const;

 private:
  struct SessionEvents {
    std::deque<StampedEvent> buffer;
    int64_t serial = 0;
    bool active = false;
    std::set<std::shared_ptr<EventQueue>> followers;
    int64_t ended = 0;  // steady clock of the end of its latest turn
    bool forgotten = false;
  };

  StampedEvent Stamp(SessionEvents& s, Event event);
  void Follow(const ContextPtr& ctx, const std::string& session_id, const std::shared_ptr<EventQueue>& queue,
              const EmitFunc& sink);

  db::DB db_;
  const size_t follower_queue_limit_;
  mutable std::mutex mu_;
  std::map<std::string, SessionEvents> sessions_;
};

}  // namespace orv::agent::kit
