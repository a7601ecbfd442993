#pragma once
// Whether a database failure is a passing one: another connection held the write lock past the
// busy timeout. SQLite says so with SQLITE_BUSY ("database is locked") or SQLITE_LOCKED
// ("database table is locked"), and the writer pool's own wait for the write connection ends
// with the first text too.
#include <string_view>

#include "platform/core/result.h"

namespace orv::db {

inline bool IsBusy(const Error& e) {
  const std::string_view text = e.message;
  return text.find("database is locked") != std::string_view::npos ||
         text.find("database table is locked") != std::string_view::npos;
}

}  // namespace orv::db
