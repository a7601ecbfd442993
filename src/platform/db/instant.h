#pragma once
// Stored times are texts in the UTC offset they were written in ("2024-03-31 03:10:00.5+02:00").
// Texts of different offsets (a daylight-saving change, a machine moved between zones, a peer's
// time) do not sort as their instants do, so SQL compares a time column through these: the
// whole seconds since 1970 that SQLite reads from the text, then, within one second, the text
// itself (exact for the usual case of one offset). An index that serves such an order lists the
// same expressions.
#include <string>
#include <string_view>

namespace orv::db {

// "unixepoch(column)": the instant in whole seconds, for bounds given as whole seconds.
inline std::string InstantSeconds(std::string_view column) { return "unixepoch(" + std::string(column) + ")"; }

// The ORDER BY terms of a time column by instant, direction "ASC" or "DESC".
inline std::string ByInstant(std::string_view column, std::string_view direction) {
  const std::string dir = " " + std::string(direction);
  return InstantSeconds(column) + dir + ", " + std::string(column) + dir;
}

}  // namespace orv::db
