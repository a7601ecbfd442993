// The file routes of a knowledge root: list, read, write, create, delete, rename, upload and
// showing a folder in the desktop's file manager.
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/knowledge/answers.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"

namespace orv::agent::knowledge {

using ::orv::contract::Access;
using ::orv::contract::FormField;
using Ctx = ::orv::contract::ModuleContext;

namespace {

constexpr size_t kUploadMemoryBytes = size_t{128} << 20;
constexpr size_t kOpenFolderMemoryBytes = size_t{8} << 20;

// Whether anything is at the held path (a link counts as itself). A path that cannot be (a name
// too long, a file on the way) holds nothing; one the kit cannot reach (a link on the way) or
// cannot tell counts as present, so nothing is made or moved there.
bool Exists(const workspace::ResolvedPath& path) {
  auto st = workspace::StatAt(path, workspace::AtLink::kItself);
  return st || !(st.error().Is(ErrorCode::kNotFound) || st.error().Is(ErrorCode::kInvalid));
}

// A file operation the kit refused or the file system failed, named by the path the client
// gave: a link on the way, or a place the caller may not change, is the module's refusal of a
// path outside the root.
Error FileFailure(std::string_view operation, std::string_view given, std::string_view resolved, const Error& e) {
  return workspace::FileOperationFailed(operation, given, resolved, e,
                                        response::Forbidden(std::string(workspace::kOutsideWorkspace)));
}

// Folders first, then by name in lower case.
void SortEntries(std::vector<workspace::FileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const workspace::FileEntry& a, const workspace::FileEntry& b) {
    const bool a_dir = a.type == "directory";
    const bool b_dir = b.type == "directory";
    if (a_dir != b_dir) return a_dir;
    return str::ToLower(a.name) < str::ToLower(b.name);
  });
}

// The members of a JSON body the route reads; the root's role and folder ids come through
// RequestInputs, which also takes them from the query and forms.
template <class Body>
Body BodyOf(const RequestInputs& in) {
  Body body;
  handler::DecodeLoose(in.Body(), body);
  return body;
}

// The path sub names in the request's root (confined to it), held through the fence of the
// server's private places: a registered folder may be any folder of the machine, "/" too.
// A read makes nothing: not the root either, also when it is refused.
Result<workspace::ResolvedPath> Confined(const Ctx& ctx, const identity::User& user, const std::string& root,
                                         std::string_view sub, Intent intent = Intent::kWrite) {
  if (workspace::HoldsNul(sub)) return Fail(workspace::NulInPath());
  auto abs = workspace::ConfineForUser(ctx, user.id, root, sub,
                                       intent == Intent::kRead ? confined::kExistingRoot : confined::kCreateRoot);
  if (!abs) return Fail(workspace::RefusalAnswer(abs.error()));
  return abs;
}

// A listing of a role's root that was answered makes that root when the reader may edit the
// role: a role's root exists from its first listing on. A refused listing, any other read and a
// listing of any other root make nothing (a user's root comes with the memory file).
void MakeListedRoot(const Ctx& ctx, const identity::User& user, const RequestRoot& root) {
  if (root.editable_role) (void)Confined(ctx, user, root.path, "", Intent::kWrite);
}

Result<Json> List(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto root = RootOfRequest(ctx, r, user, RequestInputs::FromJson(r), Intent::kRead);
  if (!root) return Fail(root.error());
  auto folder = Confined(ctx, user, root->path, r.Query("path"), Intent::kRead);
  if (!folder) return Fail(folder.error());
  const std::string base = workspace::AbsClean(root->path);
  // A path that names no folder lists as empty.
  auto entries = workspace::ListFolder(*folder, base, true);
  SortEntries(entries);
  MakeListedRoot(ctx, user, *root);
  return record::ListJson(entries);
}

Result<Json> Content(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto root = RootOfRequest(ctx, r, user, RequestInputs::FromJson(r), Intent::kRead);
  if (!root) return Fail(root.error());
  auto target = Confined(ctx, user, root->path, r.Query("path"), Intent::kRead);
  if (!target) return Fail(target.error());
  auto content = workspace::ContentAnswer(*target);
  if (!content) return Fail(content.error());
  return record::ToJson(*content);
}

