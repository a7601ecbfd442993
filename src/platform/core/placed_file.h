#pragma once
// A file handed on from the check that found it to the code that reads it later (a chat sender,
// an upload to an outside service): the folder it lies in and its path below that folder. It is
// read through the confined file kit (platform/core/confined.h), so a link put on the way since
// the check leads nowhere else.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/confined.h"
#include "platform/core/result.h"

namespace orv::confined {

struct PlacedFile {
  std::string root;  // followed as it is
  std::string rel;   // below root, "/" between elements; no link in it is followed

  // root/rel, for names and messages.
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
