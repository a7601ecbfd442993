#include "modules/base/permission/permission.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/base/backoffice/body.h"
#include "modules/base/backoffice/guard.h"
#include "modules/base/backoffice/record.h"
#include "modules/base/backoffice/reply.h"

namespace orv::base::permission {

using backoffice::DepsPtr;
using identity::Permission;

namespace {

constexpr std::string_view kNotFound = "权限不存在";

struct Texts {
  std::string name, code, description, module, action;
};

// The five texts of a create or update body; absent members are empty.
Result<Texts> ReadTexts(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  Texts t;
  auto read = backoffice::BodyStrings(*body, {{"name", &t.name},
                                              {"code", &t.code},
                                              {"description", &t.description},
                                              {"module", &t.module},
                                              {"action", &t.action}});
  if (!read) return Fail(read.error());
  return t;
}

Result<Permission> Load(db::Executor& ex, int64_t id) {
  return backoffice::LoadById(ex, identity::PermissionModel(), id, kNotFound);
}

void List(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::WritePage(w, r, *d->db, identity::PermissionModel(), ToResponse);
}

void Create(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto t = ReadTexts(r);
  if (!t) return response::WriteError(w, t.error());
  Permission p;
  p.name = t->name;
  p.code = t->code;
  p.description = t->description;
  p.module = t->module;
  p.action = t->action;
  if (auto inserted = db::Insert(*d->db, identity::PermissionModel(), p); !inserted)
    return response::WriteError(w, inserted.error());
  response::WriteJSON(w, 200, ToResponse(p));
}

void Get(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto p = backoffice::LoadByPathId(*d->db, identity::PermissionModel(), r, "permission_id", kNotFound);
  backoffice::WriteLoaded(w, p, ToResponse);
}

void Update(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto id = auth::PathID(r, "permission_id");
  if (!id) return response::WriteError(w, id.error());
  auto t = ReadTexts(r);
  if (!t) return response::WriteError(w, t.error());
  auto p = Load(*d->db, static_cast<int64_t>(*id));
  if (!p) return response::WriteError(w, p.error());
  auto saved = db::UpdateById(*d->db, identity::PermissionModel(), p->id,
                              {{"name", db::V(t->name)},
                               {"code", db::V(t->code)},
                               {"description", db::V(t->description)},
                               {"module", db::V(t->module)},
                               {"action", db::V(t->action)}});
  if (!saved) return response::WriteError(w, saved.error());
  backoffice::WriteLoaded(w, Load(*d->db, p->id), ToResponse);
}

void Delete(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, identity::PermissionModel(), r, "permission_id");
}

}  // namespace

Json ToResponse(const Permission& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["code"] = p.code;
  j["description"] = p.description;
  j["module"] = p.module;
  j["action"] = p.action;
  j["is_active"] = p.is_active;
  j["sort_order"] = p.sort_order;
  j["created_at"] = json::FromTime(p.created_at);
  j["updated_at"] = json::FromTime(p.updated_at);
  return j;
}

void Register(http::Router::Group g, const db::DB& db, const config::Settings& settings) {
  auto d = backoffice::MakeDeps(db, settings);
  g.Get("/", backoffice::ForSignedIn(d, List));
  g.Post("/", backoffice::ForAdmin(d, Create));
  g.Get("/{permission_id}", backoffice::ForSignedIn(d, Get));
  g.Put("/{permission_id}", backoffice::ForAdmin(d, Update));
  g.Delete("/{permission_id}", backoffice::ForAdmin(d, Delete));
}

}  // namespace orv::base::permission
