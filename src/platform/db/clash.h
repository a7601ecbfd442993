#pragma once
// Whether a write failed on a unique value another row holds: SQLite's failure carries the
// code kConflict and names the columns ("UNIQUE constraint failed: users.username").
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::db {

// The names of the columns whose value is taken, without their table ("username", or
// "user_id, role_id"); nothing for any other failure.
inline std::optional<std::string> TakenColumns(const Error& e) {
  static constexpr std::string_view kPrefix = "UNIQUE constraint failed: ";
  if (!e.Is(ErrorCode::kConflict)) return std::nullopt;
  const std::string_view text = e.message;
  const size_t at = text.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string columns;
  std::string_view rest = text.substr(at + kPrefix.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    std::string_view qualified = rest.substr(0, comma);
    const size_t dot = qualified.rfind('.');
    if (!columns.empty()) columns += ", ";
    columns += qualified.substr(dot == std::string_view::npos ? 0 : dot + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return columns;
}

}  // namespace orv::db
