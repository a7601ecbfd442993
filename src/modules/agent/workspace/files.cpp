// The file routes of a session workspace: path, list, read, write, create, delete, rename and
// the two uploads.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

using ::orv::contract::Access;
using ::orv::contract::FormField;
using Ctx = ::orv::contract::ModuleContext;

namespace {

// Used by the routes that take the flag in the query; create and rename read it from the JSON
// body, and the multipart upload from a form field.
const ::orv::contract::QueryParam kCustomFolderQuery = {
    "is_custom_folder", "boolean", false,
    "\"true\" (any letter case): the path may lie in one of the session's added folders"};

Json Done() { return record::ToJson(record::Success{}); }

// The body of a route that takes what it can of it: anything but a JSON object reads as empty.
template <class Body>
Body LooseBody(const http::Request& r) {
  // A body that does not parse leaves the defaults in place, so callers must cope with empty paths
  // and false flags.
  Body body;
  auto parsed = auth::ParseBody(r);
  if (parsed) handler::DecodeLoose(*parsed, body);
  return body;
}

// A failed stat counts as "not a folder", so a path where nothing exists yet goes on to the write.
bool IsDir(const ResolvedPath& target) {
  auto st = StatAt(target, AtLink::kFollowed);
  return st && S_ISDIR(st->st_mode);
}

// "/ws/uploaded/a.png" gives "/ws/uploaded"; a path without a slash comes back unchanged.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
// "docs/a.txt/" gives "a.txt", and a path of slashes alone gives an empty string, which callers
// test for.
std::string LastElement(std::string_view path) {
  std::string p = ToSlashes(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

Error FolderListRefused() { return response::Forbidden("文件路径未授权"); }

// A change the kit refused: a place of the server's, or one the caller may only read.
// A write the fence of the server's places refuses.
Error NotAuthorized() { return response::Forbidden(std::string(kNotAuthorized)); }

Result<Json> WorkspacePath(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  // The folder is made before its path is answered, so the client is not given a path that does
  // not exist yet.
  if (auto made = paths::EnsureDir(*ws); !made) return Fail(made.error());
  return record::ToJson(WorkspacePathAnswer{*ws});
}

Result<Json> List(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  // The custom flag is fixed to false: this route lists the workspace only and offers no
  // is_custom_folder parameter.
  auto folder = RequestPath(ctx, r, *ws, r.Query("path"), false, confined::kExistingRoot);
  if (!folder) return Fail(folder.error());
  // Nothing is made: a path that names no folder lists as empty.
  return record::ListJson(ListFolder(*folder, AbsClean(*ws), true));
}

Result<Json> Content(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  auto path = RequestPath(ctx, r, *ws, r.Query("path"), QueryBool(r, "is_custom_folder"), confined::kExistingRoot);
  if (!path) return Fail(path.error());
  auto content = ContentAnswer(*path);
  if (!content) return Fail(content.error());
  return record::ToJson(*content);
}

Error OutsideWorkspace() { return response::Forbidden(std::string(kOutsideWorkspace)); }

// Writes content to a file path the route resolved (given: as the client named it), creating
// its folders; the file is replaced whole or stays as it was.
Result<Json> SaveText(const ResolvedPath& target, std::string_view given, std::string_view content) {
  // Tested on the resolved path and before any write, so the folder list is recognised however the
  // client spelled its name.
  if (IsFolderListFile(target.abs)) return Fail(FolderListRefused());
  // Turns a folder at the path into a plain 400 before the write is tried. Links are followed, as
  // the write follows them too.
  if (IsDir(target)) return Fail(response::BadRequest("不能将目录作为文件保存"));
  if (auto written = WriteFileAt(target, content); !written)
    return Fail(FileOperationFailed("write", given, target.abs, written.error(), NotAuthorized()));
  return Done();
}

Result<Json> ContentUpdate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const auto body = LooseBody<FileWriteBody>(r);
  std::string path = body.path;
  // The body's path wins and the query's is the fallback. A path of spaces counts as missing, but
  // one that passes is handed on untrimmed.
  if (str::TrimView(path).empty()) path = r.Query("path");
  if (str::TrimView(path).empty()) return Fail(response::BadRequest("文件路径不能为空"));
  // Either source can switch the flag on; a false in the body does not cancel a "true" in the
  // query.
  const bool custom = body.is_custom_folder || QueryBool(r, "is_custom_folder");
  auto target = RequestPath(ctx, r, *ws, path, custom);
  if (!target) return Fail(target.error());
  return SaveText(*target, path, body.content);
}

Result<Json> Create(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const auto body = LooseBody<FileCreateBody>(r);
  auto target = RequestPath(ctx, r, *ws, body.path, body.is_custom_folder);
  if (!target) return Fail(target.error());
  // Files take the same way as ContentUpdate, so an existing file at the path has its content
  // replaced and is not reported as a conflict.
  if (!body.is_directory) return SaveText(*target, body.path, body.content);
  // A folder that is already there is no error, since only missing ones are made.
  if (auto made = MakeFoldersAt(*target); !made)
    return Fail(FileOperationFailed("mkdir", body.path, target->abs, made.error(), NotAuthorized()));
  return Done();
}

Result<Json> DeleteFile(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const std::string given = r.Query("path");
  auto target = RequestPath(ctx, r, *ws, given, QueryBool(r, "is_custom_folder"));
  if (!target) return Fail(target.error());
  // RemoveTreeAt refuses an empty entry as well, but as kInvalid, which would be answered with
  // 400. Comparing here gives the workspace root the 403 of a path outside it.
  if (target->abs == AbsClean(*ws)) return Fail(OutsideWorkspace());
  if (IsFolderListFile(target->abs)) return Fail(FolderListRefused());
  // Deleting something that is already gone succeeds, because RemoveTreeAt reports a missing entry
  // as done.
  if (auto removed = RemoveTreeAt(*target); !removed)
    return Fail(FileOperationFailed("remove", given, target->abs, removed.error(), OutsideWorkspace()));
  return Done();
}

Result<Json> Rename(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const auto body = LooseBody<RenameBody>(r);
  // Tested ahead of the path rule, so the client gets the specific answer about the NUL for either
  // path.
  if (HoldsNul(body.old_path) || HoldsNul(body.new_path)) return Fail(NulInPath());
  const std::string& given = body.old_path;
  // Both ends are resolved under the same flag, and both before either result is looked at; when
  // both fail, the error of the old path decides the answer.
  auto from = RequestPath(ctx, r, *ws, given, body.is_custom_folder);
  auto to = RequestPath(ctx, r, *ws, body.new_path, body.is_custom_folder);
  if (!from || !to) {
    // A path given wrongly (too long) is answered as such, any other refusal as the rule's.
    const Error& refused = from ? to.error() : from.error();
    // A 400 for the new path passes through unchanged, while a 403 or 404 from the rule becomes
    // FolderListRefused.
    return Fail(refused.status == 400 ? refused : FolderListRefused());
  }
  // Both ends count: moving the folder list away would lose it, and moving another file onto its
  // name would replace what the session has as its list.
  if (IsFolderListFile(from->abs) || IsFolderListFile(to->abs)) return Fail(FolderListRefused());
  const std::string root = AbsClean(*ws);
  if (from->abs == root || to->abs == root) return Fail(response::Forbidden(std::string(kOutsideWorkspace)));
  // Never over an entry that is there: a file the client did not name is not lost.
  auto moved = RenameAt(*from, *to, confined::Replace::kNo);
  // Caught before FileOperationFailed, which would log this ordinary outcome as an error and word
  // the 409 differently.
  if (!moved && moved.error().Is(ErrorCode::kConflict)) return Fail(response::HTTPError(409, "目标文件或目录已存在"));
  if (!moved)
    return Fail(FileOperationFailed("rename", given, from->abs + " -> " + to->abs, moved.error(),
                                FolderListRefused()));
  return Done();
}

// An upload's parts stay in memory up to this much in all; beyond, they spill to the server's
// private folder and are copied from there.
constexpr size_t kUploadInMemoryBytes = size_t{1} << 20;

// Loops because write may take fewer bytes than offered: if 40000 of 65536 go out, the next round
// offers the remaining 25536. A call interrupted by a signal is repeated with the same bytes.
// Empty input returns at once without a call.
Result<> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write: " + str::ErrnoText(errno), ErrorCode::kIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// What a part's bytes came to once copied.
struct CopiedPart {
  int64_t size = 0;
  std::string sha256;
};

// The part's bytes to fd a piece at a time, from memory or from its spill, hashed on the way:
// a large upload is never held in memory whole.
Result<CopiedPart> CopyPart(const http::UploadedFile& part, int fd) {
  crypto::Sha256Stream digest;
  CopiedPart out;
  // Hash, count and write see the same chunk, so size and sha256 describe exactly the bytes sent
  // to fd. They are updated before the write, which is harmless because a failed write discards
  // the whole CopiedPart.
  auto put = [&](std::string_view chunk) -> Result<> {
    digest.Update(chunk);
    out.size += static_cast<int64_t>(chunk.size());
    return WriteAll(fd, chunk);
  };
  // An empty temp_path means the part stayed in memory. A part of zero bytes still passes through
  // put and ends with size 0 and the hash of no data.
  if (part.temp_path.empty()) {
    if (auto w = put(part.data); !w) return Fail(w.error());
  } else {
    auto spill = part.OpenSpill();
    if (!spill) return Fail(spill.error());
    // One 64 KiB buffer serves the whole copy. A spill of 150000 bytes arrives as 65536, 65536 and
    // 18928 bytes when reads fill the buffer, then a read of 0 ends the loop.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(spill->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("read the upload's spill: " + str::ErrnoText(errno), ErrorCode::kIO);
      if (n == 0) break;
      // Only the first n bytes are passed on; after a short read the rest of the buffer still
      // holds bytes of the previous chunk.
      if (auto w = put(std::string_view(buffer.data(), static_cast<size_t>(n))); !w) return Fail(w.error());
    }
  }
  out.sha256 = digest.Hex();
  return out;
}

// One uploaded part stored below folder_path; the record of the stored file.
Result<StoredUpload> SaveUploadedFile(const Ctx& ctx, const http::Request& r, const std::string& ws, const std::string& folder_path,
                              bool custom, const http::UploadedFile& part) {
  // Folders in the client's file name are dropped: "photos/a.jpg" is stored as "a.jpg". Only the
  // form's path field chooses the folder.
  const std::string name = LastElement(part.filename);
  // "docs" and "a.txt" give "docs/a.txt"; a blank folder gives just "a.txt", without a leading
  // slash that would make the path absolute.
  const std::string joined = str::TrimView(folder_path).empty() ? name : folder_path + "/" + name;
  // "." and ".." would turn the joined path into a folder instead of a file in it.
  if (name.empty() || name == "." || name == "..") return Fail(response::BadRequest("文件名称不能为空"));
  auto target = RequestPath(ctx, r, ws, joined, custom);
  if (!target) return Fail(target.error());
  if (target->abs == AbsClean(ws)) return Fail(OutsideWorkspace());
  if (IsFolderListFile(target->abs)) return Fail(FolderListRefused());
  CopiedPart copied;
  // WriteUniqueAt may call this again after a kNotFound. CopyPart begins a new hash and count on
  // each call, and copied is set only once a copy is complete, so it matches the file finally
  // stored.
  auto written = WriteUniqueAt(*target, [&](int fd) -> Result<> {
    auto done = CopyPart(part, fd);
    if (!done) return Fail(done.error());
    copied = std::move(*done);
    return Ok();
  });
  if (!written) return Fail(FileOperationFailed("upload", joined, target->abs, written.error(), NotAuthorized()));
  const std::string& stored = *written;
  // A file in an added folder is answered with its full path, one in the workspace relative to the
  // workspace root. The name is the one actually taken, such as "a (1).txt" when "a.txt" existed.
  return StoredUpload{.path = custom ? stored : RelativeDisplay(stored, AbsClean(ws)),
                      .name = LastElement(stored),
                      .size = copied.size,
                      .sha256 = std::move(copied.sha256)};
}

Result<Json> Upload(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  auto form = http::ParseMultipart(r, kUploadInMemoryBytes);
  if (!form) return Fail(response::BadRequest("文件上传请求格式错误"));
  // These pointers lead into the parsed form, so form has to stay alive until the last part is
  // stored.
  std::vector<const http::UploadedFile*> parts;
  // Parts under "files" come before those under "file". This order carries over to the answer's
  // lists and decides which failure counts as the first.
  for (const char* field : {"files", "file"}) {
    auto it = (*form)->files.find(field);
    if (it == (*form)->files.end()) continue;
    for (const auto& f : it->second) parts.push_back(&f);
  }
  if (parts.empty()) return Fail(response::BadRequest("未找到上传文件"));
  const std::string folder = (*form)->Value("path");
  if (HoldsNul(folder)) return Fail(NulInPath());
  // Checked for all parts before the first is stored: a NUL in the third name refuses the request
  // while nothing has been written yet.
  for (const auto* part : parts) {
    if (HoldsNul(part->filename)) return Fail(NulInPath());
  }
  const bool custom = str::EqualFold((*form)->Value("is_custom_folder"), "true");
  UploadAnswer out{.message = "上传成功"};
  std::vector<UploadFailure> failed;
  // Kept apart because a refusal outranks an earlier failure when nothing was stored: if part one
  // fails with 500 and part two is forbidden, the answer is the 403.
  std::optional<Error> first_failure, first_refusal;
  for (const auto* part : parts) {
    // A failing part does not stop the loop, and parts already stored stay in place.
    auto rec = SaveUploadedFile(ctx, r, *ws, folder, custom, *part);
    if (rec) {
      out.files.push_back(std::move(*rec));
      continue;
    }
    if (!first_refusal && rec.error().Is(ErrorCode::kForbidden)) first_refusal = rec.error();
    failed.push_back(UploadFailure{part->filename, rec.error().message});
    if (!first_failure) first_failure = rec.error();
  }
  // Nothing stored and a path refused: the path rule's own words ("工作区路径越界" for a target
  // leaving the workspace, "路径不在已授权文件夹内" for a folder that was not added).
  if (out.files.empty() && first_refusal) return Fail(response::Forbidden(first_refusal->message));
  // Nothing stored: the first part's answer, a refusal of the client's input as such.
  if (out.files.empty()) return Fail(*first_failure);
  // Reached only with at least one file stored. With three parts and one refused, files holds two
  // entries and failed one; without failures the optional stays unset.
  if (!failed.empty()) {
    out.message = "部分文件上传失败";
    out.failed = std::move(failed);
  }
  return record::ToJson(out);
}

Result<Json> UploadBase64(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  // Measures the request as sent, before parsing. Base64 uses 4 characters for 3 bytes, so the
  // decoded file is smaller than the limit checked here.
  if (r.body.size() > kMaxFileBytes) return Fail(response::HTTPError(413, "文件过大"));
  auto parsed = auth::ParseBody(r);
  // Stricter than LooseBody: anything but a JSON object is refused here and not read as empty.
  if (!parsed || !parsed->is_object()) return Fail(response::BadRequest("请求参数格式错误"));
  Base64UploadBody body;
  handler::DecodeLoose(*parsed, body);
  // data wins unless it is blank, then content is used. If that is blank too, the text is cleared
  // so that the decoder gets an empty string and not spaces.
  std::string data = str::TrimView(body.data).empty() ? body.content : body.data;
  if (str::TrimView(data).empty()) data.clear();
  // Drops the head of a data URL: "data:image/png;base64,iVBO" becomes "iVBO". Standard Base64 has
  // no comma, so plain data is left whole.
  if (auto comma = data.find(','); comma != std::string::npos) data.erase(0, comma + 1);
  // Encoders often wrap Base64 into lines. Only line breaks are removed; other stray characters
  // are left for the decoder to judge.
  std::erase_if(data, [](char c) { return c == '\r' || c == '\n'; });
  auto bytes = crypto::DecodeBase64Std(data);
  if (!bytes) return Fail(response::BadRequest("文件内容不是有效的 Base64 数据"));
  // This reference points into body, which must stay unchanged while the name is in use.
  const std::string& given_name = str::TrimView(body.name).empty() ? body.path : body.name;
  if (HoldsNul(given_name)) return Fail(NulInPath());
  const std::string name = LastElement(str::TrimView(given_name));
  // ".." is not stopped here; the comparison of the resolved target's folder below deals with it.
  if (name.empty() || name == ".") return Fail(response::BadRequest("文件名称不能为空"));
  auto target = RequestPath(ctx, r, *ws, "uploaded/" + name, false);
  if (!target) return Fail(target.error());
  // The file must sit directly in "uploaded". With a workspace of /ws, /ws/uploaded/a.png has the
  // parent /ws/uploaded and passes; a target of /ws or /ws/a.png is refused.
  if (target->abs == AbsClean(*ws) || Parent(target->abs) != AbsClean(*ws) + "/uploaded") {
    return Fail(response::Forbidden(std::string(kOutsideWorkspace)));
  }
  // Makes "uploaded" on first use and picks a free name, so pasting two pictures with the same
  // name keeps both.
  auto written = WriteUniqueAt(*target, *bytes);
  if (!written)
    return Fail(FileOperationFailed("upload", "uploaded/" + name, target->abs, written.error(), NotAuthorized()));
  const std::string& stored = *written;
  return record::ToJson(Base64UploadAnswer{.message = "文件上传成功",
                                           .path = RelativeDisplay(stored, AbsClean(*ws)),
                                           .filename = LastElement(stored),
                                           .size = static_cast<int64_t>(bytes->size())});
}

}  // namespace

