#pragma once
// A write the database did not take, answered as the server's failure and never as the
// client's: 503 when the store could not do its part (locked past the wait, I/O, full, cannot
// open), else 500; the cause is the answer's text. A unique value taken is the client's clash:
// 409 (response::Taken).
#include "platform/core/fault.h"
#include "platform/core/result.h"
#include "common/response/taken.h"
#include "platform/db/clash.h"

namespace orv::database {

inline Error StoreFailure(const Error& e) {
  if (auto members = db::TakenColumns(e)) return response::Taken(*members);
  const int status = IsUnavailable(e) ? 503 : 500;
  return Error{status, e.message, CodeOfStatus(status)};
}

// A service's failure: its refusals (a client's mistake, a missing record) with `status`,
// anything else as the store's failure.
inline Error RefusalOrStoreFailure(int status, const Error& e) {
  if (e.Is(ErrorCode::kInvalid) || e.Is(ErrorCode::kNotFound)) return Error{status, e.message, CodeOfStatus(status)};
  return StoreFailure(e);
}

}  // namespace orv::database
