// What a user keeps besides files: the folders of the machine registered in the knowledge base
// and the personal-memory switch.
#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/identity/user.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/knowledge/answers.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/private_places.h"
#include "platform/core/confined.h"
#include "platform/core/fault.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::knowledge {

using ::orv::contract::Access;
using Ctx = ::orv::contract::ModuleContext;

namespace {

Error BadParams() { return response::BadRequest("请求参数错误"); }

Result<Json> FolderList(const Ctx& ctx, http::Request&, const identity::User& user) {
  return record::ListJson(UserFolders(*ctx.db, user.id));
}

// A folder that another user registered is theirs: neither it, nor a folder inside it, nor one
// that holds it is registered by anybody else (their files would be read through it), wherever
// links lead.
Result<> CheckNobodyElsesFolder(const Ctx& ctx, const std::string& path, int64_t user_id) {
  auto rows = db::Query(*ctx.db, model::KnowledgeFolderModel()).Where("user_id <> ?", {db::V(user_id)}).All();
  if (!rows) return Fail(rows.error());
  auto mine = confined::RealPath(path);
  if (!mine && IsUnavailable(mine.error())) return Fail(mine.error());
  if (!mine) return Fail(response::BadRequest("文件夹不存在"));
  const auto within = [](const std::string& inner, const std::string& outer) {
    return outer == "/" || files::IsWithin(inner, outer);
  };
  // In the data folder the fence decides whose a folder is (a role's knowledge, by the role).
  if (auto data = confined::RealPath(workspace::AbsClean(paths::DataDir())); data && within(*mine, *data)) return Ok();
  for (const auto& row : *rows) {
    auto theirs = confined::RealPath(workspace::AbsClean(row.path));
    // A place the server could not look at is not taken as nobody's.
    if (!theirs && IsUnavailable(theirs.error())) return Fail(theirs.error());
    if (theirs && (within(*mine, *theirs) || within(*theirs, *mine)))
      return Fail(response::Forbidden("该文件夹已由其他用户登记为知识库文件夹"));
  }
  return Ok();
}

// Registering a path the user has registered before renames that row.
Result<Json> FolderCreate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto parsed = auth::ParseBody(r);
  if (!parsed) return Fail(BadParams());
  FolderBody body;
  if (auto ok = handler::Decode(*parsed, body); !ok) return Fail(ok.error());
  if (workspace::HoldsNul(body.name) || workspace::HoldsNul(body.path))
    return Fail(response::BadRequest("文件夹名称或路径无效"));
  const std::string name = str::Trim(body.name);
  const std::string given_path = str::Trim(body.path);
  if (name.empty() || given_path.empty()) return Fail(response::BadRequest("文件夹名称或路径无效"));
  const std::string path = workspace::AbsClean(given_path);
  // Another user's registration is named as such before the fence (which seals it too) is asked.
  if (auto free = CheckNobodyElsesFolder(ctx, path, user.id); !free) return Fail(free.error());
  // Opened as a folder: a NUL byte in the name is refused here too, never cut short.
  if (auto addable = workspace::CheckAddableFolder(ctx, user.id, path); !addable) return Fail(addable.error());

  model::KnowledgeFolder row;
  // Looked up and written in one transaction: two registrations of one path make one row.
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto existing = db::Query(tx, model::KnowledgeFolderModel())
                        .Where("user_id = ? AND path = ?", {db::V(user.id), db::V(path)})
                        .Take();
    if (!existing) return Fail(existing.error());
    if (!*existing) {
      row.user_id = user.id;
      row.name = name;
      row.path = path;
      return db::Insert(tx, model::KnowledgeFolderModel(), row);
    }
    row = std::move(**existing);
    row.name = name;
    if (auto saved = db::UpdateById(tx, model::KnowledgeFolderModel(), row.id, {{"name", db::V(name)}}); !saved)
      return Fail(saved.error());
    auto reread = db::Query(tx, model::KnowledgeFolderModel()).Where("id = ?", {db::V(row.id)}).Take();
    if (reread && *reread) row = std::move(**reread);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return record::ToJson(row);
}

// Only the row goes; the folder on disk is the user's. Another user's id deletes nothing.
Result<Json> FolderDelete(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto deleted = db::DeleteWhere(*ctx.db, model::KnowledgeFolderModel(), "id = ? AND user_id = ?",
                                 {db::V(r.Param("folder_id")), db::V(user.id)});
  if (!deleted) return Fail(deleted.error());
  return record::ToJson(record::Success{});
}

Result<Json> MemoryConfigGet(const Ctx& ctx, http::Request&, const identity::User& user) {
  return record::ToJson(MemorySwitch{PersonalMemoryEnabled(*ctx.db, user.id)});
}

// Turning personal memory off leaves the file where it is; turning it on finds it unchanged.
Result<Json> MemoryConfigUpdate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto parsed = auth::ParseBody(r);
  MemorySwitchBody body;
  if (!parsed || !handler::Decode(*parsed, body) || !body.enabled) return Fail(BadParams());
  const bool enabled = *body.enabled;
  auto stored = db::UpdateById(*ctx.db, identity::UserModel(), user.id, {{"personal_memory_enabled", db::V(enabled)}});
  if (!stored) return Fail(stored.error());
  if (enabled) {
    if (auto made = EnsureUserMemory(user.id); !made) return Fail(made.error());
  }
  return record::ToJson(MemorySwitch{enabled});
}

}  // namespace

void MountAccountRoutes(::orv::contract::Group& g) {
  g.Get("/knowledge-base/folders", Access::kSignedIn, SignedIn(FolderList))
      .Does("Folders", "The folders of the machine added to the caller's knowledge")
      .AnswersList<model::KnowledgeFolder>();
  g.Post("/knowledge-base/folders", Access::kSignedIn, SignedIn(FolderCreate))
      .Does("AddFolder", "Adds a folder of the machine to the caller's knowledge")
      .Takes<FolderBody>()
      .Answers<model::KnowledgeFolder>()
      .Fails(403, "The folder, one inside it or one holding it is another user's registered folder");
  g.Delete("/knowledge-base/folders/{folder_id}", Access::kSignedIn, SignedIn(FolderDelete))
      .Does("RemoveFolder", "Removes an added knowledge folder (the folder stays)")
      .Answers<record::Success>();
  g.Get("/knowledge-base/personal-memory-config", Access::kSignedIn, SignedIn(MemoryConfigGet))
      .Does("MemorySwitch", "Whether the agents read the caller's personal memory")
      .Answers<MemorySwitch>();
  g.Put("/knowledge-base/personal-memory-config", Access::kSignedIn, SignedIn(MemoryConfigUpdate))
      .Does("SetMemorySwitch", "Switches the agents' reading of the caller's personal memory")
      .Takes<MemorySwitchBody>()
      .Answers<MemorySwitch>();
}

}  // namespace orv::agent::knowledge
