// The role routes under /api/agent.
#include <charconv>
#include <string>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "modules/agent/role/answer.h"
#include "modules/agent/model/session.h"
#include "modules/agent/role/role.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::role {

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;
using identity::User;
using model::Role;

// A key that is missing and a key with a value of another type both give nothing, so null or 5 for
// "name" reads as if the key were not sent. ApplyChanges checks body.contains itself where that
// difference matters.
std::optional<std::string> Text(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes JSON true and false alone: 1 or "true" gives nothing, and the caller's default or the
// stored flag stays.
std::optional<bool> Flag(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A list is stored as its JSON text with the elements as sent; anything else as "[]".
std::string SkillsText(const Json& body) {
  auto it = body.find("enabled_skills");
  return it != body.end() && it->is_array() ? json::Dump(*it) : std::string("[]");
}

// Finds a role by role id or by numeric row id. A malformed key is an error here, while a
// well-formed key that matches no row is an empty result, which RoleOfPath turns into the 404.
Result<std::optional<Role>> FindRole(db::Executor& ex, const std::string& key) {
  // Numeric ids reach the role too; a role id never needs more than the id rule allows.
  if (auto ok = CheckRoleId(key); !ok) return Fail(ok.error());
  // -1 stands for "not a number". The whole key has to parse: "42" looks for role id "42" or row
  // 42, while "42abc" stops early and "99999999999999999999" overflows, so both are looked up by
  // role id alone.
  int64_t id = -1;
  const char* end = key.data() + key.size();
  if (auto parsed = std::from_chars(key.data(), end, id); parsed.ec != std::errc() || parsed.ptr != end) id = -1;
  // One key can match two rows, a role whose role id is "42" and the row numbered 42; the order
  // makes the lower row id win each time.
  return db::Query(ex, model::RoleModel())
      .Where("\"role_id\" = ? OR \"id\" = ?", {db::V(key), db::V(id)})
      .Order("\"id\"")
      .Take();
}

// Says nothing about rights: Update and Delete check the caller against the returned row
// themselves.
Result<Role> RoleOfPath(const ModuleContext& ctx, const http::Request& r) {
  auto found = FindRole(*ctx.db, r.Param("role_id"));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::NotFound("角色不存在"));
  return std::move(**found);
}

// Inactive roles are listed too, since the filter looks at visibility and ownership and not at
// is_active.
Result<Json> List(const ModuleContext& ctx, http::Request&, const User& user) {
  auto roles = db::Query(*ctx.db, model::RoleModel())
                   .Where("\"is_system\" = ? OR \"is_public\" = ? OR \"is_shared\" = ? OR \"created_by\" = ?",
                          {db::V(true), db::V(true), db::V(true), db::V(user.id)})
                   .Order("\"id\"")
                   .All();
  if (!roles) return Fail(roles.error());
  Json out = Json::array();
  for (const auto& role : *roles) out.push_back(RoleResponse(role, user.id));
  return out;
}

// The role a create body describes; role_id generated as prefix + Unix nanoseconds when the
// body gives none.
Result<Role> RoleFromBody(const Json& body, std::string_view id_prefix) {
  // The owner and the is_system flag are not read from the body; Create and CreateSystem set them
  // afterwards, so a client cannot claim them by sending the keys.
  Role role;
  if (auto id = Text(body, "role_id")) {
    if (auto ok = CheckRoleId(*id); !ok) return Fail(ok.error());
    role.role_id = *id;
  } else {
    // The generated id keeps to the id rule without a check: "role_" and 19 digits make 24
    // characters, "system_" and 19 digits make 26, all of them allowed.
    role.role_id = std::string(id_prefix) + std::to_string(Time::Now().UnixNano());
  }
  role.name = Text(body, "name").value_or("");
  role.description = Text(body, "description").value_or("");
  role.prompt = Text(body, "prompt").value_or("");
  role.avatar_url = Text(body, "avatar_url").value_or("");
  role.voice_id = Text(body, "voice_id").value_or("");
  // The default replaces a missing or non-string colour only; a string is taken as sent.
  role.color = Text(body, "color").value_or(std::string(model::kDefaultRoleColor));
  role.runtime = Text(body, "runtime").value_or(std::string(model::kDefaultRuntime));
  role.enabled_skills_json = SkillsText(body);
  role.is_active = Flag(body, "is_active").value_or(true);
  role.is_public = Flag(body, "is_public").value_or(false);
  role.is_shared = Flag(body, "is_shared").value_or(false);
  return role;
}

// Every column as given: a false is_active stays false, an empty colour stays empty.
const std::vector<std::string> kInsertColumns = {
    "role_id", "name",           "description", "prompt",    "avatar_url", "color",     "runtime",   "voice_id",
    "enabled_skills_json", "is_system", "is_preset", "is_public", "is_shared", "is_active", "created_by"};

// Shared end of both create handlers. A failed insert, such as a role id already in use, goes back
// to the caller as the database's error.
Result<Json> InsertRole(const ModuleContext& ctx, Role role, int64_t user_id) {
  // The look for a row with this id, the folder move and the insert share one write transaction,
  // so no other writer can take the id between the look and the insert.
  auto inserted = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    if (auto aside = SetAsideLeftKnowledge(tx, role.role_id); !aside) return aside;
    return db::InsertColumns(tx, model::RoleModel(), role, kInsertColumns);
  });
  if (!inserted) return Fail(inserted.error());
  // Reads the row back by the id the insert left in role, so the answer shows the stored row, with
  // columns that kInsertColumns does not name.
  auto stored = db::FindById(*ctx.db, model::RoleModel(), role.id);
  if (!stored) return Fail(stored.error());
  return RoleResponse(*stored, user_id);
}

