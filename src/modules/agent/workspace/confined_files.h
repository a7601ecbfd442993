#pragma once
// File operations at paths the path rule resolved and held (pathrule.h), through the confined
// file kit (platform/core/confined.h): each starts from the folder the check held open (through
// the fence of the server's places) and walks the path below it. Nothing is resolved again, and
// no operation takes a checked path as text: a link that appears below the folder after the
// check is refused instead of followed. A link that existed at the check and that the rule let
// through (one leading to another place inside the folder) is followed where the operation reads
// or writes a file's content; moves, removals and the entry's own description take a link at the
// path as the entry itself. A root that did not exist at the check reads as missing.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/agent/workspace/pathrule.h"
#include "platform/core/confined.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"

namespace orv::agent::workspace {

// How the last element of a path is taken when it is a link.
enum class AtLink { kFollowed, kItself };

// The file at the path as a reader takes it later (a sender, an upload): the held folder and
// the path below it, links that existed at the check followed.
Result<confined::PlacedFile> PlacedAt(const ResolvedPath& at);
// The folder that holds the entry, made where missing, and the entry's name in it: for files
// written beside their place and renamed into it. A link at the entry itself is not followed.
Result<std::pair<confined::Folder, std::string>> ParentFolderAt(const ResolvedPath& at);

// The file replaced whole or written as `how` says, its folders made where missing.
Result<> WriteFileAt(const ResolvedPath& at, std::string_view bytes, confined::Open how = confined::Open::kReplace,
                     mode_t mode = 0644);
// A replacement (Open::kReplace) goes through confined::Folder::ReplaceFile: never truncated in
// place, an existing file keeps its permissions.
Result<> ReplaceFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
// A new file or folder at the entry itself, exclusively, its folders made where missing: a name
// taken (a link at the entry too) fails with ErrorCode::kConflict.
Result<> CreateFileAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
Result<confined::Folder> CreateFolderAt(const ResolvedPath& at);
// The folder at the path, made where missing.
Result<confined::Folder> MakeFoldersAt(const ResolvedPath& at);
// A new file at the entry, else at the first free "stem (n).ext" beside it; answers the path
// stored: at.abs's folder and the name taken.
Result<std::string> WriteUniqueAt(const ResolvedPath& at, std::string_view bytes, mode_t mode = 0644);
// The same with the content written by fill into the staged file's descriptor, a piece at a
// time: nothing is in place until fill has succeeded.
Result<std::string> WriteUniqueAt(const ResolvedPath& at, const std::function<Result<>(int fd)>& fill,
                                  mode_t mode = 0644);
// The regular file opened for reading; a link at the entry itself is refused (kItself) or
// followed as the rule let it through (kFollowed).
Result<confined::Fd> OpenForReadingAt(const ResolvedPath& at, AtLink link = AtLink::kItself);
// Moves the entry at from to to; with replace kNo an existing entry at to fails with
// ErrorCode::kConflict and stays.
Result<> RenameAt(const ResolvedPath& from, const ResolvedPath& to, confined::Replace replace);
// Removes the entry: a file, a link (never what it leads to) or a folder with everything in it.
// A missing one is no error; never the root itself.
Result<> RemoveTreeAt(const ResolvedPath& at);
// What is at the path (the root itself included); kNotFound when nothing is.
Result<struct stat> StatAt(const ResolvedPath& at, AtLink link);
// The regular file read whole; with max_bytes set, a longer file fails.
Result<std::string> ReadFileAt(const ResolvedPath& at, size_t max_bytes = 0);
// The folder at the path (the root itself included), held open.
Result<confined::Folder> OpenFolderAt(const ResolvedPath& at);

}  // namespace orv::agent::workspace
