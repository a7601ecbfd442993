// Files the user drops on the desktop window, copied into a session's workspace or another
// place of the user's.
#include <sys/stat.h>

#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/confined_copy.h"
#include "platform/core/strings.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

namespace {

// Gives the last element in either slash style: "C:\docs\a.txt" gives "a.txt" and "/srv/docs/"
// gives "docs". For "/" the result is empty.
std::string LastOf(const std::string& path) {
  std::string p = ToSlashes(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

// The name as a double-quoted, escaped text.
std::string Quoted(const std::string& s) { return json::Dump(Json(s)); }

// The name is quoted and escaped, so quotes or line breaks in a file name cannot blur where the
// name ends and the cause begins.
Error ImportError(const std::string& what, const std::string& name, const std::string& cause) {
  return Error{.message = what + " " + Quoted(name) + ": " + cause, .code = ErrorCode::kIO};
}

// The dropped file opened for reading in the folder it really lies in, without following a link
// in its place, through the fence of the user's places: the server's own files and other users'
// places are refused with kNotAuthorized.
Result<confined::Fd> OpenDropped(const std::string& local, const std::string& name,
                                 const std::shared_ptr<const confined::Fence>& fence) {
  if (HoldsNul(local)) return Fail(NulInPath());
  // Links are followed once, here, and the place checked is the place read: a link put in the
  // file's place after the check is not followed.
  auto real = confined::RealPath(AbsClean(local));
  if (!real) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(real.error())));
  // For a file directly under the root, such as /a.txt, slash is 0 and the folder part would be
  // empty, so "/" is opened instead.
  const size_t slash = real->rfind('/');
  auto folder = confined::Folder::OpenRoot(slash == 0 ? "/" : real->substr(0, slash), fence);
  // A refusal by the fence is answered the same way at each of the three steps, without the cause;
  // other failures carry the file's name and the cause.
  if (!folder && folder.error().Is(ErrorCode::kForbidden)) return Fail(std::string(kNotAuthorized));
  if (!folder) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(folder.error())));
  const std::string leaf = real->substr(slash + 1);
  auto st = folder->Stat(leaf);
  if (!st && st.error().Is(ErrorCode::kForbidden)) return Fail(std::string(kNotAuthorized));
  if (!st) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(st.error())));
  // The type is looked at before the file is opened. Whatever is not a regular file, a FIFO or a
  // device too, gets the answer meant for folders.
  if (!S_ISREG(st->st_mode)) return Fail("暂不支持拖入文件夹: " + name);
  auto fd = folder->OpenForReading(leaf);
  if (!fd && fd.error().Is(ErrorCode::kForbidden)) return Fail(std::string(kNotAuthorized));
  if (!fd) return Fail(ImportError("打开拖入文件失败", name, fd.error().message));
  return fd;
}

// Copies a piece at a time, counting and digesting on the way.
Result<> CopyPieces(int from, int to, CopiedFile& copied) {
  crypto::Sha256Stream digest;
  // Size and digest are taken from the pieces as they are copied, so they describe the bytes that
  // were read even if the source changes meanwhile.
  auto copied_all = confined::CopyFd(from, to, [&](std::string_view piece) {
    digest.Update(piece);
    copied.size += static_cast<int64_t>(piece.size());
  });
  if (!copied_all) return copied_all;
  copied.sha256 = digest.Hex();
  return Ok();
}

// One copy kept until the whole import has succeeded.
struct Placed {
  ResolvedPath at;
  // The path WriteUniqueAt returned. TakeBack takes the name to remove from here, as it need not
  // be the name asked for in at.
  std::string stored;
};

// Undoes finished copies as far as it can: a parent that does not open or a removal that fails is
// passed over, so the caller still reports the error that stopped the import.
void TakeBack(const std::vector<Placed>& placed) {
  for (const auto& p : placed) {
    if (auto parent = ParentFolderAt(p.at)) (void)parent->first.Remove(LastOf(p.stored));
  }
}

