#pragma once
// The local event hub: notices to the front end's event streams. Each subscriber has a queue of
// its own that holds up to kQueueSize events; a full queue drops the new event for that
// subscriber only, and emitting never waits. A subscriber hears only its own user's events.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "platform/json/json_fwd.h"

namespace orv::lan {

struct LocalEvent {
  std::string type;
  std::string conversation_id;
  std::string session_id;
  std::string message_id;
  std::string node_id;
  std::string file_path;
  std::string local_file_path;
  std::string file_name;
  std::string transfer_direction;
  std::string transfer_status;
  int64_t transferred_bytes = 0;
  int64_t total_bytes = 0;
  int progress = 0;
  std::string error;
};

// "type" and every key that is not empty or zero, in the record's order.
Json LocalEventJson(const LocalEvent& event);

class EventHub {
 public:
  static constexpr size_t kQueueSize = 32;

  class Subscription {
   public:
    // The oldest queued event, if any.
    std::optional<LocalEvent> Next();
    size_t Queued() const;

   private:
    friend class EventHub;
    int64_t user_id_ = 0;
    std::function<void()> wake_;
    mutable std::mutex mu_;
    std::deque<LocalEvent> queue_;
  };

  // wake runs (on the emitting thread, outside the hub's lock) after an event was queued.
  std::shared_ptr<Subscription> Subscribe(int64_t user_id, std::function<void()> wake);
  // A second call does nothing.
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Offers the event to every subscriber of that user.
  void Emit(int64_t user_id, const LocalEvent& event);

 private:
  std::shared_mutex mu_;
  std::set<std::shared_ptr<Subscription>> subscribers_;
};

}  // namespace orv::lan
