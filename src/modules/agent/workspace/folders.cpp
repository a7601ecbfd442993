// The folders added to a session: show, add, remove and browse. Changes of one workspace's
// list run under its lock, the read-modify-write inside it.
#include <functional>

#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

using ::orv::contract::Access;
using Ctx = ::orv::contract::ModuleContext;

namespace {

// The owner check runs before the list is read. Its result, the workspace root, is not needed here
// beyond that, since AddedFolders goes by the session id.
Result<Json> Folders(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  return AddedFolders(ctx, r.Param("session_id"));
}

// Runs change on the session's folder list under the workspace's lock and writes it back.
Result<Json> ChangeFolders(const Ctx& ctx, const std::string& ws, const std::string& session_id,
                           const std::function<void(Json&)>& change) {
  // The lock belongs to the workspace root, not to the session id, so two requests that reach the
  // same root wait for each other. lock is declared before guard, so the mutex is released before
  // the local that leads to it goes away.
  auto lock = ctx.Service<WorkspaceState>().FolderListLock(ws);
  std::lock_guard guard(*lock);
  Json folders = AddedFolders(ctx, session_id);
  change(folders);
  // Up to this write the change exists in the local list alone, so a failed write answers 500 and
  // the call has changed nothing else.
  if (auto written = WriteFolders(ws, folders); !written) return Fail(response::HTTPError(500, written.error().message));
  return record::ToJson(record::Success{});
}

// Adds a folder or, when the name is already in the list, points that entry at the new path. The
// input is cleaned and checked before ChangeFolders, so the lock is held just for the edit of the
// list.
Result<Json> FolderCreate(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  FolderBody body;
  // A body that does not parse gets no answer of its own: body keeps its defaults and the checks
  // below judge those.
  if (auto parsed = auth::ParseBody(r)) handler::DecodeLoose(*parsed, body);
  if (HoldsNul(body.name) || HoldsNul(body.path)) return Fail(response::BadRequest("文件夹名称或路径无效"));
  const std::string name = SanitizeName(body.name);
  const std::string raw = str::Trim(body.path);
  // Tested after trimming, because AbsClean turns an empty path into the server's working
  // directory, which would then be added.
  if (name.empty() || raw.empty()) return Fail(response::BadRequest("文件夹名称或路径无效"));
  // Slashes are turned first: AbsClean takes a path as absolute by its leading '/', so "\srv\docs"
  // must become "/srv/docs" before it is cleaned.
  const std::string path = AbsClean(ToSlashes(raw));
  if (auto addable = CheckAddableFolder(ctx, user.id, path); !addable) return Fail(addable.error());
  return ChangeFolders(ctx, *ws, r.Param("session_id"), [&](Json& folders) {
    // Keeps names unique: with docs at /a in the list, adding docs at /b changes that entry where
    // it stands and appends nothing.
    for (auto& e : folders) {
      if (json::GetString(e, "name") == name) {
        e["path"] = path;
        return;
      }
    }
    folders.push_back(Json{{"name", name}, {"path", path}});
  });
}

// The name goes through the same SanitizeName as in FolderCreate, so it is compared in the form it
// was stored in. A name that is not in the list leaves the list as it was and still answers
// success.
Result<Json> FolderDelete(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  if (HoldsNul(r.Param("folder_name"))) return Fail(response::BadRequest("文件夹名称或路径无效"));
  const std::string name = SanitizeName(r.Param("folder_name"));
  return ChangeFolders(ctx, *ws, r.Param("session_id"), [&](Json& folders) {
    Json kept = Json::array();
    for (auto& e : folders) {
      if (json::GetString(e, "name") != name) kept.push_back(std::move(e));
    }
    folders = std::move(kept);
  });
}

// folder_path has to equal an added folder; a deeper place is reached through subpath. With
// /srv/docs added, folder_path=/srv/docs/a is refused, while folder_path=/srv/docs with subpath=a
// passes this test.
Result<Json> CustomFolderFiles(const Ctx& ctx, http::Request& r, const identity::User& user) {
  auto ws = OwnedWorkspace(ctx, r, user);
  if (!ws) return Fail(ws.error());
  const std::string wanted = str::Trim(r.Query("folder_path"));
  const std::string folder = wanted.empty() ? "" : AbsClean(ToSlashes(wanted));
  bool known = false;
  for (const auto& e : AddedFolders(ctx, r.Param("session_id"))) {
    const std::string p = str::Trim(json::GetString(e, "path"));
    // Both sides are cleaned the same way, so different spellings of one path match. The tests for
    // empty text keep a missing parameter or an entry without a path from matching.
    if (!folder.empty() && !p.empty() && AbsClean(ToSlashes(p)) == folder) known = true;
  }
  if (!known) return Fail(response::Forbidden("文件夹未授权"));
  if (HoldsNul(r.Query("subpath"))) return Fail(NulInPath());
  auto listed = ConfineForUser(ctx, user.id, folder, r.Query("subpath"), confined::kExistingRoot);
  if (!listed) return Fail(RefusalAnswer(listed.error()));
  // Paths are shown relative to the added folder, not to subpath: b.txt under subpath a appears as
  // a/b.txt.
  return record::ListJson(ListFolder(*listed, folder, false));
}

}  // namespace

// The routes themselves ask for a signed-in user; that the session is the user's is checked by
// OwnedWorkspace at the start of each handler.
void MountFolderRoutes(::orv::contract::Group& g) {
  g.Get("/sessions/{session_id}/folders", Access::kSignedIn, Folders)
      .Does("Folders", "The folders of the machine added to a session")
      .AnswersList<AddedFolder>();
  g.Post("/sessions/{session_id}/folders", Access::kSignedIn, FolderCreate)
      .Does("AddFolder", "Adds a folder of the machine to a session")
      .Takes<FolderBody>()
      .Answers<record::Success>();
  g.Delete("/sessions/{session_id}/folders/{folder_name}", Access::kSignedIn, FolderDelete)
      .Does("RemoveFolder", "Removes an added folder from a session (the folder stays)")
      .Answers<record::Success>();
  g.Get("/sessions/{session_id}/custom-folder-files", Access::kSignedIn, CustomFolderFiles)
      .Does("AddedFolderFiles", "The entries of a folder inside an added folder")
      .AnswersList<FileEntry>()
      .Query({"folder_path", "string", true, "one of the session's added folders, as its entry names it"})
      .Query({"subpath", "string", false, "a folder inside it; the added folder when absent"});
}

}  // namespace orv::agent::workspace
