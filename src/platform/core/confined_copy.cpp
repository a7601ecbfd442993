#include "platform/core/confined_copy.h"

#include <unistd.h>

#include <cerrno>

#include "platform/core/strings.h"

namespace orv::confined {

Result<> CopyFd(int from, int to, const std::function<void(std::string_view piece)>& seen) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read: " + str::ErrnoText(errno), ErrorCode::kIO);
    if (n == 0) return Ok();
    const std::string_view piece(buffer, static_cast<size_t>(n));
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t w = ::write(to, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail("write: " + str::ErrnoText(w < 0 ? errno : EIO), ErrorCode::kIO);
      rest.remove_prefix(static_cast<size_t>(w));
    }
    if (seen) seen(piece);
  }
}

}  // namespace orv::confined