Result<Json> Create(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto role = RoleFromBody(*body, "role_");
  if (!role) return Fail(role.error());
  role->created_by = user.id;
  return InsertRole(ctx, std::move(*role), user.id);
}

// No owner is set, so later changes and deletion depend on the caller being an administrator. The
// route's access level keeps other users out; nothing is checked here.
Result<Json> CreateSystem(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto role = RoleFromBody(*body, "system_");
  if (!role) return Fail(role.error());
  role->is_system = true;
  return InsertRole(ctx, std::move(*role), user.id);
}

// Applies the keys present in an update body; returns the runtime it asks for, if any.
std::optional<std::string> ApplyChanges(Role& role, const Json& body) {
  // These three cannot be cleared with null: a value that is not a string leaves the stored text.
  // An empty string is still a string and is written.
  for (auto [key, field] : {std::pair{"name", &Role::name}, {"prompt", &Role::prompt}, {"color", &Role::color}}) {
    if (auto v = Text(body, key)) role.*field = *v;
  }
  for (auto [key, field] :
       {std::pair{"description", &Role::description}, {"avatar_url", &Role::avatar_url}, {"voice_id", &Role::voice_id}}) {
    // Here presence counts: {"description": null} empties the field, while a body without the key
    // keeps it.
    if (body.contains(key)) role.*field = Text(body, key).value_or("");
  }
  if (body.contains("enabled_skills")) role.enabled_skills_json = SkillsText(body);
  for (auto [key, flag] :
       {std::pair{"is_active", &Role::is_active}, {"is_public", &Role::is_public}, {"is_shared", &Role::is_shared}}) {
    if (auto v = Flag(body, key)) role.*flag = *v;
  }
  // The runtime is returned and not applied, because ChangeRole must first know whether the role
  // is a preset. A key with a non-string value asks for the default runtime.
  if (!body.contains("runtime")) return std::nullopt;
  return Text(body, "runtime").value_or(std::string(model::kDefaultRuntime));
}