Result<Json> ContentUpdate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  const auto in = RequestInputs::FromJson(r);
  auto root = RootOfRequest(ctx, r, user, in, Intent::kWrite);
  if (!root) return Fail(root.error());
  const auto body = BodyOf<WriteBody>(in);
  const std::string base = workspace::AbsClean(root->path);
  std::string given = r.Query("path");
  auto target = Confined(ctx, user, base, given);
  if (target && target->abs == base) {
    given = body.path;
    target = Confined(ctx, user, base, given);
  }
  if (!target) return Fail(target.error());
  if (auto written = workspace::ReplaceFileAt(*target, body.content); !written)
    return Fail(FileFailure("write", given, target->abs, written.error()));
  return record::ToJson(record::Success{});
}

Result<Json> Create(const Ctx& ctx, http::Request& r, const identity::User& user) {
  const auto in = RequestInputs::FromJson(r);
  auto root = RootOfRequest(ctx, r, user, in, Intent::kWrite);
  if (!root) return Fail(root.error());
  const auto body = BodyOf<CreateBody>(in);
  auto confined = Confined(ctx, user, root->path, body.path);
  if (!confined) return Fail(confined.error());
  const workspace::ResolvedPath& target = *confined;
  const std::string base = workspace::AbsClean(root->path);
  const Error taken = response::HTTPError(409, "文件或目录已存在");
  if (target.abs == base) return Fail(taken);
  // One exclusive creation: of two creates of one name, one makes it and the other finds it taken.
  Result<> made = Ok();
  if (!body.is_directory) made = workspace::CreateFileAt(target, body.content);
  else if (auto folder = workspace::CreateFolderAt(target); !folder) made = Fail(folder.error());
  if (!made && made.error().Is(ErrorCode::kConflict)) return Fail(taken);
  if (!made) return Fail(FileFailure("create", body.path, target.abs, made.error()));
  return record::ToJson(Created{"创建成功", body.path});
}

Result<Json> DeleteFile(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto root = RootOfRequest(ctx, r, user, RequestInputs::FromJson(r), Intent::kWrite);
  if (!root) return Fail(root.error());
  const std::string base = workspace::AbsClean(root->path);
  const std::string given = r.Query("path");
  auto confined = Confined(ctx, user, base, given);
  if (!confined) return Fail(confined.error());
  const workspace::ResolvedPath& target = *confined;
  if (target.abs == base) return Fail(response::BadRequest("不能删除知识库根目录"));
  if (!Exists(target)) return Fail(response::NotFound("文件或目录不存在"));
  if (auto removed = workspace::RemoveTreeAt(target); !removed)
    return Fail(FileFailure("remove", given, target.abs, removed.error()));
  return record::ToJson(Deleted{"删除成功"});
}

Result<Json> Rename(const Ctx& ctx, http::Request& r, const identity::User& user) {
  const auto in = RequestInputs::FromJson(r);
  auto root = RootOfRequest(ctx, r, user, in, Intent::kWrite);
  if (!root) return Fail(root.error());
  const auto body = BodyOf<RenameBody>(in);
  auto old_path = Confined(ctx, user, root->path, body.old_path);
  if (!old_path) return Fail(old_path.error());
  auto new_path = Confined(ctx, user, root->path, body.new_path);
  if (!new_path) return Fail(new_path.error());
  if (!Exists(*old_path)) return Fail(response::NotFound("源文件或目录不存在"));
  // Never replaces: something that appears at the new name meanwhile is refused as one there now.
  auto moved = workspace::RenameAt(*old_path, *new_path, confined::Replace::kNo);
  if (!moved && moved.error().Is(ErrorCode::kConflict)) return Fail(response::HTTPError(409, "目标文件或目录已存在"));
  if (!moved) return Fail(FileFailure("rename", body.old_path, old_path->abs + " -> " + new_path->abs, moved.error()));
  return record::ToJson(Renamed{"重命名成功", body.new_path});
}