// Splits what is known about a failure: the log gets the resolved path and the full message, the
// client only the path it named itself and the cause. The caller supplies refused, because a
// forbidden path is worded differently from route to route.
Error FileOperationFailed(std::string_view operation, std::string_view given, std::string_view resolved,
                          const Error& e, Error refused) {
  log::Errorf("[Workspace] {} {}: {}", operation, resolved, e.message);
  if (e.Is(ErrorCode::kForbidden)) return refused;
  // Codes without a case below, such as the kIO of a failed write, stay at 500.
  int status = 500;
  if (e.Is(ErrorCode::kUnavailable)) status = 503;
  else if (e.Is(ErrorCode::kNotFound)) status = 404;
  else if (e.Is(ErrorCode::kInvalid)) status = 400;
  else if (e.Is(ErrorCode::kConflict)) status = 409;
  return response::HTTPError(status, fmt::format("{} {}: {}", operation, str::TrimView(given), confined::CauseOf(e)));
}

Result<FileContent> ContentAnswer(const ResolvedPath& path) {
  // One open: the size checked is that of the file read.
  auto file = OpenForReadingAt(path, AtLink::kFollowed);
  struct stat st {};
  // The open is tested first, so fstat never runs without a descriptor. Either failure is answered
  // as a missing file.
  if (!file || ::fstat(file->get(), &st) != 0) return Fail(response::NotFound("文件不存在"));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return Fail(response::HTTPError(413, "文件过大"));
  // The limit is passed again because the file can grow between fstat and this read.
  auto bytes = confined::ReadAll(*file, path.abs, kMaxFileBytes);
  if (!bytes) return Fail(response::NotFound("文件不存在"));
  // The content is judged as a whole: a single byte 0xFF in a long text makes the entire file go
  // out as Base64, about a third larger.
  if (str::IsValidUTF8(*bytes)) return FileContent{std::move(*bytes), "utf-8"};
  return FileContent{crypto::Base64Std(*bytes), "base64"};
}

