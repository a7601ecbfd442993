#pragma once
// A file handed on from the check that found it to the code that reads it later (a chat sender,
// an upload to an outside service): the folder the check held open and the file's path below
// it. It is read through that folder (platform/core/confined.h), never found again by its path,
// so a link put on the way since the check leads nowhere else.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/confined.h"
#include "platform/core/result.h"

namespace orv::confined {

struct PlacedFile {
  std::shared_ptr<const Folder> folder;  // held at the check
  std::string rel;                       // below folder, "/" between elements; no link in it is followed

  // Where it lies on the machine, for names and messages of the log.
  std::string Path() const;
  // The last element.
  std::string Name() const;
  // The regular file opened for reading (kNotFound when missing).
  Result<Fd> Open() const;
  // What is at rel, a link there described rather than followed.
  Result<struct stat> Stat() const;
  // The regular file's size.
  Result<int64_t> Size() const;
  // Its bytes. A file longer than max_bytes (when set) fails with kInvalid before a byte is read,
  // its message `too_large` when given.
  Result<std::string> Read(size_t max_bytes = 0, std::string_view too_large = {}) const;

  bool operator==(const PlacedFile&) const = default;
};

}  // namespace orv::confined