// One uploaded part stored at folder/<its file name>; an upload replaces a file of that name.
Result<StoredFile> SaveUploadedFile(const Ctx& ctx, const identity::User& user, const std::string& root,
                              const std::string& folder, const http::UploadedFile& part) {
  const std::string base = workspace::AbsClean(root);
  const std::string given = str::TrimView(folder).empty() ? part.filename : folder + "/" + part.filename;
  auto confined = workspace::ConfineForUser(ctx, user.id, base, given);
  if (!confined) return Fail(workspace::RefusalAnswer(confined.error()));
  const workspace::ResolvedPath& target = *confined;
  if (part.filename.empty() || target.abs == base) return Fail(response::BadRequest("上传路径无效"));
  auto bytes = part.ReadAll();
  if (!bytes) return Fail(FileFailure("upload", given, part.filename, bytes.error()));
  if (auto written = workspace::ReplaceFileAt(target, *bytes); !written)
    return Fail(FileFailure("upload", given, target.abs, written.error()));
  const auto size = static_cast<int64_t>(bytes->size());
  return StoredFile{workspace::RelativeDisplay(target.abs, base), part.filename, size};
}

bool HoldsNulName(const http::MultipartForm& form) {
  for (const auto& [field, parts] : form.files) {
    for (const auto& part : parts) {
      if (workspace::HoldsNul(part.filename)) return true;
    }
  }
  return false;
}

Result<Json> Upload(const Ctx& ctx, http::Request& r, const identity::User& user) {
  const auto in = RequestInputs::FromForm(r, kUploadMemoryBytes);
  auto root = RootOfRequest(ctx, r, user, in, Intent::kWrite);
  if (!root) return Fail(root.error());
  const std::string folder = in.FormValue("path");
  if (workspace::HoldsNul(folder)) return Fail(workspace::NulInPath());
  const auto* form = in.Multipart();
  // A name the kernel would cut short is refused whole, as in the workspace's upload, before
  // anything is stored.
  if (form && HoldsNulName(*form)) return Fail(workspace::NulInPath());
  UploadAnswer out{.message = "上传成功"};
  std::vector<workspace::UploadFailure> failed;
  std::optional<Error> first_failure;
  if (form) {
    for (const char* field : {"files", "file"}) {
      auto it = form->files.find(field);
      if (it == form->files.end()) continue;
      for (const auto& part : it->second) {
        auto rec = SaveUploadedFile(ctx, user, root->path, folder, part);
        if (rec) {
          out.files.push_back(std::move(*rec));
          continue;
        }
        if (!first_failure) first_failure = rec.error();
        failed.push_back(workspace::UploadFailure{part.filename, rec.error().message});
      }
    }
  }
  // Files that came and could not be stored answer why, not that none came.
  if (out.files.empty()) return Fail(first_failure ? *first_failure : response::BadRequest("未找到上传文件"));
  if (!failed.empty()) {
    out.message = "部分文件上传失败";
    out.failed = std::move(failed);
  }
  return record::ToJson(out);
}

Result<Json> OpenFolder(const Ctx& ctx, http::Request& r, const identity::User& user) {
  const auto in = RequestInputs::FromForm(r, kOpenFolderMemoryBytes);
  auto root = RootOfRequest(ctx, r, user, in, Intent::kRead);
  if (!root) return Fail(root.error());
  auto folder = Confined(ctx, user, root->path, in.FormValue("path"));
  if (!folder) return Fail(folder.error());
  // A root the caller may only read is shown as it is: nothing is made in it.
  if (auto made = workspace::MakeFoldersAt(*folder); !made) {
    const bool read_only = made.error().Is(ErrorCode::kForbidden) || made.error().Is(ErrorCode::kNotFound);
    if (!read_only) return Fail(FileFailure("mkdir", in.FormValue("path"), folder->abs, made.error()));
    auto st = workspace::StatAt(*folder, workspace::AtLink::kFollowed);
    if (!st || !S_ISDIR(st->st_mode)) return Fail(response::NotFound("文件或目录不存在"));
  }
  if (auto opened = OpenInFileManager(folder->abs); !opened) return Fail(response::HTTPError(500, opened.error().message));
  return record::ToJson(OpenedFolder{true, folder->abs});
}

}  // namespace

