#include "modules/agent/workspace/pathrule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/static_files.h"

namespace orv::agent::workspace {

namespace {

std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string StripLeadingSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

std::string JoinClean(const std::string& folder, std::string_view rel) {
  return AbsClean(folder + "/" + std::string(rel));
}

bool Lexically(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return files::IsWithin(path, folder);
}

std::vector<std::string> CleanRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string t = NormalizeClientPath(r);
    if (!t.empty()) out.push_back(AbsClean(t));
  }
  return out;
}

}  // namespace

std::string ToSlashes(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::string NormalizeClientPath(std::string_view path) {
  if (!path.empty() && path.front() == '@') path.remove_prefix(1);
  return ToSlashes(str::TrimView(path));
}

std::string AbsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return http::CleanPath(CurrentDir() + "/" + std::string(path));
  return http::CleanPath(path);
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Error NulInPath() { return Error{400, std::string(kOutsideWorkspace), ErrorCode::kInvalid}; }

Result<std::string> RealPathOf(const std::string& abs_path) {
  if (HoldsNul(abs_path)) return Fail(NulInPath());
  // Walk up to the deepest element that exists, resolve that, and put the rest back on.
  std::string existing = abs_path;
  std::string rest;
  while (existing != "/" && !Exists(existing)) {
    auto slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  char buf[PATH_MAX];
  if (!::realpath(existing.c_str(), buf)) return Fail("realpath " + existing + ": " + str::ErrnoText(errno));
  std::string real(buf);
  if (real == "/" && !rest.empty()) return rest;
  return real + rest;
}

bool LiesWithin(const std::string& abs_path, const std::string& abs_folder) {
  return Lexically(abs_path, abs_folder) && BeneathRoot(abs_path, abs_folder).has_value();
}

std::string RelativeDisplay(const std::string& abs_path, const std::string& abs_folder) {
  if (abs_path == abs_folder) return "";
  if (!Lexically(abs_path, abs_folder)) return abs_path;
  return abs_path.substr(abs_folder == "/" ? 1 : abs_folder.size() + 1);
}

Result<ResolvedPath> ResolvePath(const std::string& workspace, const std::vector<std::string>& roots,
                                 std::string_view path) {
  if (HoldsNul(path)) return Fail(NulInPath());
  const std::string ws = AbsClean(workspace);
  const std::string p = NormalizeClientPath(path);
  if (!p.empty() && p.front() == '/') {
    const std::string abs = AbsClean(p);
    if (LiesWithin(abs, ws)) return ResolvedPath{abs, RelativeDisplay(abs, ws), ws};
    for (const auto& root : CleanRoots(roots)) {
      if (LiesWithin(abs, root)) return ResolvedPath{abs, abs, root};
    }
    const std::string first = abs == "/" ? "/" : abs.substr(0, abs.find('/', 1));
    if (Exists(first)) return Fail(std::string(kNotAuthorized), ErrorCode::kForbidden);
  }
  const std::string abs = JoinClean(ws, StripLeadingSlashes(p));
  if (!LiesWithin(abs, ws)) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  return ResolvedPath{abs, RelativeDisplay(abs, ws), ws};
}

Result<Beneath> BeneathRoot(const std::string& abs_path, const std::string& abs_folder) {
  if (HoldsNul(abs_path) || HoldsNul(abs_folder)) return Fail(NulInPath());
  auto real_folder = RealPathOf(AbsClean(abs_folder));
  auto real_path = RealPathOf(AbsClean(abs_path));
  if (!real_folder || !real_path || !Lexically(*real_path, *real_folder))
    return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  return Beneath{*real_folder, RelativeDisplay(*real_path, *real_folder)};
}

std::string ConfinePath(const std::string& folder, std::string_view sub) {
  const std::string base = AbsClean(folder);
  if (HoldsNul(sub)) return base;
  const std::string abs = JoinClean(base, StripLeadingSlashes(ToSlashes(sub)));
  return LiesWithin(abs, base) ? abs : base;
}

}  // namespace orv::agent::workspace
