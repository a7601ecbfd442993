#pragma once
// A copy of a database file and its journal (-wal, -journal) in a private folder beside it, for
// work that must leave the file itself as it is: the start's trial of its migrations. The
// folder goes with the object.
#include <string>

#include "platform/core/result.h"

namespace orv::database {

class ScratchCopy {
 public:
  // Copies file (a path without a query) and those of its companions that exist. The shared
  // memory index (-shm) stays: SQLite rebuilds it from the -wal.
  static Result<ScratchCopy> Make(const std::string& file);

  ScratchCopy(ScratchCopy&& other) noexcept;
  ScratchCopy& operator=(ScratchCopy&&) = delete;
  ~ScratchCopy();

  // The copy of the database file.
  const std::string& File() const { return file_; }

 private:
  ScratchCopy(std::string folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {}
  std::string folder_;
  std::string file_;
};

}  // namespace orv::database
