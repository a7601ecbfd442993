/*
 * Opens, measures and reads a file through the folder handle kept in PlacedFile rather than
 * through its full path. Open is the way in for Size and Read, and its error is passed on
 * unchanged. Path only builds text for messages and is not used to reach the file.
 */
#include "platform/core/placed_file.h"

#include <sys/stat.h>
#include <cerrno>

#include "platform/core/strings.h"

namespace orv::confined {

namespace {

Error LargerThan(const PlacedFile& file, size_t max_bytes, std::string_view too_large) {
  if (!too_large.empty()) return Error{0, std::string(too_large), ErrorCode::kInvalid};
  return Error{0, file.Path() + ": larger than " + std::to_string(max_bytes) + " bytes", ErrorCode::kInvalid};
}

Error ReadFailure(const PlacedFile& file, int err) {
  return Error{0, "read " + file.Path() + ": " + str::ErrnoText(err), ErrorCode::kIO};
}

// A PlacedFile without a folder, such as a default-made one, answers like a missing file instead
// of dereferencing null.
Error NoFolder(const PlacedFile& file) {
  return Error{0, "open " + file.rel + ": " + str::ErrnoText(ENOENT), ErrorCode::kNotFound};
}

}  // namespace

std::string PlacedFile::Path() const {
  const std::string root = folder ? folder->path() : "";
  if (rel.empty()) return root;
  // A root of "/" already ends in the separator: with "a" it gives "/a", not "//a".
  return root.ends_with('/') ? root + rel : root + "/" + rel;
}

std::string PlacedFile::Name() const {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

Result<Fd> PlacedFile::Open() const {
  if (!folder) return Fail(NoFolder(*this));
  return folder->OpenForReading(rel);
}

Result<int64_t> PlacedFile::Size() const {
  auto fd = Open();
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ReadFailure(*this, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<struct stat> PlacedFile::Stat() const {
  if (!folder) return Fail(NoFolder(*this));
  return folder->Stat(rel);
}

Result<std::string> PlacedFile::Read(size_t max_bytes, std::string_view too_large) const {
  auto fd = Open();
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ReadFailure(*this, errno));
  // The size comes from the descriptor that is then read, so both concern the same file even if
  // the name is replaced meanwhile. A file of exactly max_bytes passes, and 0 sets no limit.
  if (max_bytes > 0 && static_cast<size_t>(st.st_size) > max_bytes) return Fail(LargerThan(*this, max_bytes, too_large));
  return ReadAll(*fd, Path(), max_bytes);
}

}  // namespace orv::confined
