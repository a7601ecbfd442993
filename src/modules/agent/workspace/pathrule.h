#pragma once
// The one path rule of the agents: which path on disk a path given by a client or a model
// names for a session, and whether the session may use it. Paths are Linux paths: "/" is the
// separator and letter case counts. Every containment check follows symbolic links, so a link
// inside the workspace or a root that leads out of it is refused.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/confined.h"
#include "platform/core/result.h"

namespace orv::agent::workspace {

inline constexpr std::string_view kOutsideWorkspace = "工作区路径越界";
inline constexpr std::string_view kNotAuthorized = "路径不在已授权文件夹内";
// A path of PATH_MAX bytes or more, once absolute: 400.
inline constexpr std::string_view kPathTooLong = "路径过长：最多 4095 字节";

struct ResolvedPath {
  std::string abs;      // absolute and lexically clean
  std::string display;  // relative to the workspace ("" for the workspace itself), else abs
  std::string root;     // the folder it was found in: the workspace or one of the roots
  // That folder as the check held it open through the fence of the server's places, and the
  // path below it: `rel` with the links that existed at the check followed,
  // `entry` the same up to its last element, which is taken as it is (a link there is the entry
  // itself). Every use starts from `folder`: nothing is resolved or checked again by path. No
  // folder when the root did not exist.
  std::shared_ptr<const confined::Folder> folder;
  std::string rel;
  std::string entry;
};

// Holds found.root open through the fence and places found.abs below it, links that exist now
// followed once. kOutsideWorkspace when abs does not lie in the root; kNotAuthorized (both
// ErrorCode::kForbidden) when the fence refuses the way to it. With kCreateRoot the root is made
// when the fence names it a place the caller may change.
Result<ResolvedPath> Hold(ResolvedPath found, const std::shared_ptr<const confined::Fence>& fence,
                          confined::RootMode how = confined::kCreateRoot);
// Workspace mode, held: sub confined to folder (a path that leaves it, also through a link,
// lands on the folder itself); the fence's refusal as kNotAuthorized.
Result<ResolvedPath> HoldConfined(const std::string& folder, std::string_view sub,
                                  const std::shared_ptr<const confined::Fence>& fence,
                                  confined::RootMode how = confined::kCreateRoot);

// Whether a name holds a NUL byte. The kernel reads a path only up to its first NUL ("x/..\0y"
// is "x/.." to it), so no such path from outside reaches a check or a system call.
bool HoldsNul(std::string_view path);
// The refusal of such a path: 400 kOutsideWorkspace.
Error NulInPath();
// A refusal of the rule as a request's answer: its own status where it has one (a path too long
// or holding a NUL byte: 400), a failure to look (descriptors, memory, I/O) 503, else 403 with
// its text.
Error RefusalAnswer(const Error& refusal);
// A failure to look at a path (not the rule's refusal) as a request's answer: 503 when the
// system ran short or the device failed, else 500, with its cause.
Error LookFailed(const Error& cause);

// A client's path in the server's form: one leading "@" dropped (files mentioned in chat text
// carry it), white space trimmed, every "\" read as "/".
std::string NormalizeClientPath(std::string_view path);
// Every "\" read as "/".
std::string ToSlashes(std::string_view path);

// Lexically clean, absolute (relative paths are taken from the current folder).
std::string AbsClean(std::string_view path);

// Whether path lies in folder (or is it) once links are followed on both.
bool LiesWithin(const std::string& abs_path, const std::string& abs_folder);

// The rule itself; a path with a NUL byte is refused first (NulInPath). workspace: the session's absolute workspace folder; roots: the absolute
// folders the session may reach besides it (its added folders and the caller's extra roots;
// blank entries are skipped).
//  - A relative path (leading slashes stripped) is joined onto the workspace and must stay in
//    it: kOutsideWorkspace otherwise.
//  - A path that begins with "/" is absolute when it lies in the workspace or a root. Outside
//    them it is refused with kNotAuthorized when its first element exists at the file-system
//    root ("/etc/hostname"), and read relative to the workspace otherwise ("/a.txt" of a
//    client that roots its paths at the workspace).
// Of the folders that hold the path, the deepest is its root. The answer is held (Hold) through
// the fence, its root made as `how` says. A path that is kPathTooLong is refused by each entry.
Result<ResolvedPath> ResolvePath(const std::string& workspace, const std::vector<std::string>& roots,
                                 std::string_view path, const std::shared_ptr<const confined::Fence>& fence,
                                 confined::RootMode how = confined::kCreateRoot);

// Workspace mode of the file routes: sub confined to folder; a path that leaves it (also
// through a link) or holds a NUL byte lands on the folder itself. Never fails.
std::string ConfinePath(const std::string& folder, std::string_view sub);

// The path relative to the folder with "/" ("" for the folder itself); abs when not inside.
std::string RelativeDisplay(const std::string& abs_path, const std::string& abs_folder);

}  // namespace orv::agent::workspace
