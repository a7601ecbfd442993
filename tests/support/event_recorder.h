#pragma once
// What an event sink received, readable from the test thread while a run goes on.
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace orv::test {

class EventRecorder {
 public:
  // A sink for Run, Replay and Compact (a callable taking one event).
  auto Sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<Json> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(json::GetString(e, "type"));
    return out;
  }
  // The types with repeats in a row folded into one.
  std::vector<std::string> Shape() const {
    std::vector<std::string> out;
    for (auto& t : Types())
      if (out.empty() || out.back() != t) out.push_back(t);
    return out;
  }
  // The last event of the type; null when there is none.
  Json Last(const std::string& type) const {
    Json found;
    for (const auto& e : Events())
      if (json::GetString(e, "type") == type) found = e;
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> events_;
};

}  // namespace orv::test
