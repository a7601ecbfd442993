#pragma once
// Where the data lives: the executable's folder, the data folder, its "static" folder.
// Every function computes its answer anew on each call.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::paths {

std::string BaseDir();    // folder of the running executable, "." when unknown
std::string DataDir();    // per-user folder for an installed copy, else BaseDir()
// DataDir() for the given install mode and data folder name instead of the build settings.
std::string DataDirFor(std::string_view install_mode, std::string_view folder_name);
// Whether an installed copy finds a per-user folder for its data (LOCALAPPDATA, an absolute
// XDG_CONFIG_HOME, or HOME); else the error says which variable to set. A start refuses
// without one rather than keep users' data and keys beside the program. Always Ok for a copy
// that is not installed (its data folder is the executable's by design).
Result<> CheckDataDir();
Result<> CheckDataDirFor(std::string_view install_mode);
std::string StaticDir();  // DataDir()/static
// The server's private folder for temporaries and work folders that hold a user's content
// (upload spills, an export's work folder, what the programs it starts put in their TMPDIR):
// DataDir()/cache/tmp, made 0700 where missing. Inside the data folder, no other account and
// no folder a user adds reaches it; the start sweeps what a kill left there.
Result<std::string> PrivateTempDir();
// An absolute path unchanged; any other joined onto DataDir().
std::string Resolve(std::string_view path);
// Creates the folder and missing parents with mode 0755; an existing folder is no error.
Result<> EnsureDir(const std::string& dir);
// The data folder made private to this account: created 0700 (missing parents as EnsureDir
// makes them), and an existing one of this account that others may enter or read loses those
// rights. One of another account is left as it is. Nothing below it is then reachable by
// another account, whatever the modes of what it holds.
Result<> MakePrivateFolder(const std::string& dir);

// Joins with "/" and cleans the result lexically; empty parts are left out, and two
// empty parts give empty text.
std::string Join(std::string_view a, std::string_view b);
// Rooted at "/"; drive-letter paths of the Windows build ("D:\\data", "D:/data") count as
// absolute too, so that settings written there keep their meaning.
bool IsAbs(std::string_view path);

}  // namespace orv::paths
