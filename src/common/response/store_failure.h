#pragma once
// A write the database did not take, answered as the server's failure and never as the
// client's: 503 while another writer held the database past the wait, else 500; the cause is
// the answer's text.
#include "common/response/response.h"
#include "platform/db/busy.h"

namespace orv::response {

inline Error StoreFailure(const Error& e) { return HTTPError(db::IsBusy(e) ? 503 : 500, e.message); }

// A service's failure: its refusals (a client's mistake, a missing record) with `status`,
// anything else as the store's failure.
inline Error RefusalOrStoreFailure(int status, const Error& e) {
  return e.Is(ErrorCode::kInvalid) || e.Is(ErrorCode::kNotFound) ? HTTPError(status, e.message) : StoreFailure(e);
}

}  // namespace orv::response
