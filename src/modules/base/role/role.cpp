#include "modules/base/role/role.h"

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/handler/body.h"
#include "common/handler/links.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"

namespace orv::base::role {

using contract::Access;
using contract::ModuleContext;
using identity::Role;

namespace {

constexpr std::string_view kNotFound = "角色不存在";

Result<Role> Load(db::Executor& ex, int64_t id) { return handler::LoadById(ex, identity::RoleModel(), id, kNotFound); }

Result<Role> LoadByPath(db::Executor& ex, const http::Request& r) {
  return handler::LoadByPathId(ex, identity::RoleModel(), r, "role_id", kNotFound);
}

Result<Json> List(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, identity::RoleModel(), ToResponse);
}

Result<Json> Create(const ModuleContext& d, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto name = auth::BodyString(*body, "name");
  auto code = auth::BodyString(*body, "code");
  auto description = auth::BodyString(*body, "description");
  auto active = auth::BodyBool(*body, "is_active");
  auto ids = handler::BodyIdList(*body, "permission_ids");
  if (!name || !code || !description || !active || !ids) return Fail(handler::BadBody());

  Role role;
  role.name = *name;
  role.code = *code;
  role.description = *description;
  role.is_system = false;
  role.is_active = active->value_or(true);
  // Listed columns keep a given false (a plain insert would take the column default true).
  auto inserted = db::InsertColumns(*d.db, identity::RoleModel(), role,
                                    {"name", "code", "description", "is_system", "is_active"});
  if (!inserted) return Fail(inserted.error());
  if (auto synced = SyncPermissions(*d.db, role.id, *ids); !synced) return Fail(synced.error());
  return ToResponse(role);
}

Result<Json> Get(const ModuleContext& d, http::Request& r) {
  return handler::Loaded(LoadByPath(*d.db, r), ToResponse);
}

Result<Json> Update(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "role_id");
  if (!in) return Fail(in.error());
  auto name = auth::BodyString(in->body, "name");
  auto description = auth::BodyString(in->body, "description");
  auto active = auth::BodyBool(in->body, "is_active");
  auto ids = handler::BodyIdList(in->body, "permission_ids");
  if (!name || !description || !active || !ids) return Fail(handler::BadBody());
  auto role = Load(*d.db, in->id);
  if (!role) return Fail(role.error());

  if (!name->empty()) role->name = *name;
  role->description = *description;
  if (*active) role->is_active = **active;
  if (auto synced = SyncPermissions(*d.db, role->id, *ids); !synced) return Fail(synced.error());
  auto saved = db::UpdateById(*d.db, identity::RoleModel(), role->id,
                              {{"name", db::V(role->name)},
                               {"description", db::V(role->description)},
                               {"is_active", db::V(role->is_active)}});
  if (!saved) return Fail(saved.error());
  return handler::Loaded(Load(*d.db, role->id), ToResponse);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, identity::RoleModel(), r, "role_id");
}

Result<Json> SetPermissions(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "role_id");
  if (!in) return Fail(in.error());
  auto ids = handler::BodyIdList(in->body, "permission_ids");
  if (!ids) return Fail(ids.error());
  auto role = Load(*d.db, in->id);
  if (!role) return Fail(role.error());
  if (auto synced = SyncPermissions(*d.db, role->id, *ids); !synced) return Fail(synced.error());
  return handler::Done();
}

Result<Json> GetPermissions(const ModuleContext& d, http::Request& r) {
  auto role = LoadByPath(*d.db, r);
  if (!role) return Fail(role.error());
  auto perms = auth::LoadRolePermissions(*d.db, role->id);
  if (!perms) return Fail(perms.error());
  Json ids = Json::array();
  for (const auto& p : *perms) ids.push_back(p.id);
  return ids;
}

}  // namespace

Json ToResponse(const Role& role) {
  Json j = Json::object();
  j["id"] = role.id;
  j["name"] = role.name;
  j["code"] = role.code;
  j["description"] = role.description;
  j["is_active"] = role.is_active;
  j["created_at"] = json::FromTime(role.created_at);
  j["updated_at"] = json::FromTime(role.updated_at);
  return j;
}

Json ToSimple(const Role& role) {
  Json j = Json::object();
  j["id"] = role.id;
  j["name"] = role.name;
  j["code"] = role.code;
  return j;
}

Result<> SyncPermissions(db::Database& db, int64_t role_id, const std::optional<std::vector<int64_t>>& ids) {
  static const handler::LinkTable kLinks{"DELETE FROM \"role_permissions\" WHERE \"role_id\" = ?",
                                            identity::AddRolePermission};
  return handler::ReplaceLinks(db, kLinks, role_id, identity::PermissionModel(), ids);
}

void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kSignedIn, List);
  g.Post("/", Access::kAdmin, Create);
  g.Get("/{role_id}", Access::kSignedIn, Get);
  g.Put("/{role_id}", Access::kAdmin, Update);
  g.Delete("/{role_id}", Access::kAdmin, Delete);
  g.Post("/{role_id}/permissions", Access::kAdmin, SetPermissions);
  g.Get("/{role_id}/permissions", Access::kSignedIn, GetPermissions);
}

}  // namespace orv::base::role