// Applies an update body to the role as stored: who may edit and what a preset keeps are checked
// against that row.
Result<> ChangeRole(Role& role, const Json& body, const User& user) {
  // Update has already asked this of an earlier read; asking again inside the transaction covers a
  // row that changed in between.
  if (!CanEditRole(role, user)) return Fail(response::Forbidden("无权修改此角色"));
  const std::optional<std::string> runtime = ApplyChanges(role, body);
  if (runtime) {
    // An empty stored runtime counts as the default one, so a preset with an empty column accepts
    // a request that names the default.
    const std::string stored = role.runtime.empty() ? std::string(model::kDefaultRuntime) : role.runtime;
    // A preset may be sent its own runtime, which lets a client send the whole role back with
    // another field changed. A different runtime fails the call after ApplyChanges has altered the
    // record, and the failure keeps those alterations from being stored.
    if (!role.is_preset) role.runtime = *runtime;
    else if (*runtime != stored) return Fail(response::Forbidden("系统预置角色不能修改 Runtime"));
  }
  return Ok();
}

Result<Json> Update(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto found = RoleOfPath(ctx, r);
  if (!found) return Fail(found.error());
  // Checked before the body is read, so a caller without rights gets the 403 even when the body is
  // malformed.
  if (!CanEditRole(*found, user)) return Fail(response::Forbidden("无权修改此角色"));
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  Role role;
  // The role and the avatar copy of every session that speaks in it change together.
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    // Goes by row id and not by the path's key, so the row changed is the one that was looked up,
    // even if the key could match two rows.
    auto changed = db::Modify<Role>(tx, model::RoleModel(), "\"id\" = ?", {db::V(found->id)},
                                    [&](Role& rec) { return ChangeRole(rec, *body, user); });
    if (!changed) return Fail(changed.error());
    role = std::move(*changed);
    // Sessions hold their own copy of the avatar, found through the role id. Role ids do not
    // change in an update, so the stored one still matches them.
    auto copied = db::UpdateWhere(tx, model::SessionModel(), {{"role_avatar_url", db::V(role.avatar_url)}},
                                  "\"role_id\" = ?", {db::V(role.role_id)});
    if (!copied) return Fail(copied.error());
    return Ok();
  });
  // The role can be deleted between the lookup and the transaction; that reads as a missing role
  // and not as a server error.
  if (!done && db::IsRowMissing(done.error())) return Fail(response::NotFound("角色不存在"));
  if (!done) return Fail(done.error());
  return RoleResponse(role, user.id);
}

Result<Json> Delete(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto role = RoleOfPath(ctx, r);
  if (!role) return Fail(role.error());
  // Comes before the question of rights, so administrators are refused too.
  if (role->is_preset) return Fail(response::Forbidden("系统预置角色不能删除"));
  // An administrator has no special right over personal roles: those go by owner alone, and a
  // non-system role without an owner can be deleted by nobody here.
  const bool allowed = role->is_system ? auth::IsAdmin(user) : role->created_by && *role->created_by == user.id;
  if (!allowed) return Fail(response::Forbidden("无权删除此角色"));
  auto gone = db::DeleteWhere(*ctx.db, model::RoleModel(), "\"id\" = ?", {db::V(role->id)});
  if (!gone) return Fail(gone.error());
  return record::ToJson(record::Success{});
}

}  // namespace

void Register(::orv::contract::Group g, const ::orv::contract::ModuleContext&) {
  g.Get("/roles", Access::kSignedIn, List)
      .Does("List", "The agent roles the caller may use")
      .AnswersList<RoleAnswer>();
  g.Post("/roles", Access::kSignedIn, Create)
      .Does("Create", "Creates an agent role of the caller")
      .Takes<RoleBody>().Answers<RoleAnswer>()
      .Fails(409, ::orv::response::kTakenWhen);
  g.Post("/roles/system", Access::kAdmin, CreateSystem)
      .Does("CreateSystem", "Creates an agent role every user may use")
      .Takes<RoleBody>().Answers<RoleAnswer>()
      .Fails(409, ::orv::response::kTakenWhen);
  // Changing and deleting ask for a signed-in user only, because the right depends on the role's
  // row; the handlers decide it once they have loaded the role.
  g.Put("/roles/{role_id}", Access::kSignedIn, Update)
      .Does("Update", "Changes an agent role")
      .Takes<RoleBody>().Answers<RoleAnswer>();
  g.Delete("/roles/{role_id}", Access::kSignedIn, Delete)
      .Does("Delete", "Deletes an agent role")
      .Answers<record::Success>();
}

}  // namespace orv::agent::role