// Access::kSignedIn asks only for a signed-in user. Each handler mounted here begins with
// OwnedWorkspace and returns its error, and a new route has to do the same.
void MountFileRoutes(::orv::contract::Group& g) {
  using record::Success;
  g.Get("/sessions/{session_id}/workspace-path", Access::kSignedIn, WorkspacePath)
      .Does("WorkspacePath", "The absolute folder of a session's workspace")
      .Answers<WorkspacePathAnswer>();
  g.Get("/sessions/{session_id}/workspace/file-list", Access::kSignedIn, List)
      .Does("FileList", "The entries of a workspace folder")
      .AnswersList<FileEntry>()
      .Query({"path", "string", false, "the folder, relative to the workspace (a missing one lists as empty); the workspace when absent"});
  g.Get("/sessions/{session_id}/workspace/file-content", Access::kSignedIn, Content)
      .Does("FileContent", "A workspace file's content, as text or base64")
      .Answers<FileContent>()
      .Query({"path", "string", true, "the file"})
      .Query(kCustomFolderQuery);
  g.Put("/sessions/{session_id}/workspace/file-content", Access::kSignedIn, ContentUpdate)
      .Does("WriteFile", "Writes a workspace file")
      .Takes<FileWriteBody>()
      .Answers<Success>()
      .Query({"path", "string", false, "the file, when the body names none"})
      .Query(kCustomFolderQuery);
  g.Post("/sessions/{session_id}/workspace/file-create", Access::kSignedIn, Create)
      .Does("CreateFile", "Creates a workspace file or folder")
      .Takes<FileCreateBody>()
      .Answers<Success>();
  g.Delete("/sessions/{session_id}/workspace/file-delete", Access::kSignedIn, DeleteFile)
      .Does("DeleteFile", "Deletes a workspace file, or a folder with everything in it")
      .Answers<Success>()
      .Query({"path", "string", true, "the file, or the folder with everything in it; never the workspace itself"})
      .Query(kCustomFolderQuery);
  g.Post("/sessions/{session_id}/workspace/file-rename", Access::kSignedIn, Rename)
      .Does("RenameFile", "Renames or moves a workspace file or folder")
      .Takes<RenameBody>().Answers<Success>();
  // The field names must match those Upload reads from the form.
  g.Post("/sessions/{session_id}/workspace/file-upload", Access::kSignedIn, Upload)
      .Does("UploadFiles", "Stores uploaded files in a workspace folder")
      .TakesForm({{"files", FormField::kFiles, false, "the files; a taken name gets \" (1)\", \" (2)\", ..."},
                  {"file", FormField::kFiles, false, "more files"},
                  {"path", FormField::kText, false, "the target folder, relative to the workspace"},
                  {"is_custom_folder", FormField::kText, false, "\"true\": path is in an added folder"}})
      .Answers<UploadAnswer>();
  // The text given to RefusesBodyWith repeats the one UploadBase64 answers for a body that is no
  // JSON object; change both together.
  g.Post("/sessions/{session_id}/workspace/upload", Access::kSignedIn, UploadBase64)
      .Does("UploadBase64", "Stores one file sent as base64 (a pasted picture) in the workspace")
      .Takes<Base64UploadBody>()
      .RefusesBodyWith("请求参数格式错误")
      .Answers<Base64UploadAnswer>();
}

}  // namespace orv::agent::workspace
