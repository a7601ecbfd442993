/*
 * Serves administrative roles and the permissions linked to them. Handlers pick the body apart
 * member by member, load or write the role, and replace its permission links through
 * SyncPermissions or, inside a transaction, SyncPermissionsIn; both work on the same link table.
 * Update and Delete go through helpers that keep an administrator in place. Reading needs a
 * signed-in user, writing an administrator.
 */
#include "modules/base/role/role.h"

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "common/handler/administrators.h"
#include "common/handler/body.h"
#include "common/handler/links.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"

namespace orv::base::role {

using contract::Access;
using contract::ModuleContext;
using identity::Role;

namespace {

constexpr std::string_view kNotFound = "角色不存在";

// A role as the routes answer it, and in short inside other answers.
struct Answer {
  int64_t id = 0;
  std::string name, code, description;
  bool is_active = true;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (id, name, code, description, is_active, created_at, updated_at))

// The bodies the handlers read.
struct CreateBody {
  // Create picks these members out by name rather than decoding into the struct, which describes
  // the body for the route; a new member has to be added in both places.
  std::string name, code, description;
  std::optional<bool> is_active;
  std::optional<std::vector<int64_t>> permission_ids;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (name, code, description, is_active, permission_ids))
const db::RecordFields<CreateBody>& Fields(const CreateBody*) {
  static const db::RecordFields<CreateBody> f = {
      {&CreateBody::name, {.max_length = db::TextLimitOf(&Role::name)}},
      {&CreateBody::code, {.max_length = db::TextLimitOf(&Role::code)}},
      {&CreateBody::description, {.max_length = db::TextLimitOf(&Role::description)}},
      {&CreateBody::is_active, {.doc = "true when absent"}},
      {&CreateBody::permission_ids, {.doc = "the permissions the role holds; absent leaves none"}},
  };
  return f;
}

// There is no code member: a role's code is set on creation and this route does not change it.
struct UpdateBody {
  std::string name, description;
  std::optional<bool> is_active;
  std::optional<std::vector<int64_t>> permission_ids;
};
BOOST_DESCRIBE_STRUCT(UpdateBody, (), (name, description, is_active, permission_ids))
const db::RecordFields<UpdateBody>& Fields(const UpdateBody*) {
  static const db::RecordFields<UpdateBody> f = {
      {&UpdateBody::name, {.doc = "empty keeps the name", .max_length = db::TextLimitOf(&Role::name)}},
      {&UpdateBody::description, {.max_length = db::TextLimitOf(&Role::description)}},
      {&UpdateBody::permission_ids, {.doc = "replaces the permissions held; absent keeps them"}},
  };
  return f;
}

struct PermissionIds {
  std::optional<std::vector<int64_t>> permission_ids;
};
BOOST_DESCRIBE_STRUCT(PermissionIds, (), (permission_ids))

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
  // Two layers come back: the outer one reports a failed read, the inner one is empty when the
  // member is absent. Thus an absent is_active becomes true below, and a sent false stays false.
  auto active = auth::BodyBool(*body, "is_active");
  auto ids = handler::BodyIdList(*body, "permission_ids");
  // One shared error covers every malformed member, and it is returned before anything is written.
  if (!name || !code || !description || !active || !ids) return Fail(handler::BadBody());

  Role role;
  role.name = *name;
  role.code = *code;
  role.description = *description;
  // Fixed here, so a request cannot create a system role, whatever its body says.
  role.is_system = false;
  role.is_active = active->value_or(true);
  // Listed columns keep a given false (a plain insert would take the column default true).
  auto inserted = db::InsertColumns(*d.db, identity::RoleModel(), role,
                                    {"name", "code", "description", "is_system", "is_active"});
  if (!inserted) return Fail(inserted.error());
  // The insert has to have filled in role.id by now, because the links are stored under it. Absent
  // ids change nothing, which for a new role means no permissions.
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

