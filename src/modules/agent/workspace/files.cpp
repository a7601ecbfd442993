// The file routes of a session workspace: path, list, read, write, create, delete, rename and
// the two uploads.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/files.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

namespace fs = std::filesystem;
using ::orv::contract::Access;
using Ctx = ::orv::contract::ModuleContext;

namespace {

const Json kSuccess = Json{{"success", true}};

Json BodyObject(const http::Request& r) {
  auto parsed = json::Parse(r.body);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

bool IsTrue(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string StringOr(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExistsEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string LastElement(std::string_view path) {
  std::string p = ToSlashes(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

Error FolderListRefused() { return response::Forbidden("文件路径未授权"); }

Result<> WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out || !out.flush()) return Fail("write " + path + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  return Ok();
}

Result<std::string> MakeDirs(const std::string& dir) {
  if (auto made = paths::EnsureDir(dir); !made) return Fail(made.error());
  return dir;
}

Result<Json> WorkspacePath(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  if (auto made = MakeDirs(*ws); !made) return Fail(made.error());
  return Json{{"workspace_path", *ws}};
}

Result<Json> List(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const std::string folder = ConfinePath(*ws, r.Query("path"));
  (void)paths::EnsureDir(folder);
  return ListFolder(folder, *ws, true);
}

Result<Json> Content(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  auto path = RequestPath(ctx, r, *ws, r.Query("path"), QueryBool(r, "is_custom_folder"));
  if (!path) return Fail(path.error());
  return ContentAnswer(*path);
}

// Writes content to a file path the route resolved, creating its folders.
Result<Json> WriteFileAt(const std::string& path, std::string_view content) {
  if (IsFolderListFile(path)) return Fail(FolderListRefused());
  if (IsDir(path)) return Fail(response::BadRequest("不能将目录作为文件保存"));
  (void)paths::EnsureDir(Parent(path));
  if (auto written = WriteBytes(path, content); !written) return Fail(written.error());
  return kSuccess;
}

Result<Json> ContentUpdate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const Json body = BodyObject(r);
  std::string path = StringOr(body, "path");
  if (str::TrimView(path).empty()) path = r.Query("path");
  if (str::TrimView(path).empty()) return Fail(response::BadRequest("文件路径不能为空"));
  const bool custom = IsTrue(body, "is_custom_folder") || QueryBool(r, "is_custom_folder");
  auto target = RequestPath(ctx, r, *ws, path, custom);
  if (!target) return Fail(target.error());
  return WriteFileAt(*target, StringOr(body, "content"));
}

Result<Json> Create(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const Json body = BodyObject(r);
  auto target = RequestPath(ctx, r, *ws, StringOr(body, "path"), IsTrue(body, "is_custom_folder"));
  if (!target) return Fail(target.error());
  if (!IsTrue(body, "is_directory")) return WriteFileAt(*target, StringOr(body, "content"));
  if (auto made = MakeDirs(*target); !made) return Fail(made.error());
  return kSuccess;
}

// A failed file operation: the answer names the path as the client gave it (relative to the
// workspace), never where the workspace lies on the machine; the log keeps the full paths.
Error FileOperationFailed(std::string_view operation, std::string_view given, std::string_view resolved,
                          const std::error_code& ec) {
  log::Errorf("[Workspace] {} {}: {}", operation, resolved, ec.message());
  return response::HTTPError(500, fmt::format("{} {}: {}", operation, str::TrimView(given), ec.message()));
}

Result<Json> DeleteFile(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const std::string given = r.Query("path");
  auto target = RequestPath(ctx, r, *ws, given, QueryBool(r, "is_custom_folder"));
  if (!target) return Fail(target.error());
  if (*target == AbsClean(*ws)) return Fail(response::Forbidden(std::string(kOutsideWorkspace)));
  if (IsFolderListFile(*target)) return Fail(FolderListRefused());
  std::error_code ec;
  fs::remove_all(*target, ec);
  if (ec) return Fail(FileOperationFailed("remove", given, *target, ec));
  return kSuccess;
}

Result<Json> Rename(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const Json body = BodyObject(r);
  const bool custom = IsTrue(body, "is_custom_folder");
  const std::string given = StringOr(body, "old_path");
  auto from = RequestPath(ctx, r, *ws, given, custom);
  auto to = RequestPath(ctx, r, *ws, StringOr(body, "new_path"), custom);
  if (!from || !to) return Fail(FolderListRefused());
  if (IsFolderListFile(*from) || IsFolderListFile(*to)) return Fail(FolderListRefused());
  const std::string root = AbsClean(*ws);
  if (*from == root || *to == root) return Fail(response::Forbidden(std::string(kOutsideWorkspace)));
  std::error_code ec;
  fs::rename(*from, *to, ec);
  if (ec) return Fail(FileOperationFailed("rename", given, *from + " -> " + *to, ec));
  return kSuccess;
}

// One uploaded part stored below folder_path; the record of the stored file.
Result<Json> SaveUploadedFile(const Ctx& ctx, const http::Request& r, const std::string& ws, const std::string& folder_path,
                              bool custom, const http::UploadedFile& part) {
  const std::string name = LastElement(part.filename);
  const std::string joined = str::TrimView(folder_path).empty() ? name : folder_path + "/" + name;
  auto target = RequestPath(ctx, r, ws, joined, custom);
  if (!target) return Fail(target.error());
  if (name.empty() || name == "." || *target == AbsClean(ws)) return Fail(std::string(kOutsideWorkspace));
  if (IsFolderListFile(*target)) return Fail("文件路径未授权");
  const std::string stored = UniquePath(*target);
  if (auto made = MakeDirs(Parent(stored)); !made) return Fail(made.error());
  auto bytes = part.ReadAll();
  if (!bytes) return Fail(bytes.error());
  if (auto written = WriteBytes(stored, *bytes); !written) return Fail(written.error());
  Json rec = Json::object();
  rec["path"] = custom ? stored : RelativeDisplay(stored, AbsClean(ws));
  rec["name"] = LastElement(stored);
  rec["size"] = static_cast<int64_t>(bytes->size());
  rec["sha256"] = crypto::Sha256Hex(*bytes);
  return rec;
}

Result<Json> Upload(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  auto form = http::ParseMultipart(r, kMaxFileBytes);
  if (!form) return Fail(response::BadRequest("文件上传请求格式错误"));
  std::vector<const http::UploadedFile*> parts;
  for (const char* field : {"files", "file"}) {
    auto it = (*form)->files.find(field);
    if (it == (*form)->files.end()) continue;
    for (const auto& f : it->second) parts.push_back(&f);
  }
  if (parts.empty()) return Fail(response::BadRequest("未找到上传文件"));
  const std::string folder = (*form)->Value("path");
  const bool custom = str::EqualFold((*form)->Value("is_custom_folder"), "true");
  Json saved = Json::array();
  Json failed = Json::array();
  std::string first_error;
  for (const auto* part : parts) {
    auto rec = SaveUploadedFile(ctx, r, *ws, folder, custom, *part);
    if (rec) {
      saved.push_back(std::move(*rec));
      continue;
    }
    if (first_error.empty()) first_error = rec.error().message;
    failed.push_back(Json{{"name", part->filename}, {"error", rec.error().message}});
  }
  if (saved.empty()) return Fail(response::HTTPError(500, first_error));
  Json out = Json{{"files", std::move(saved)}, {"message", "上传成功"}};
  if (!failed.empty()) {
    out["message"] = "部分文件上传失败";
    out["failed"] = std::move(failed);
  }
  return out;
}

Result<Json> UploadBase64(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  if (r.body.size() > kMaxFileBytes) return Fail(response::HTTPError(413, "文件过大"));
  auto body = json::Parse(r.body);
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数格式错误"));
  std::string data;
  for (const char* key : {"data", "content"}) {
    std::string v = StringOr(*body, key);
    if (!str::TrimView(v).empty()) {
      data = std::move(v);
      break;
    }
  }
  if (auto comma = data.find(','); comma != std::string::npos) data.erase(0, comma + 1);
  std::erase_if(data, [](char c) { return c == '\r' || c == '\n'; });
  auto bytes = crypto::DecodeBase64Std(data);
  if (!bytes) return Fail(response::BadRequest("文件内容不是有效的 Base64 数据"));
  std::string name;
  for (const char* key : {"name", "path"}) {
    std::string v = StringOr(*body, key);
    if (!str::TrimView(v).empty()) {
      name = LastElement(str::TrimView(v));
      break;
    }
  }
  if (name.empty() || name == ".") return Fail(response::BadRequest("文件名称不能为空"));
  const std::string target = ConfinePath(*ws, "uploaded/" + name);
  if (target == AbsClean(*ws) || Parent(target) != AbsClean(*ws) + "/uploaded") {
    return Fail(response::Forbidden(std::string(kOutsideWorkspace)));
  }
  const std::string stored = UniquePath(target);
  if (auto made = MakeDirs(Parent(stored)); !made) return Fail(made.error());
  if (auto written = WriteBytes(stored, *bytes); !written) return Fail(written.error());
  Json out = Json::object();
  out["message"] = "文件上传成功";
  out["path"] = RelativeDisplay(stored, AbsClean(*ws));
  out["filename"] = LastElement(stored);
  out["size"] = static_cast<int64_t>(bytes->size());
  return out;
}

}  // namespace

Result<Json> ContentAnswer(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(response::NotFound("文件不存在"));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return Fail(response::HTTPError(413, "文件过大"));
  auto bytes = files::ReadFile(path, kMaxFileBytes);
  if (!bytes) return Fail(response::NotFound("文件不存在"));
  if (str::IsValidUTF8(*bytes)) return Json{{"content", *bytes}, {"encoding", "utf-8"}};
  return Json{{"content", crypto::Base64Std(*bytes)}, {"encoding", "base64"}};
}

std::string UniquePath(const std::string& wanted) {
  if (!ExistsEntry(wanted)) return wanted;
  const std::string dir = Parent(wanted);
  const std::string name = wanted.substr(dir.size() + 1);
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string candidate = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    if (!ExistsEntry(candidate)) return candidate;
  }
}

void MountFileRoutes(::orv::contract::Group& g) {
  g.Get("/sessions/{session_id}/workspace-path", Access::kSignedIn, WorkspacePath);
  g.Get("/sessions/{session_id}/workspace/file-list", Access::kSignedIn, List);
  g.Get("/sessions/{session_id}/workspace/file-content", Access::kSignedIn, Content);
  g.Put("/sessions/{session_id}/workspace/file-content", Access::kSignedIn, ContentUpdate);
  g.Post("/sessions/{session_id}/workspace/file-create", Access::kSignedIn, Create);
  g.Delete("/sessions/{session_id}/workspace/file-delete", Access::kSignedIn, DeleteFile);
  g.Post("/sessions/{session_id}/workspace/file-rename", Access::kSignedIn, Rename);
  g.Post("/sessions/{session_id}/workspace/file-upload", Access::kSignedIn, Upload);
  g.Post("/sessions/{session_id}/workspace/upload", Access::kSignedIn, UploadBase64);
}

}  // namespace orv::agent::workspace
