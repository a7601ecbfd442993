/*
 * Turns paths sent by clients into places the server may use. A path is cleaned as text, compared
 * with its root, compared again with links followed on both sides, and then the root is opened
 * through a fence; the ResolvedPath carries that open folder along. ResolvePath chooses among
 * several roots and refuses what lies in none, HoldConfined falls back to its folder, and
 * ConfinePath answers with text alone. Failures to look are kept apart from refusals throughout,
 * and RefusalAnswer gives each its HTTP status.
 */
#include "modules/agent/workspace/pathrule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "platform/core/fault.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/static_files.h"

namespace orv::agent::workspace {

namespace {

// The fallback "/" keeps AbsClean's result absolute even when the working directory cannot be
// named, for instance after it was removed.
std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// lstat does not follow a link in the last element, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string StripLeadingSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// The result may lie outside folder: "/ws" with "../a" gives "/a". Callers must test it against
// the folder afterwards.
std::string JoinClean(const std::string& folder, std::string_view rel) {
  return AbsClean(folder + "/" + std::string(rel));
}

// Compares text without following links, so a path that passes may still lead elsewhere on disk;
// RealBeneath and LiesWithin repeat the test on real paths.
bool Lexically(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return files::IsWithin(path, folder);
}

std::vector<std::string> CleanRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string t = NormalizeClientPath(r);
    // A blank root is dropped, because AbsClean would make the server's working directory of it
    // and so allow that folder.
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

// One '@' is dropped, and before trimming: "@ docs" gives "docs", "@@docs" gives "@docs", and "
// @docs" keeps its '@'.
std::string NormalizeClientPath(std::string_view path) {
  if (!path.empty() && path.front() == '@') path.remove_prefix(1);
  return ToSlashes(str::TrimView(path));
}

// A relative path is taken from the process's working directory, not from a workspace; callers
// that mean a workspace join it first.
std::string AbsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return http::CleanPath(CurrentDir() + "/" + std::string(path));
  return http::CleanPath(path);
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The text is that of a path outside the workspace, but the status is 400, as the request itself
// is malformed.
Error NulInPath() { return Error{400, std::string(kOutsideWorkspace), ErrorCode::kInvalid}; }

// The order matters: an error that already has an HTTP status passes unchanged, a failure to look
// keeps its own status, and what remains is a refusal and becomes 403.
Error RefusalAnswer(const Error& refusal) {
  if (refusal.IsHTTP()) return refusal;
  if (IsUnavailable(refusal)) return LookFailed(refusal);
  return Error{403, refusal.message, ErrorCode::kForbidden};
}

Error LookFailed(const Error& cause) { return Error{cause.HTTPStatus(), cause.message, cause.code}; }

// The comparison of text comes first and spares the disk for plain misses. The second catches
// links: /ws/out leading to /etc passes as text and fails once followed. A path that cannot be
// resolved counts as not within.
bool LiesWithin(const std::string& abs_path, const std::string& abs_folder) {
  if (!Lexically(abs_path, abs_folder) || HoldsNul(abs_path) || HoldsNul(abs_folder)) return false;
  auto real_folder = confined::RealPath(AbsClean(abs_folder));
  auto real_path = confined::RealPath(AbsClean(abs_path));
  return real_folder && real_path && Lexically(*real_path, *real_folder);
}

std::string RelativeDisplay(const std::string& abs_path, const std::string& abs_folder) {
  if (abs_path == abs_folder) return "";
  if (!Lexically(abs_path, abs_folder)) return abs_path;
  // Skips the folder and its slash: "/ws/a/b" under "/ws" is cut at 4 and gives "a/b". Under "/"
  // the folder is the slash, so the cut is at 1.
  return abs_path.substr(abs_folder == "/" ? 1 : abs_folder.size() + 1);
}

namespace {

std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A path that lies in a folder, both with their links followed.
struct RealPlace {
  std::string root;
  std::string path;
};

// No program reaches a path the system cannot name; a request does not make a tree of one.
Error PathTooLong() { return Error{400, std::string(kPathTooLong), ErrorCode::kInvalid}; }

Result<RealPlace> RealBeneath(const std::string& abs_path, const std::string& abs_folder) {
  if (HoldsNul(abs_path) || HoldsNul(abs_folder)) return Fail(NulInPath());
  // PATH_MAX counts the closing NUL, so a path of exactly that length is already too long.
  if (abs_path.size() >= PATH_MAX) return Fail(PathTooLong());
  auto real_folder = confined::RealPath(abs_folder);
  auto real_path = confined::RealPath(abs_path);
  // Checked before the refusal below, so that a lookup that could not be made is not reported as a
  // path outside the workspace.
  for (const auto* looked : {&real_folder, &real_path})
    if (!*looked && IsUnavailable(looked->error())) return Fail(LookFailed(looked->error()));
  if (!real_folder || !real_path || !Lexically(*real_path, *real_folder))
    return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  return RealPlace{std::move(*real_folder), std::move(*real_path)};
}

// Fills in two places below the real root: rel is where the path leads, entry is where its last
// name lies. If /ws/link leads to /ws/data/a, rel is "data/a" and entry is "link". For the root
// itself both are empty.
Result<ResolvedPath> HoldReal(ResolvedPath found, const RealPlace& real,
                              const std::shared_ptr<const confined::Fence>& fence,
                              confined::RootMode how = confined::kCreateRoot) {
  found.rel = RelativeDisplay(real.path, real.root);
  found.entry = found.rel;
  if (found.abs != found.root && !found.rel.empty()) {
    // The last element as it is: its folder with links followed, then its own name.
    auto folder = confined::RealPath(FolderOfPath(found.abs));
    if (!folder && IsUnavailable(folder.error())) return Fail(LookFailed(folder.error()));
    // The target may lie in the root while the name does not: /ws/out leads to /other, and
    // /other/back leads to /ws/a. The path /ws/out/back ends in the root, but its last name lies
    // in /other, so it is refused.
    if (!folder || !Lexically(*folder, real.root)) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
    const std::string below = RelativeDisplay(*folder, real.root);
    const std::string name = found.abs.substr(found.abs.rfind('/') + 1);
    found.entry = below.empty() ? name : below + "/" + name;
  }
  // Only a place the fence names free is made. Refused only when the system or the fence said
  // no; a failure to look (descriptors, memory, the device) is the server's.
  auto held = confined::Folder::OpenRoot(real.root, fence, how);
  if (!held) {
    const Error& e = held.error();
    // A root that does not exist is no refusal: found is returned with no folder set, and callers
    // must allow for that.
    if (e.Is(ErrorCode::kNotFound)) return found;
    if (e.Is(ErrorCode::kForbidden) || e.Is(ErrorCode::kInvalid))
      return Fail(std::string(kNotAuthorized), ErrorCode::kForbidden);
    return Fail(LookFailed(e));
  }
  // An open root does not settle what lies below it, so the place itself is checked through the
  // held folder too.
  if (auto checked = held->Check(found.rel); !checked) {
    if (IsUnavailable(checked.error())) return Fail(LookFailed(checked.error()));
    return Fail(std::string(kNotAuthorized), ErrorCode::kForbidden);
  }
  found.folder = std::make_shared<const confined::Folder>(std::move(*held));
  return found;
}

}  // namespace

Result<ResolvedPath> Hold(ResolvedPath found, const std::shared_ptr<const confined::Fence>& fence,
                          confined::RootMode how) {
  auto real = RealBeneath(found.abs, found.root);
  if (!real) return Fail(real.error());
  return HoldReal(std::move(found), *real, fence, how);
}

// A sub that leads out, or holds a NUL, gives the folder itself rather than an error. A leading
// slash is dropped, so "/a" means a beneath the folder.
Result<ResolvedPath> HoldConfined(const std::string& folder, std::string_view sub,
                                  const std::shared_ptr<const confined::Fence>& fence, confined::RootMode how) {
  const std::string base = AbsClean(folder);
  const std::string abs = HoldsNul(sub) ? base : JoinClean(base, StripLeadingSlashes(ToSlashes(sub)));
  if (Lexically(abs, base)) {
    auto held = Hold(ResolvedPath{abs, RelativeDisplay(abs, base), base}, fence, how);
    // Outside and fenced off share the code kForbidden, so the message tells them apart. The
    // fallback is for the first; a refusal by the fence is returned. RealBeneath and HoldReal must
    // keep using kOutsideWorkspace for this to work.
    if (held || !held.error().Is(ErrorCode::kForbidden) || held.error().message != kOutsideWorkspace) return held;
  }
  return Hold(ResolvedPath{base, "", base}, fence, how);
}

// An absolute path is tried against the workspace and the added roots. If none holds it and its
// first element does not exist on the machine, it is read as relative to the workspace:
// /docs/a.txt becomes docs/a.txt there.
Result<ResolvedPath> ResolvePath(const std::string& workspace, const std::vector<std::string>& roots,
                                 std::string_view path, const std::shared_ptr<const confined::Fence>& fence,
                                 confined::RootMode how) {
  if (HoldsNul(path)) return Fail(NulInPath());
  const std::string ws = AbsClean(workspace);
  const std::string p = NormalizeClientPath(path);
  if (!p.empty() && p.front() == '/') {
    const std::string abs = AbsClean(p);
    if (abs.size() >= PATH_MAX) return Fail(PathTooLong());
    // Links followed once for every folder that may hold the path; the deepest one that does is
    // its root.
    std::optional<ResolvedPath> best;
    std::optional<RealPlace> best_real;
    std::optional<Error> look_failed;
    auto consider = [&](const std::string& root, std::string display) {
      if (!Lexically(abs, root)) return;
      auto real = RealBeneath(abs, root);
      // Remembered rather than returned at once, since another root may still hold the path; it is
      // reported when none does.
      if (!real && real.error().Is(ErrorCode::kUnavailable)) look_failed = real.error();
      // Roots that hold the same real path lie inside one another, so the longer one is the
      // deeper. For /srv/docs/a, /srv/docs (9) replaces /srv (4). On a tie the earlier stays, so
      // the workspace, tried first, wins over an added root at the same place.
      if (!real || (best_real && real->root.size() <= best_real->root.size())) return;
      best = ResolvedPath{abs, std::move(display), root};
      best_real = std::move(*real);
    };
    consider(ws, RelativeDisplay(abs, ws));
    for (const auto& root : CleanRoots(roots)) consider(root, abs);
    if (best) return HoldReal(std::move(*best), *best_real, fence, how);
    if (look_failed) return Fail(*look_failed);
    // Takes the first element with its slash: "/srv/docs" gives "/srv". If that exists, the client
    // meant a real path of the machine, and the path is refused instead of being looked for in the
    // workspace.
    const std::string first = abs == "/" ? "/" : abs.substr(0, abs.find('/', 1));
    if (Exists(first)) return Fail(std::string(kNotAuthorized), ErrorCode::kForbidden);
  }
  const std::string abs = JoinClean(ws, StripLeadingSlashes(p));
  if (!Lexically(abs, ws)) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  auto real = RealBeneath(abs, ws);
  if (!real) return Fail(real.error());
  return HoldReal(ResolvedPath{abs, RelativeDisplay(abs, ws), ws}, *real, fence, how);
}

// Gives a path as text, with no fence asked and no folder held open. A sub that leads out, holds a
// NUL or cannot be resolved gives the folder itself.
std::string ConfinePath(const std::string& folder, std::string_view sub) {
  const std::string base = AbsClean(folder);
  if (HoldsNul(sub)) return base;
  const std::string abs = JoinClean(base, StripLeadingSlashes(ToSlashes(sub)));
  return LiesWithin(abs, base) ? abs : base;
}

}  // namespace orv::agent::workspace