  // Only what the body sets is written, so a concurrent change of another member stays.
  db::ColumnValues set = {{"description", db::V(*description)}};
  // An empty name keeps the stored one, whereas description is written even when empty, which is
  // how it can be cleared.
  if (!name->empty()) set.emplace_back("name", db::V(*name));
  // Tests whether is_active was sent, not its value: {"is_active":false} passes the test and
  // writes false, while an absent member leaves the column out of the set.
  if (*active) set.emplace_back("is_active", db::V(**active));
  // Links and columns change in one transaction. Switching a role off can take administrator
  // rights from its holders, which is why the helper wraps the work.
  auto saved = handler::KeepingAnAdministrator(*d.db, [&](db::Tx& tx) -> Result<> {
    // Must use tx: writing through d.db here would fall outside the transaction.
    if (auto synced = SyncPermissionsIn(tx, role->id, *ids); !synced) return synced;
    auto n = db::UpdateById(tx, identity::RoleModel(), role->id, set);
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return handler::Loaded(Load(*d.db, role->id), ToResponse);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "role_id");
  if (!id) return Fail(id.error());
  // Deleting a role takes it from its holders, hence the variant that keeps an administrator
  // instead of the plain DeleteByPathId.
  auto deleted = handler::DeleteKeepingAnAdministrator(*d.db, identity::RoleModel(), static_cast<int64_t>(*id));
  if (!deleted) return Fail(deleted.error());
  return handler::Done();
}

Result<Json> SetPermissions(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "role_id");
  if (!in) return Fail(in.error());
  auto ids = handler::BodyIdList(in->body, "permission_ids");
  if (!ids) return Fail(ids.error());
  // Checks that the role exists, so links are not written for an unknown id.
  auto role = Load(*d.db, in->id);
  if (!role) return Fail(role.error());
  if (auto synced = SyncPermissions(*d.db, role->id, *ids); !synced) return Fail(synced.error());
  return handler::Done();
}

Result<Json> GetPermissions(const ModuleContext& d, http::Request& r) {
  // Without this lookup an unknown role would look like one that holds no permissions.
  auto role = LoadByPath(*d.db, r);
  if (!role) return Fail(role.error());
  auto perms = auth::LoadRolePermissions(*d.db, role->id);
  if (!perms) return Fail(perms.error());
  // Starts as an array so that a role without permissions answers [] and not null.
  Json ids = Json::array();
  for (const auto& p : *perms) ids.push_back(p.id);
  return ids;
}

}  // namespace

Json ToResponse(const Role& role) { return record::ToJson(record::Project<Answer>(role)); }

Json ToSimple(const Role& role) { return record::ToJson(record::Project<RoleBrief>(role)); }

namespace {
// Replacing means clearing the role's rows and adding the wanted ones: role 3 holding 1 and 2 and
// given [2, 5] loses both rows, then gets 2 and 5. The ? takes the role id.
const handler::LinkTable kPermissionLinks{"DELETE FROM \"role_permissions\" WHERE \"role_id\" = ?",
                                          identity::AddRolePermission};
}  // namespace

// Takes the Database itself, for callers with no transaction open. Absent ids keep the links; an
// empty list removes them all.
Result<> SyncPermissions(db::Database& db, int64_t role_id, const std::optional<std::vector<int64_t>>& ids) {
  return handler::ReplaceLinks(db, kPermissionLinks, role_id, identity::PermissionModel(), ids);
}

// Joins the caller's transaction, so the new links are committed or dropped with the rest of its
// work.
Result<> SyncPermissionsIn(db::Executor& tx, int64_t role_id, const std::optional<std::vector<int64_t>>& ids) {
  return handler::ReplaceLinksIn(tx, kPermissionLinks, role_id, identity::PermissionModel(), ids);
}

void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kSignedIn, List)
      .Does("List", "A page of the administrative roles")
      .Paged().Answers<record::Page<Answer>>();
  g.Post("/", Access::kAdmin, Create)
      .Does("Create", "Creates an administrative role")
      .Takes<CreateBody>().Requires({"name", "code"}).Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Get("/{role_id}", Access::kSignedIn, Get)
      .Does("Get", "One administrative role")
      .Answers<Answer>();
  g.Put("/{role_id}", Access::kAdmin, Update)
      .Does("Update", "Changes an administrative role")
      .Takes<UpdateBody>().Answers<Answer>();
  g.Delete("/{role_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes an administrative role")
      .Answers<record::Message>();
  g.Post("/{role_id}/permissions", Access::kAdmin, SetPermissions)
      .Does("SetPermissions", "Replaces the permissions a role grants")
      .Takes<PermissionIds>().Answers<record::Message>();
  g.Get("/{role_id}/permissions", Access::kSignedIn, GetPermissions)
      .Does("GetPermissions", "The ids of the permissions a role grants")
      .AnswersList<int64_t>();
}

}  // namespace orv::base::role
