#pragma once
// The session event hub: tells a user's open windows that the messages of one of their
// sessions changed outside a run they stream themselves. Events live only in memory; a window
// that is not connected when one is offered never sees it.
//
// Each open event stream has its own small queue. Offers copy the user's queues under the read
// lock and fill them outside it without waiting: a window that does not read loses events, and
// no offer ever waits for a window.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "platform/json/json_fwd.h"

namespace orv::agent::session {

struct SessionEvent {
  std::string type;
  std::string session_id;
  std::string message_id;
  int64_t count = 0;
  std::string occurred_at;  // local time, RFC 3339 in whole seconds

  // "messages_changed" for a session, stamped now.
  static SessionEvent MessagesChanged(std::string session_id, std::string message_id, int64_t count);
  // The keys in this order; the last four only when not empty or zero.
  Json ToJson() const;
};

// One open stream's share of the hub. Read by that stream alone.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 8;

  // Adds the event unless the queue is full; never waits for the reader.
  bool Offer(const SessionEvent& event);
  // The next event, or nothing once the timeout passes or Wake was called.
  std::optional<SessionEvent> Next(std::chrono::steady_clock::duration timeout);
  // Ends a waiting Next (and every later one) at once.
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SessionEvent> events_;
  bool woken_ = false;
};

class EventHub {
 public:
  std::shared_ptr<EventQueue> Subscribe(uint64_t user_id);
  // The user's entry goes with its last queue.
  void Unsubscribe(uint64_t user_id, const std::shared_ptr<EventQueue>& queue);
  // Offers the event to every open stream of the user.
  void Emit(uint64_t user_id, const SessionEvent& event);
  // How many streams the user has open.
  size_t Streams(uint64_t user_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::set<std::shared_ptr<EventQueue>>> subscribers_;
};

}  // namespace orv::agent::session
