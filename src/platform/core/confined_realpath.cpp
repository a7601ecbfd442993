#include "platform/core/confined.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/core/confined_internal.h"
#include "platform/core/fault.h"
#include "platform/core/strings.h"

namespace orv::confined {

namespace {

Error RealPathFailure(const std::string& path, int err) {
  return Error{0, "realpath " + path + ": " + str::ErrnoText(err),
               IsResourceFault(err) ? ErrorCode::kUnavailable : ErrorCode::kUnknown};
}

// An absolute path with its "." and empty elements dropped and each ".." taking the element
// before it, by the text alone.
std::string Clean(std::string_view path) {
  const std::vector<std::string> elements = str::Split(path, "/");
  std::vector<std::string_view> kept;
  for (const std::string_view element : elements) {
    if (element.empty() || element == ".") continue;
    if (element != "..") kept.push_back(element);
    else if (!kept.empty()) kept.pop_back();
  }
  std::string out;
  for (const std::string_view element : kept) out.append("/").append(element);
  return out.empty() ? "/" : out;
}

// Whether the path names an entry: 0 when it does, ENOENT when nothing is there (or can be:
// a file on the way, a name too long, a circle of links, a folder this account may not look
// in), else the errno of a failure to look.
int Presence(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 0;
  return IsResourceFault(errno) ? errno : ENOENT;
}

}  // namespace

Result<std::string> RealPath(const std::string& given) {
  if (HoldsNul(given)) return Fail(Invalid("realpath", "(a path holding a NUL byte)"));
  std::string abs_path = given;
  if (!given.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(RealPathFailure(given, errno));
    abs_path = std::string(cwd) + "/" + given;
  }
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
    const std::string prefix = abs_path.substr(0, ends[mid - 1]);
    const int presence = Presence(prefix);
    if (presence == 0) {
      found = mid;
      low = mid + 1;
    } else if (presence == ENOENT) {
      high = mid - 1;
    } else {
      return Fail(RealPathFailure(prefix, presence));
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
    if (found == 0 || (err != ENOENT && err != ENOTDIR) || link) return Fail(RealPathFailure(existing, err));
  }
  // The part resolved holds no link, and nothing in the rest exists to be one: a ".." in the
  // rest takes the element before it, as the system will once the rest is made.
  const std::string rest = found == 0 ? abs_path : abs_path.substr(ends[found - 1]);
  return Clean(std::string(buf) + "/" + rest);
}

}  // namespace orv::confined
