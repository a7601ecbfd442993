#pragma once
// The session event hub: tells a user's open windows that the messages of one of their
// sessions changed outside a run they stream themselves. Events live only in memory; a window
// that is not connected when one is offered never sees it.
//
// Each open event stream is a detached answer (http::Detach): it holds no thread while it
// waits, and at most a few unsent events. Offers copy the user's streams under the read lock
// and send outside it without waiting: a window that does not read loses events, and no offer
// ever waits for a window.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"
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

class EventHub {
 public:
  // A number for a stream about to open, to name it in Subscribe and Unsubscribe.
  uint64_t NextStreamId();
  // Adds an open stream of the user. When the user then holds more than `limit` streams, the
  // oldest ends (a window left open somewhere gives way to the newest).
  void Subscribe(uint64_t user_id, uint64_t stream_id, std::shared_ptr<http::DetachedStream> stream,
                 size_t limit = 32);
  // The user's entry goes with its last stream.
  void Unsubscribe(uint64_t user_id, uint64_t stream_id);
  // Offers the event to every open stream of the user.
  void Emit(uint64_t user_id, const SessionEvent& event);
  // How many streams the user has open.
  size_t Streams(uint64_t user_id) const;

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<http::DetachedStream> stream;
  };
  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> next_id_{1};
  std::map<uint64_t, std::vector<Entry>> subscribers_;  // oldest first
};

}  // namespace orv::agent::session
