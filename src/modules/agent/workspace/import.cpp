// Files the user drops on the desktop window, copied into a session's workspace.
#include <sys/stat.h>

#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

namespace {

std::string LastOf(const std::string& path) {
  std::string p = ToSlashes(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

// The name as a double-quoted, escaped text.
std::string Quoted(const std::string& s) { return json::Dump(Json(s)); }

Error ImportError(const std::string& what, const std::string& name, const std::string& cause) {
  return Error{.message = what + " " + Quoted(name) + ": " + cause, .code = ErrorCode::kIO};
}

// The dropped file, read from the folder it really lies in without following a link in its
// place, through the fence of the server's places; real_path has every link followed.
Result<std::string> ReadDropped(const std::string& real_path, const std::string& name,
                                const std::shared_ptr<const confined::Fence>& fence) {
  const size_t slash = real_path.rfind('/');
  auto folder = confined::Folder::OpenRoot(slash == 0 ? "/" : real_path.substr(0, slash), fence);
  if (!folder) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(folder.error())));
  auto st = folder->Stat(real_path.substr(slash + 1));
  if (!st && st.error().Is(ErrorCode::kForbidden)) return Fail(std::string(kNotAuthorized));
  if (!st) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(st.error())));
  if (!S_ISREG(st->st_mode)) return Fail("暂不支持拖入文件夹: " + name);
  auto bytes = folder->ReadFile(real_path.substr(slash + 1));
  if (!bytes && bytes.error().Is(ErrorCode::kForbidden)) return Fail(std::string(kNotAuthorized));
  if (!bytes) return Fail(ImportError("打开拖入文件失败", name, bytes.error().message));
  return bytes;
}

Result<Json> ImportOne(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                       const std::string& ws, const std::string& target_folder, bool custom, const std::string& local) {
  const std::string name = LastOf(local);
  if (HoldsNul(local)) return Fail(NulInPath());
  // Links are followed once, here, and the place checked is the place read: a link put in the
  // file's place after the check is not followed.
  auto real = confined::RealPath(AbsClean(local));
  if (!real) return Fail(ImportError("读取拖入文件失败", name, confined::CauseOf(real.error())));
  auto bytes = ReadDropped(*real, name, PrivatePlaces(ctx, SessionOwner(ctx, session_id), {ws}));
  if (!bytes) return Fail(bytes.error());
  const std::string joined = str::TrimView(target_folder).empty() ? name : target_folder + "/" + name;
  auto target = custom ? ResolveAuthorizedPath(ctx, session_id, joined) : HoldConfined(ws, joined, WorkspaceFence(ctx, ws));
  if (!target) return Fail(target.error());
  if (target->abs == AbsClean(ws)) return Fail(std::string(kOutsideWorkspace));
  if (IsFolderListFile(target->abs)) return Fail("文件路径未授权");
  auto written = WriteUniqueAt(*target, *bytes);
  if (!written) return Fail(ImportError("复制拖入文件失败", name, written.error().message));
  const std::string& stored = *written;
  Json rec = Json::object();
  rec["name"] = LastOf(stored);
  rec["path"] = custom ? stored : RelativeDisplay(stored, AbsClean(ws));
  rec["size"] = static_cast<int64_t>(bytes->size());
  rec["sha256"] = crypto::Sha256Hex(*bytes);
  rec["mime_type"] = http::TypeByExtension(str::ToLower(LastOf(stored)));
  return rec;
}

}  // namespace

Result<Json> ImportLocalFiles(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                              const std::string& target_folder, bool custom, const std::vector<std::string>& local_paths) {
  const std::string ws = WorkspaceRoot(ctx, session_id);
  Json out = Json::array();
  for (const auto& raw : local_paths) {
    const std::string local = str::Trim(raw);
    if (local.empty()) continue;
    auto rec = ImportOne(ctx, session_id, ws, target_folder, custom, local);
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace orv::agent::workspace
