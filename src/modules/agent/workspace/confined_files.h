#pragma once
// File operations at paths the path rule accepted, through the confined file kit
// (platform/core/confined.h): beneath the folder the path was found in (the workspace, an added
// folder, a knowledge root), so a link that appears below it after the check is refused instead
// of followed. Each takes that folder and the absolute path the rule answered. A link that
// exists at the time of the call and that the rule let through (one leading to another place
// inside the folder) is followed where the operation reads or writes a file's content; moves,
// removals and the entry's own description take a link at the path as the entry itself.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/agent/workspace/pathrule.h"
#include "platform/core/confined.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"

namespace orv::agent::workspace {

// The folder that holds abs, made where missing, and abs's name in it: for files written beside
// their place and renamed into it. A link at abs itself is not followed.
Result<std::pair<confined::Folder, std::string>> ParentFolderAt(const std::string& root, const std::string& abs);
// The folder at abs, made where missing.
Result<confined::Folder> MakeFoldersAt(const std::string& root, const std::string& abs);
// The file at abs replaced whole (confined::Folder::ReplaceFile), its folders made where
// missing: a failure leaves what was there; an existing file keeps its permissions, a new one
// gets mode.
Result<> ReplaceFileAt(const std::string& root, const std::string& abs, std::string_view bytes, mode_t mode = 0644);
// A new file at abs, whole or not at all, its folders made where missing; a name taken fails
// with ErrorCode::kConflict. A link at abs is taken as a name taken.
Result<> CreateFileAt(const std::string& root, const std::string& abs, std::string_view bytes, mode_t mode = 0644);
// A new folder at abs, its parents made where missing; a name taken fails with
// ErrorCode::kConflict.
Result<confined::Folder> CreateFolderAt(const std::string& root, const std::string& abs);
// A new file at wanted, else at the first free "stem (n).ext" beside it; answers the path
// stored (wanted's folder as given, and the name taken).
Result<std::string> WriteUniqueAt(const std::string& root, const std::string& wanted, std::string_view bytes,
                                  mode_t mode = 0644);
// The file at abs as the kit reaches it: the folder the rule found it in and the path below it
// with the links that lie on it now followed, so one that appears on the way later is refused.
Result<confined::PlacedFile> PlacedAt(const std::string& root, const std::string& abs);

// How the last element of a path is taken when it is a link.
enum class AtLink { kFollowed, kItself };

// The regular file at abs opened for reading; a link at abs itself is refused (kItself) or
// followed as the rule let it through (kFollowed).
Result<confined::Fd> OpenForReadingAt(const std::string& root, const std::string& abs,
                                      AtLink link = AtLink::kItself);
// Moves the entry at from (in from_root) to to (in to_root); with replace kNo an existing
// entry at to fails with ErrorCode::kConflict and stays.
Result<> RenameAt(const std::string& from_root, const std::string& from, const std::string& to_root,
                  const std::string& to, confined::Replace replace);
// Removes the entry at abs: a file, a link (never what it leads to) or a folder with everything
// in it. A missing one is no error; abs must lie below root, never be it.
Result<> RemoveTreeAt(const std::string& root, const std::string& abs);

// What is at abs (root itself included); kNotFound when nothing is.
Result<struct stat> StatAt(const std::string& root, const std::string& abs, AtLink link);
// The regular file at abs, read whole (links followed as the rule let them through); with
// max_bytes set, a longer file fails.
Result<std::string> ReadFileAt(const std::string& root, const std::string& abs, size_t max_bytes = 0);
// The folder at abs (root itself included), held open.
Result<confined::Folder> OpenFolderAt(const std::string& root, const std::string& abs);

// The same operations on a path the rule resolved and held (pathrule.h): each starts from the
// folder the check held open and walks the path below it through the kit (and the fence of the
// server's places the rule was given). Nothing is resolved again. A root that did not exist at
// the check reads as missing.
Result<> WriteFileAt(const ResolvedPath& at, std::string_view bytes, confined::Open how = confined::Open::kReplace,
                     mode_t mode = 0644);
// A replacement (Open::kReplace) goes through confined::Folder::ReplaceFile: never truncated in
// place, an existing file keeps its permissions.
Result<> ReplaceFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
// A new file or folder at the entry itself, exclusively: a name taken fails with
// ErrorCode::kConflict.
Result<> CreateFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
Result<confined::Folder> CreateFolderAt(const ResolvedPath& at);
Result<confined::Folder> MakeFoldersAt(const ResolvedPath& at);
// Answers the path stored: at.abs's folder and the name taken.
Result<std::string> WriteUniqueAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
Result<confined::Fd> OpenForReadingAt(const ResolvedPath& at, AtLink link = AtLink::kItself);
Result<> RenameAt(const ResolvedPath& from, const ResolvedPath& to, confined::Replace replace);
// Never the root itself.
Result<> RemoveTreeAt(const ResolvedPath& at);
Result<struct stat> StatAt(const ResolvedPath& at, AtLink link);
Result<std::string> ReadFileAt(const ResolvedPath& at, size_t max_bytes = 0);
Result<confined::Folder> OpenFolderAt(const ResolvedPath& at);

}  // namespace orv::agent::workspace
