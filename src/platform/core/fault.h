#pragma once
// Which failures of a system call are a failure to look rather than the system's answer about
// the thing looked at: the process or the machine ran short, or the device failed. Such a
// failure is never answered as "not found" or "not allowed" (a client signs out on 401 and
// gives up on 403/404); it is kUnavailable, answered 503.
#include <cerrno>

#include "platform/core/result.h"

namespace orv {

constexpr bool IsResourceFault(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EIO || err == ENOSPC ||
         err == EDQUOT;
}

// True for an error that says the server could not look or keep, whatever it wraps.
inline bool IsUnavailable(const Error& e) { return e.Is(ErrorCode::kUnavailable); }

}  // namespace orv
