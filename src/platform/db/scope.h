#pragma once
// One database connection for a whole request. While a ConnectionScope lives on a thread, the
// handle's reads on that thread run on one pooled connection, taken at the first read and
// given back when the scope ends (or earlier, between two statements, when another thread is
// waiting for a connection). Writes outside transactions and transactions use the writer
// connection, one at a time, whatever the scope.
//
//   router.Use([db](http::Handler next) -> http::Handler { return db::WithConnectionScope(db, std::move(next)); });
#include <utility>

#include "platform/db/db.h"

namespace orv::db {

class ConnectionScope {
 public:
  explicit ConnectionScope(DB db);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  DB db_;
};

// Wraps a callable (a request handler) so that each call runs inside a ConnectionScope.
template <class Fn>
auto WithConnectionScope(DB db, Fn next) {
  return [db = std::move(db), next = std::move(next)](auto&&... args) {
    ConnectionScope scope(db);
    return next(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace orv::db