void MountFileRoutes(::orv::contract::Group& g) {
  using record::Success;
  using workspace::FileContent;
  using workspace::FileEntry;
  const ::orv::contract::QueryParam role = {"role_id", "string", false,
                                            "the role whose knowledge root to work on; the caller's own root when "
                                            "neither this nor \"folder_id\" is given"};
  const ::orv::contract::QueryParam folder = {"folder_id", "string", false, "one of the caller's registered folders"};
  static constexpr std::string_view kNoUsableRole =
      "A role_id of no role the caller may use, or (reading) a file or folder that is not there";
  g.Get("/knowledge-base/file-list", Access::kSignedIn, SignedInRead(List))
      .Does("FileList", "The entries of a knowledge folder")
      .AnswersList<FileEntry>()
      .Query({"path", "string", false, "the folder, relative to the root; the root when absent"})
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Get("/knowledge-base/file-content", Access::kSignedIn, SignedInRead(Content))
      .Does("FileContent", "A knowledge file's content")
      .Answers<FileContent>()
      .Query({"path", "string", true, "the file, relative to the root"})
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Put("/knowledge-base/file-content", Access::kSignedIn, SignedIn(ContentUpdate))
      .Does("WriteFile", "Writes a knowledge file")
      .Takes<WriteBody>()
      .Answers<Success>()
      .Query({"path", "string", false, "the file; the body's \"path\" when this names none"})
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Post("/knowledge-base/file-create", Access::kSignedIn, SignedIn(Create))
      .Does("CreateFile", "Creates a knowledge file or folder")
      .Fails(409, "Something of that name is there already")
      .Takes<CreateBody>()
      .Answers<Created>()
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Delete("/knowledge-base/file-delete", Access::kSignedIn, SignedIn(DeleteFile))
      .Does("DeleteFile", "Deletes a knowledge file, or a folder with everything in it")
      .Answers<Deleted>()
      .Query({"path", "string", true, "the file, or the folder with everything in it; never the root"})
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Post("/knowledge-base/file-rename", Access::kSignedIn, SignedIn(Rename))
      .Does("RenameFile", "Renames or moves a knowledge file or folder")
      .Fails(409, "Something of the new name is there already")
      .Takes<RenameBody>()
      .Answers<Renamed>()
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Post("/knowledge-base/file-upload", Access::kSignedIn, SignedIn(Upload))
      .Does("UploadFiles", "Stores uploaded files in a knowledge folder")
      .TakesForm({{"files", FormField::kFiles, false, "the files; a file of the same name is replaced"},
                  {"file", FormField::kFiles, false, "more files"},
                  {"path", FormField::kText, false, "the target folder, relative to the root"},
                  {"role_id", FormField::kText, false, "a role's knowledge in place of the caller's"},
                  {"folder_id", FormField::kText, false, "an added folder in place of the knowledge root"}})
      .Answers<UploadAnswer>()
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
  g.Post("/knowledge-base/open-folder", Access::kSignedIn, SignedIn(OpenFolder))
      .Does("OpenFolder", "Opens a knowledge folder in the desktop's file manager")
      .TakesForm({{"path", FormField::kText, false, "the folder, relative to the root"},
                  {"role_id", FormField::kText, false, "a role's knowledge in place of the caller's"},
                  {"folder_id", FormField::kText, false, "an added folder in place of the knowledge root"}},
                 "a multipart form is read too", "application/x-www-form-urlencoded")
      .Answers<OpenedFolder>()
      .Query(role)
      .Query(folder)
      .Fails(404, std::string(kNoUsableRole));
}

}  // namespace orv::agent::knowledge
