/*
 * Answers by elimination: a state that needs no new key file, or that this check cannot judge,
 * passes, and two states fail: a link at the key's path that leads nowhere, and a folder that
 * refuses new files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "config/start_settings.h"
#include "platform/core/files.h"

namespace orv::config {

Result<> CheckTokenKeyCanBeMade(const AppConfig& conf, const Settings& settings) {
  if (!settings.Sys.SecretKey.empty()) return Ok();
  const std::string path = conf.TokenKeyPath();
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is found here; stat would report ENOENT for
  // it, just as for a missing file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0) return Ok();
    return Fail(fmt::format("token signing key {} is a link to {}, which does not exist: restore that file, or move "
                            "the link aside to have a new key made (every user then signs in again)",
                            path, files::LinkTarget(path)));
  }
  if (errno != ENOENT) return Ok();  // reading it later says what is wrong
  if (::stat(conf.Dir().c_str(), &st) != 0) return Ok();
  // Making a file takes both write and search permission on its folder.
  if (::access(conf.Dir().c_str(), W_OK | X_OK) == 0) return Ok();
  return Fail(fmt::format("token signing key {} is missing and cannot be made: the folder {} is not writable ({}); "
                          "restore the key file, or let this user write to the folder",
                          path, conf.Dir(), std::strerror(errno)));
}

}  // namespace orv::config
