#pragma once
// Long-lived work of a module (stream readers, connections, dispatchers, timers) starts and
// stops with its server. A module declares it with its registration:
//
//   group.AddLifecycle({.name = "session.relay-readers",
//                       .start = [&readers] { readers.Restore(); return Ok(); },
//                       .stop = [&readers] { readers.StopAll(); }});
//
// The server starts every declared Start once all routes are mounted, in declaration order, and
// stops them in reverse order before its database closes. A Stop ends everything its Start (and
// any request since) began and waits for it: nothing a server started outlives it. After Stop
// the module starts no new work, even when a request still running asks for some.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace orv::contract {

struct Lifecycle {
  std::string name;                  // for the log line of a failed start
  std::function<Result<>()> start;   // may be empty
  std::function<void()> stop;        // may be empty
};

// The declared lifecycles of one server, in declaration order.
class Lifecycles {
 public:
  Lifecycles() = default;
  Lifecycles(const Lifecycles&) = delete;
  Lifecycles& operator=(const Lifecycles&) = delete;
  ~Lifecycles() { StopAll(); }

  // Only while the server is assembled, before StartAll.
  void Add(Lifecycle lifecycle);

  // Starts each in declaration order. A failed start stops those already started (in reverse)
  // and returns its error, "<name>: <cause>"; StartAll may then be called again. A call while
  // started does nothing.
  Result<> StartAll();
  // Stops the started ones in reverse order. A second call does nothing.
  void StopAll();

  size_t Size() const;

 private:
  void StopFirst(size_t count);  // stops items [0, count) in reverse; without mu_

  mutable std::mutex mu_;
  std::vector<Lifecycle> items_;
  bool running_ = false;  // every item started
};

}  // namespace orv::contract
