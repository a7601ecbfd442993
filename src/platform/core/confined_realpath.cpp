#include "platform/core/confined.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/core/confined_internal.h"
#include "platform/core/fault.h"
#include "platform/core/strings.h"

namespace orv::confined {

Result<std::string> RealPath(const std::string& abs_path) {
  if (HoldsNul(abs_path)) return Fail(Invalid("realpath", "(a path holding a NUL byte)"));
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  // Find the deepest element that exists, resolve that, and put the rest back on. A path that
  // exists has every path above it existing too, so the deepest is found by halving: a long
  // path costs a few looks, not one per element.
  std::vector<size_t> ends;  // where each element ends
  for (size_t i = 1; i <= abs_path.size(); ++i)
    if (i == abs_path.size() || abs_path[i] == '/') ends.push_back(i);
  size_t found = 0;  // elements that exist ("/" always does)
  size_t low = 1, high = abs_path == "/" ? 0 : ends.size();
  while (low <= high) {
    const size_t mid = low + (high - low) / 2;
    if (exists(abs_path.substr(0, ends[mid - 1]))) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  // An element found may be gone by the time it is resolved (a file deleted or renamed away
  // meanwhile, perhaps made again): its path is then taken from the element above it, as for a
  // name that does not exist yet. Only a link that leads nowhere fails.
  char buf[PATH_MAX];
  for (;; --found) {
    const std::string existing = found == 0 ? "/" : abs_path.substr(0, ends[found - 1]);
    if (::realpath(existing.c_str(), buf)) break;
    const int err = errno;
    struct stat st {};
    const bool link = ::lstat(existing.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (found == 0 || (err != ENOENT && err != ENOTDIR) || link)
      return Fail("realpath " + existing + ": " + str::ErrnoText(err),
                  IsResourceFault(err) ? ErrorCode::kUnavailable : ErrorCode::kUnknown);
  }
  const std::string rest = found == 0 ? (abs_path == "/" ? "" : abs_path) : abs_path.substr(ends[found - 1]);
  std::string real(buf);
  if (real == "/" && !rest.empty()) return rest;
  return real + rest;
}

}  // namespace orv::confined
