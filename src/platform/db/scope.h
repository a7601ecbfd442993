#pragma once
// One database connection for a whole request. While a ConnectionScope lives on a thread, the
// handle's reads on that thread run on one pooled connection, taken at the first read and
// given back when the scope ends (or earlier, between two statements, when another thread is
// waiting for a connection). Writes outside transactions and transactions use the writer
// connection, one at a time, whatever the scope. A scope may name its owner (a request's
// context): the end of the owner ends the scope's waits for a connection, which otherwise wait
// their turn however long the line.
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
  DB db_;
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