// The source is opened before target_of is asked, so a refused source leaves the target side
// untouched. placed gets its entry after a complete write, which means that TakeBack deals with
// finished copies.
Result<CopiedFile> CopyOne(const std::string& local, const std::shared_ptr<const confined::Fence>& fence,
                           const DropTarget& target_of, std::vector<Placed>& placed) {
  const std::string name = LastOf(local);
  auto source = OpenDropped(local, name, fence);
  if (!source) return Fail(source.error());
  auto target = target_of(name);
  if (!target) return Fail(target.error());
  CopiedFile copied;
  auto written = WriteUniqueAt(*target, [&](int fd) { return CopyPieces(source->get(), fd, copied); });
  if (!written) return Fail(ImportError("复制拖入文件失败", name, written.error().message));
  copied.stored = *written;
  placed.push_back({*target, *written});
  return copied;
}

Result<ResolvedPath> WorkspaceTarget(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                                     const std::string& ws, const std::string& target_folder, bool custom,
                                     const std::string& name) {
  // A blank target folder means the top of the root: "a.txt" stays "a.txt", while the folder
  // "docs" makes it "docs/a.txt".
  const std::string joined = str::TrimView(target_folder).empty() ? name : target_folder + "/" + name;
  auto target = custom ? ResolveAuthorizedPath(ctx, session_id, joined) : HoldConfined(ws, joined, WorkspaceFence(ctx, ws));
  if (!target) return Fail(target.error());
  // HoldConfined answers with the workspace itself when a path leads out of it, as "../a.txt"
  // does. An import needs a file name, so that fallback is turned into a refusal here.
  if (target->abs == AbsClean(ws)) return Fail(std::string(kOutsideWorkspace));
  // The list of added folders is itself a file, so a dropped file of that name must not take its
  // place and change which folders the session has.
  if (IsFolderListFile(target->abs)) return Fail("文件路径未授权");
  return target;
}

}  // namespace

// All or nothing: when the second of three files fails, the first copy is taken back, the third is
// not tried, and the second file's error is returned.
Result<std::vector<CopiedFile>> CopyDroppedFiles(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                                 const std::vector<std::string>& own_roots,
                                                 const std::vector<std::string>& local_paths, const DropTarget& target_of) {
  const auto fence = PrivatePlaces(ctx, user_id, own_roots);
  std::vector<Placed> placed;
  std::vector<CopiedFile> out;
  for (const auto& raw : local_paths) {
    const std::string local = str::Trim(raw);
    // Blank paths are skipped, so the result can be shorter than local_paths and must not be
    // matched to it by index.
    if (local.empty()) continue;
    auto copied = CopyOne(local, fence, target_of, placed);
    if (!copied) {
      TakeBack(placed);
      return Fail(copied.error());
    }
    out.push_back(std::move(*copied));
  }
  return out;
}

Result<Json> ImportLocalFiles(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                              const std::string& target_folder, bool custom, const std::vector<std::string>& local_paths) {
  const std::string ws = WorkspaceRoot(ctx, session_id);
  // The sources are judged by the places of the session's owner, with the workspace as the one own
  // root. The target is worked out anew for each file, by its name.
  auto copied = CopyDroppedFiles(ctx, SessionOwner(ctx, session_id), {ws}, local_paths, [&](const std::string& name) {
    return WorkspaceTarget(ctx, session_id, ws, target_folder, custom, name);
  });
  if (!copied) return Fail(copied.error());
  Json out = Json::array();
  for (const auto& file : *copied) {
    Json rec = Json::object();
    // Name, path and type come from the stored path, so the record tells what now lies on disk
    // rather than what was dropped.
    rec["name"] = LastOf(file.stored);
    // A file in an added folder keeps its absolute path. One in the workspace is shown relative to
    // it: /ws/docs/a.txt becomes docs/a.txt.
    rec["path"] = custom ? file.stored : RelativeDisplay(file.stored, AbsClean(ws));
    rec["size"] = file.size;
    rec["sha256"] = file.sha256;
    rec["mime_type"] = http::TypeByExtension(str::ToLower(LastOf(file.stored)));
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace orv::agent::workspace
