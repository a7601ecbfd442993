#include "modules/base/role/role.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/base/backoffice/body.h"
#include "modules/base/backoffice/guard.h"
#include "modules/base/backoffice/links.h"
#include "modules/base/backoffice/record.h"
#include "modules/base/backoffice/reply.h"

namespace orv::base::role {

using backoffice::DepsPtr;
using identity::Role;

namespace {

constexpr std::string_view kNotFound = "角色不存在";

Result<Role> Load(db::Executor& ex, int64_t id) { return backoffice::LoadById(ex, identity::RoleModel(), id, kNotFound); }

Result<Role> LoadByPath(db::Executor& ex, const http::Request& r) {
  return backoffice::LoadByPathId(ex, identity::RoleModel(), r, "role_id", kNotFound);
}

void List(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, identity::RoleModel(), ToResponse);
}

void Create(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto name = auth::BodyString(*body, "name");
  auto code = auth::BodyString(*body, "code");
  auto description = auth::BodyString(*body, "description");
  auto active = auth::BodyBool(*body, "is_active");
  auto ids = backoffice::BodyIdList(*body, "permission_ids");
  if (!name || !code || !description || !active || !ids) return response::WriteError(w, backoffice::BadBody());

  Role role;
  role.name = *name;
  role.code = *code;
  role.description = *description;
  role.is_system = false;
  role.is_active = active->value_or(true);
  // Listed columns keep a given false (a plain insert would take the column default true).
  auto inserted = db::InsertColumns(*d->db, identity::RoleModel(), role,
                                    {"name", "code", "description", "is_system", "is_active"});
  if (!inserted) return response::WriteError(w, inserted.error());
  if (auto synced = SyncPermissions(*d->db, role.id, *ids); !synced) return response::WriteError(w, synced.error());
  response::WriteJSON(w, 200, ToResponse(role));
}

void Get(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WriteLoaded(w, LoadByPath(*d->db, r), ToResponse);
}

void Update(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "role_id");
  if (!in) return response::WriteError(w, in.error());
  auto name = auth::BodyString(in->body, "name");
  auto description = auth::BodyString(in->body, "description");
  auto active = auth::BodyBool(in->body, "is_active");
  auto ids = backoffice::BodyIdList(in->body, "permission_ids");
  if (!name || !description || !active || !ids) return response::WriteError(w, backoffice::BadBody());
  auto role = Load(*d->db, in->id);
  if (!role) return response::WriteError(w, role.error());

  if (!name->empty()) role->name = *name;
  role->description = *description;
  if (*active) role->is_active = **active;
  if (auto synced = SyncPermissions(*d->db, role->id, *ids); !synced) return response::WriteError(w, synced.error());
  auto saved = db::UpdateById(*d->db, identity::RoleModel(), role->id,
                              {{"name", db::V(role->name)},
                               {"description", db::V(role->description)},
                               {"is_active", db::V(role->is_active)}});
  if (!saved) return response::WriteError(w, saved.error());
  backoffice::WriteLoaded(w, Load(*d->db, role->id), ToResponse);
}

void Delete(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, identity::RoleModel(), r, "role_id");
}

void SetPermissions(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "role_id");
  if (!in) return response::WriteError(w, in.error());
  auto ids = backoffice::BodyIdList(in->body, "permission_ids");
  if (!ids) return response::WriteError(w, ids.error());
  auto role = Load(*d->db, in->id);
  if (!role) return response::WriteError(w, role.error());
  if (auto synced = SyncPermissions(*d->db, role->id, *ids); !synced) return response::WriteError(w, synced.error());
  backoffice::WriteDone(w);
}

void GetPermissions(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto role = LoadByPath(*d->db, r);
  if (!role) return response::WriteError(w, role.error());
  auto perms = LoadPermissions(*d->db, role->id);
  if (!perms) return response::WriteError(w, perms.error());
  Json ids = Json::array();
  for (const auto& p : *perms) ids.push_back(p.id);
  response::WriteJSON(w, 200, ids);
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

Result<std::vector<identity::Permission>> LoadPermissions(db::Executor& ex, int64_t role_id) {
  return db::Query(ex, identity::PermissionModel())
      .Where("\"id\" IN (SELECT \"permission_id\" FROM \"role_permissions\" WHERE \"role_id\" = ?)",
             {db::V(role_id)})
      .Order("\"id\"")
      .All();
}

Result<> SyncPermissions(db::Database& db, int64_t role_id, const std::optional<std::vector<int64_t>>& ids) {
  static const backoffice::LinkTable kLinks{"DELETE FROM \"role_permissions\" WHERE \"role_id\" = ?",
                                            identity::AddRolePermission};
  return backoffice::ReplaceLinks(db, kLinks, role_id, identity::PermissionModel(), ids);
}

void Register(http::Router::Group g, const db::DB& db, const config::Settings& settings) {
  auto d = backoffice::MakeDeps(db, settings);
  auto read = [d](backoffice::DepsHandler fn) { return backoffice::ForSignedIn(d, fn); };
  auto admin = [d](backoffice::DepsHandler fn) { return backoffice::ForAdmin(d, fn); };
  g.Get("/", read(List));
  g.Post("/", admin(Create));
  g.Get("/{role_id}", read(Get));
  g.Put("/{role_id}", admin(Update));
  g.Delete("/{role_id}", admin(Delete));
  g.Post("/{role_id}/permissions", admin(SetPermissions));
  g.Get("/{role_id}/permissions", read(GetPermissions));
}

}  // namespace orv::base::role
