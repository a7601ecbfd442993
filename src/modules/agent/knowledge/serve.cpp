// The plain address of a knowledge file, for previews and links. Browsers load it without a
// bearer header, so the token may come in the "access_token" query parameter instead; the file
// is answered only to whoever may read its root.
#include "common/response/response.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"

namespace orv::agent::knowledge {

using ::orv::contract::Access;
using Ctx = ::orv::contract::ModuleContext;

namespace {

// The root the query names when the caller may read it: a role's root for a role the caller
// may use, a user's root only for that user. Registered folders are not served here.
Result<std::string> ServedRoot(const Ctx& ctx, const http::Request& r, const identity::User& user) {
  if (!str::TrimView(r.Query("folder_id")).empty()) return Fail(response::Forbidden(std::string(kFolderRefused)));
  const std::string role_id = str::Trim(r.Query("role_id"));
  const std::string user_id = str::Trim(r.Query("user_id"));
  if (role_id.empty() && user_id.empty()) return Fail(response::BadRequest("需要提供 role_id 或 user_id"));
  if (role_id.empty()) {
    if (user_id != std::to_string(user.id)) return Fail(response::Forbidden("无权访问此知识库"));
    return UserRoot(user.id);
  }
  if (auto ok = role::CheckRoleId(role_id); !ok) return Fail(ok.error());
  auto role = role::FindUsableRole(*ctx.db, user.id, role_id);
  if (!role) return Fail(role.error());
  if (!*role) return Fail(response::NotFound("角色不存在"));
  return RoleRoot(role_id);
}

void Serve(const Ctx& ctx, http::ResponseWriter& w, http::Request& r) {
  auto user = workspace::PlainAddressUser(ctx, r);
  if (!user) return response::WriteError(w, user.error());
  auto root = ServedRoot(ctx, r, *user);
  if (!root) return response::WriteError(w, root.error());
  workspace::ServeUserContent(w, r, *root, r.Param("*"), workspace::PrivatePlaces(ctx, user->id));
}

}  // namespace

void MountServeRoute(::orv::contract::Group& g) {
  g.Get("/knowledge-base/files/*", Access::kOpen, Serve)
      .Does("File", "A knowledge file by its path (the caller's token in the header or the query)")
      .AnswersOther("application/octet-stream", "the file; pages, drawings and scripts sandboxed")
      .Query({"role_id", "string", false, "a role's root, for a caller who may use the role"})
      .Query({"user_id", "string", false, "the caller's own root, by the caller's id"})
      .Query({"folder_id", "string", false, "refused: registered folders are not served here"})
      .Query({"access_token", "string", false, "the caller's token, for a browser that sends no \"Authorization\""})
      .Fails(401, workspace::kPlainAddressNoToken)
      .Fails(403, std::string(workspace::kPlainAddressDisabled) +
                      "; or a registered folder, or another user's root, is asked for");
}

}  // namespace orv::agent::knowledge
