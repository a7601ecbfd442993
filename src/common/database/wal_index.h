#pragma once
// What the shared-memory index (-shm) that a writer left beside a database says of its -wal,
// read before anything opens the database: SQLite rebuilds the index from whatever -wal it
// finds, so a -wal cut short, zeroed or swapped for an older one would quietly drop committed
// transactions (and the start would seed a fresh install over what is left).
#include <string>

#include "platform/core/result.h"

namespace orv::database {

// Refuses, naming the files, when the index lists frames not yet copied into the database that
// the -wal of the same generation (the same salts), or a -wal shorter than its header, no longer
// holds. An index of another
// generation or install, an unreadable one, or none, says nothing: then the -wal is read as it is.
Result<> CheckWalAgainstIndex(const std::string& file);

}  // namespace orv::database
