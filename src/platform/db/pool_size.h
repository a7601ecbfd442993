#pragma once
// How many connections a database file is used through.
#include <cstddef>

namespace orv::db {

// The connections that read beside the one writer of a database file.
inline constexpr size_t kReaderConnections = 8;

}  // namespace orv::db
