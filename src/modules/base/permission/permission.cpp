/*
 * Serves the create, read, update and delete routes for permissions. Register binds each route to
 * a handler, which reads path and body, works on the permission table through shared helpers, and
 * answers through ToResponse where it returns a permission. Create and Update share ReadTexts, so
 * both accept the same five texts. Reading needs a signed-in user, writing an administrator. The
 * handlers keep no state between requests and take the database from the context.
 */
#include "modules/base/permission/permission.h"

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "common/handler/body.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"

namespace orv::base::permission {

using contract::Access;
using contract::ModuleContext;
using identity::Permission;

namespace {

constexpr std::string_view kNotFound = "权限不存在";

// The body of a create or an update.
struct Texts {
  std::string name, code, description, module, action;
};
BOOST_DESCRIBE_STRUCT(Texts, (), (name, code, description, module, action))
const db::RecordFields<Texts>& Fields(const Texts*) {
  // Each limit is taken from the matching Permission column, so widening a column there widens
  // what the body may hold.
  static const db::RecordFields<Texts> f = {
      {&Texts::name, {.max_length = db::TextLimitOf(&Permission::name)}},
      {&Texts::code, {.max_length = db::TextLimitOf(&Permission::code)}},
      {&Texts::description, {.max_length = db::TextLimitOf(&Permission::description)}},
      {&Texts::module, {.max_length = db::TextLimitOf(&Permission::module)}},
      {&Texts::action, {.max_length = db::TextLimitOf(&Permission::action)}},
  };
  return f;
}

// The five texts of a create or update body; absent members are empty.
Result<Texts> ReadTexts(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  Texts t;
  if (auto read = handler::Decode(*body, t); !read) return Fail(read.error());
  return t;
}

// A permission as the routes answer it.
struct Answer {
  int64_t id = 0;
  std::string name, code, description, module, action;
  bool is_active = true;
  int64_t sort_order = 0;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (id, name, code, description, module, action, is_active, sort_order, created_at, updated_at))

Result<Permission> Load(db::Executor& ex, int64_t id) {
  return handler::LoadById(ex, identity::PermissionModel(), id, kNotFound);
}

Result<Json> List(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, identity::PermissionModel(), ToResponse);
}

Result<Json> Create(const ModuleContext& d, http::Request& r) {
  auto t = ReadTexts(r);
  if (!t) return Fail(t.error());
  // is_active and sort_order are not taken from the body, so p goes to the insert with the values
  // a fresh Permission has.
  Permission p;
  p.name = t->name;
  p.code = t->code;
  p.description = t->description;
  p.module = t->module;
  p.action = t->action;
  if (auto inserted = db::Insert(*d.db, identity::PermissionModel(), p); !inserted)
    return Fail(inserted.error());
  return ToResponse(p);
}

Result<Json> Get(const ModuleContext& d, http::Request& r) {
  auto p = handler::LoadByPathId(*d.db, identity::PermissionModel(), r, "permission_id", kNotFound);
  return handler::Loaded(p, ToResponse);
}

Result<Json> Update(const ModuleContext& d, http::Request& r) {
  // The id and the body are checked before the first query, so a malformed request does not reach
  // the database.
  auto id = auth::PathID(r, "permission_id");
  if (!id) return Fail(id.error());
  auto t = ReadTexts(r);
  if (!t) return Fail(t.error());
  auto p = Load(*d.db, static_cast<int64_t>(*id));
  if (!p) return Fail(p.error());
  // All five columns are written each time: a body of {"name":"A"} stores A and empties the other
  // four. is_active and sort_order are not in the set and stay as they are.
  auto saved = db::UpdateById(*d.db, identity::PermissionModel(), p->id,
                              {{"name", db::V(t->name)},
                               {"code", db::V(t->code)},
                               {"description", db::V(t->description)},
                               {"module", db::V(t->module)},
                               {"action", db::V(t->action)}});
  if (!saved) return Fail(saved.error());
  // The row is read again so that the answer shows what is stored, not the copy loaded before the
  // update.
  return handler::Loaded(Load(*d.db, p->id), ToResponse);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, identity::PermissionModel(), r, "permission_id");
}

}  // namespace

// Going through Answer fixes what clients see: a member added to Permission stays out of the JSON
// until Answer has it too.
Json ToResponse(const Permission& p) { return record::ToJson(record::Project<Answer>(p)); }

// The context goes unnamed because handlers receive it with each call.
void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kSignedIn, List)
      .Does("List", "A page of the permissions")
      .Paged().Answers<record::Page<Answer>>();
  g.Post("/", Access::kAdmin, Create)
      .Does("Create", "Creates a permission")
      .Takes<Texts>().Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Get("/{permission_id}", Access::kSignedIn, Get)
      .Does("Get", "One permission")
      .Answers<Answer>();
  g.Put("/{permission_id}", Access::kAdmin, Update)
      .Does("Update", "Changes a permission")
      .Takes<Texts>().Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Delete("/{permission_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes a permission")
      .Answers<record::Message>();
}

}  // namespace orv::base::permission
