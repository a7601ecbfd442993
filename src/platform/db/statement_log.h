#pragma once
// The statement log: failed and slow statements, with the caller's location and the SQL text
// with its placeholders (never the bound values).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/db/db.h"

namespace orv::db {

using StatementClock = std::chrono::steady_clock;

// Logs the statement when error is not empty, or when it ran for the slow threshold or longer.
void LogStatement(Loc loc, std::string_view error, StatementClock::time_point start, int64_t rows,
                  std::string_view sql);

// A source file as the compiler named it, relative to the source tree when it lies inside it
// ("src/modules/base/user/user.cpp").
std::string_view SourcePath(std::string_view file);

// 200 ms unless changed.
void SetSlowThreshold(std::chrono::milliseconds threshold);
std::chrono::milliseconds SlowThreshold();

}  // namespace orv::db
