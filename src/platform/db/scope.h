#pragma once
// One database connection for a whole request. While a ConnectionScope lives on a thread, the
// handle's reads on that thread run on one pooled connection, taken at the first read and
// given back when the scope ends (or earlier, between two statements, when another thread is
// waiting for a connection). Writes outside transactions and transactions use the writer
// connection, one at a time, whatever the scope. A scope may name its owner (a request's
// context): the end of the owner ends the scope's waits for a connection, which otherwise wait
// their turn however long the line. Work that outlives the request it runs in (a run) names
// its own owner for as long as it runs (OwnerScope).
#include <utility>

#include "platform/core/context.h"
#include "platform/db/db.h"

namespace orv::db {

class ConnectionScope {
 public:
  explicit ConnectionScope(DB db, ContextPtr owner = nullptr);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  friend class OwnerScope;
  // Makes owner the one of this thread's scope of db (which must exist); the one before.
  static ContextPtr SwapOwner(const DB& db, ContextPtr owner);
  DB db_;
};

// Hands this thread's waits for a connection to another owner while it lives, and gives them
// back to the one before when it ends; a thread without a scope gets one for that time. A run
// on a request's thread waits for the writer under its own lifetime: the client leaving ends
// the request, not the run's writes.
class OwnerScope {
 public:
  OwnerScope(DB db, ContextPtr owner);
  ~OwnerScope();
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

 private:
  ConnectionScope scope_;
  ContextPtr outer_;  // the owner before, given back at the end
};

// Wraps a callable so that each call runs inside a ConnectionScope without an owner.
template <class Fn>
auto WithConnectionScope(DB db, Fn next) {
  return [db = std::move(db), next = std::move(next)](auto&&... args) {
    ConnectionScope scope(db);
    return next(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace orv::db
