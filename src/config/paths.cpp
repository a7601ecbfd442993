/*
 * Works out where the program's folders are and creates them. DataDir takes the per-user folder
 * from the environment for an installed copy and otherwise the executable's folder; StaticDir,
 * PrivateTempDir and Resolve build on it. CheckDataDir tests the same environment and belongs
 * before the first use of DataDir, which reports no error of its own. EnsureDir makes ordinary
 * folders, and MakePrivateFolder uses it for the parents of a folder closed to other accounts.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "build_settings.h"
#include "platform/core/strings.h"

namespace orv::paths {

namespace {

constexpr std::string_view kDefaultDataFolderName = "TobrinAI";

// Lexical clean: one "/" between elements, no "." elements, ".." resolved where it can be;
// "." for an empty result.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the element before it, is kept at the front of a relative path and is
      // dropped at the root: "a/../../b" gives "../b", while "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The operating system's folder for per-user configuration: $XDG_CONFIG_HOME when it is an
// absolute path (a relative one is ignored, as the XDG rules say), else $HOME/.config when HOME
// is absolute; empty when neither is usable.
std::string UserConfigDir() {
  if (std::string dir = Env("XDG_CONFIG_HOME"); !dir.empty() && dir.front() == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty() || home.front() != '/') return "";
  return home + "/.config";
}

// Case and surrounding blanks don't matter, so " Installed " counts; any other text, the empty one
// included, means not installed.
bool IsInstalled(std::string_view install_mode) { return str::EqualFold(str::TrimView(install_mode), "installed"); }

// The per-user folder an installed copy keeps its data under; empty when none is found.
std::string UserBase() {
  std::string base = str::Trim(Env("LOCALAPPDATA"));
  return base.empty() ? UserConfigDir() : base;
}

}  // namespace

bool IsAbs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  // Three characters are the least that counts: "D:/" is absolute, while "D:" and "D:data" are
  // not.
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  // A rooted second part still lands below the first: "/data" and "/x" give "/data/x".
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string BaseDir() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return ".";
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link once the running file has been unlinked, for example when
  // an upgrade replaces it; the folder is still the right one.
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return ".";
  // For a program directly under the root, such as "/server", one character is kept so that the
  // answer is "/" and not empty text.
  return Clean(std::string_view(buf).substr(0, slash == 0 ? 1 : slash));
}

std::string DataDirFor(std::string_view install_mode, std::string_view folder_name) {
  if (IsInstalled(install_mode)) {
    if (std::string base = UserBase(); !base.empty()) {
      std::string_view name = str::TrimView(folder_name);
      return Join(base, name.empty() ? kDefaultDataFolderName : name);
    }
  }
  // An installed copy without a per-user folder ends up here as well; CheckDataDirFor is what
  // turns that case into an error.
  return BaseDir();
}

std::string DataDir() { return DataDirFor(build::kInstallMode, build::kDataFolderName); }

Result<> CheckDataDirFor(std::string_view install_mode) {
  if (!IsInstalled(install_mode) || !UserBase().empty()) return Ok();
  return Fail("no folder for the data: neither LOCALAPPDATA nor HOME is set (XDG_CONFIG_HOME counts only as an "
              "absolute path); set HOME to your home folder, or XDG_CONFIG_HOME or LOCALAPPDATA to the folder that "
              "is to hold the data. The program's own folder (" + BaseDir() + ") is not used for it");
}

Result<> CheckDataDir() { return CheckDataDirFor(build::kInstallMode); }

std::string StaticDir() { return Join(DataDir(), "static"); }

Result<std::string> PrivateTempDir() {
  std::string dir = Join(DataDir(), "cache/tmp");
  if (auto made = MakePrivateFolder(dir); !made) return Fail(made.error());
  return dir;
}

std::string Resolve(std::string_view path) {
  if (IsAbs(path)) return std::string(path);
  return Join(DataDir(), path);
}

Result<> EnsureDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": " + str::ErrnoText(ENOTDIR));
  }
  // Parents first, then the folder itself.
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  // Searching from before any trailing slashes finds the parent: "/srv/orv/" gives "/srv". The
  // recursion ends at a folder that exists, at the root or at a relative path's first element.
  size_t slash = dir.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = EnsureDir(dir.substr(0, slash)); !r) return r;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();  // made meanwhile
    return Fail("mkdir " + dir + ": " + str::ErrnoText(err));
  }
  return Ok();
}

Result<> MakePrivateFolder(const std::string& dir) {
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (const size_t slash = trimmed.rfind('/'); slash != std::string_view::npos && slash > 0) {
    if (auto parent = EnsureDir(std::string(trimmed.substr(0, slash))); !parent) return parent;
  }
  // An existing folder goes on to the steps below, which may narrow its mode; mkdir's 0700 applies
  // to a new one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail("mkdir " + dir + ": " + str::ErrnoText(errno));
  // O_DIRECTORY refuses a plain file of that name. Working through the descriptor makes the owner
  // check and the mode change concern the same folder, even if the path is renamed in between.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + dir + ": " + str::ErrnoText(errno));
  struct stat st {};
  Result<> done = Ok();
  // The mask takes away group and other rights and adds none to the owner: 0755 becomes 0700, and
  // 0550 becomes 0500. The result is held in done so that the descriptor is closed on failure too.
  if (fstat(fd, &st) != 0) {
    done = Fail("stat " + dir + ": " + str::ErrnoText(errno));
  } else if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
    done = Fail("chmod " + dir + ": " + str::ErrnoText(errno));
  }
  close(fd);
  return done;
}

}  // namespace orv::paths
