#include "modules/base/user/user.h"

#include <algorithm>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/handler/body.h"
#include "common/handler/links.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "modules/base/role/role.h"
#include "platform/core/strings.h"

namespace orv::base::user {

using contract::Access;
using contract::ModuleContext;
using identity::User;

namespace {

constexpr std::string_view kNotFound = "用户不存在";
constexpr std::string_view kDefaultResetPassword = "123456";
constexpr size_t kMaxRealNameChars = 64;

Result<User> LoadUser(db::Executor& ex, int64_t id, bool with_roles) {
  auto user = handler::LoadById(ex, identity::UserModel(), id, kNotFound);
  if (!user || !with_roles) return user;
  auto roles = identity::LoadUserRoles(ex, user->id);
  if (!roles) return Fail(roles.error());
  user->roles = std::move(*roles);
  return user;
}

// The answer of a user's record with its roles.
Result<Json> LoadAnswer(const ModuleContext& d, int64_t id) { return handler::Loaded(LoadUser(*d.db, id, true), ToResponse); }

// The members create and update share: the profile texts (absent is empty), department and
// supervisor in fields; the roles and the active switch only when present.
struct Body {
  User fields;
  std::optional<std::vector<int64_t>> role_ids;
  std::optional<bool> is_active;
};

const handler::Binder<User>& FieldsBinder() {
  using U = User;
  static const auto b = handler::Binder<U>::Of(&U::employee_number, &U::email, &U::phone, &U::real_name,
                                                  &U::avatar, &U::gender, &U::department_id, &U::supervisor_id);
  return b;
}

Result<Body> ReadBody(const Json& body) {
  Body b;
  if (auto ok = FieldsBinder().Apply(body, b.fields); !ok) return Fail(ok.error());
  auto role_ids = handler::BodyIdList(body, "role_ids");
  auto active = auth::BodyBool(body, "is_active");
  if (!role_ids || !active) return Fail(handler::BadBody());
  b.role_ids = std::move(*role_ids);
  b.is_active = *active;
  return b;
}

// Administrators act on anyone; other users may read only their own record.
bool MayRead(const User& caller, int64_t id) { return caller.id == id || auth::IsAdmin(caller); }

// Code points, an invalid byte counting as one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t len = str::RuneLen(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

Result<Json> List(const ModuleContext& d, http::Request& r) {
  auto query = db::Query(*d.db, identity::UserModel());
  auth::Page p = auth::Pagination(r, query);
  auto users = query.Order("\"id\"").Limit(p.page_size).Offset(p.offset).All();
  if (!users) return Fail(users.error());
  std::vector<int64_t> ids;
  for (const auto& u : *users) ids.push_back(u.id);
  auto roles = identity::LoadRolesOfUsers(*d.db, ids);
  if (!roles) return Fail(roles.error());
  Json items = Json::array();
  for (auto& u : *users) {
    if (auto it = roles->find(u.id); it != roles->end()) u.roles = std::move(it->second);
    items.push_back(ToResponse(u));
  }
  return response::PageResponse(std::move(items), p.total, p.page, p.page_size);
}

Result<Json> Create(const ModuleContext& d, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto b = ReadBody(*body);
  if (!b) return Fail(b.error());
  User u = std::move(b->fields);
  std::string password;
  auto names = handler::BodyStrings(*body, {{"username", &u.username}, {"password", &password}});
  if (!names) return Fail(names.error());
  // Shadow accounts of remote identities use these names; a local account under one would
  // receive that remote identity's requests.
  if (auth::IsReservedUsername(u.username)) return Fail(response::BadRequest("用户名不可用"));
  if (auto fits = auth::CheckPasswordFits(password); !fits) return Fail(fits.error());

  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(hash.error());
  u.password_hash = std::move(*hash);
  u.is_active = b->is_active.value_or(true);
  std::vector<std::string> columns = {"username", "password_hash"};
  for (const auto& c : FieldsBinder().Columns()) columns.push_back(c);
  columns.emplace_back("is_active");
  auto inserted = db::InsertColumns(*d.db, identity::UserModel(), u, columns);
  if (!inserted) return Fail(inserted.error());
  if (auto synced = SyncRoles(*d.db, u.id, b->role_ids); !synced) return Fail(synced.error());
  return LoadAnswer(d, u.id);
}

Result<Json> Get(const ModuleContext& d, http::Request& r, const User& caller) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  if (!MayRead(caller, static_cast<int64_t>(*id)))
    return Fail(response::Forbidden(std::string(auth::kAdminOnly)));
  return LoadAnswer(d, static_cast<int64_t>(*id));
}

Result<Json> Update(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "user_id");
  if (!in) return Fail(in.error());
  auto b = ReadBody(in->body);
  if (!b) return Fail(b.error());

  auto user = LoadUser(*d.db, in->id, false);
  if (!user) return Fail(user.error());
  // The body carries the whole record: an absent member empties its field.
  auto set = identity::UserModel().ValuesOf(b->fields, FieldsBinder().Columns());
  if (b->is_active) set.emplace_back("is_active", db::V(*b->is_active));
  if (auto synced = SyncRoles(*d.db, user->id, b->role_ids); !synced) return Fail(synced.error());
  if (auto saved = db::UpdateById(*d.db, identity::UserModel(), user->id, set); !saved)
    return Fail(saved.error());
  return LoadAnswer(d, user->id);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, identity::UserModel(), r, "user_id");
}

Result<Json> Reset(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  auto hash = auth::HashPassword(ResetPassword(d.settings));
  if (!hash) return Fail(hash.error());
  auto n = db::UpdateById(*d.db, identity::UserModel(), static_cast<int64_t>(*id),
                          {{"password_hash", db::V(*hash)}});
  if (!n) return Fail(n.error());
  return handler::Done();
}

Result<Json> Permissions(const ModuleContext& d, http::Request& r, const User& caller) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  if (!MayRead(caller, static_cast<int64_t>(*id)))
    return Fail(response::Forbidden(std::string(auth::kAdminOnly)));
  auto user = LoadUser(*d.db, static_cast<int64_t>(*id), true);
  if (!user) return Fail(user.error());
  std::vector<std::string> codes;
  for (const auto& role : user->roles) {
    if (role.code == identity::kAdminRoleCode) {
      if (std::find(codes.begin(), codes.end(), "*") == codes.end()) codes.emplace_back("*");
      continue;
    }
    auto perms = auth::LoadRolePermissions(*d.db, role.id);
    if (!perms) return Fail(perms.error());
    for (const auto& p : *perms) {
      if (!p.code.empty() && std::find(codes.begin(), codes.end(), p.code) == codes.end()) codes.push_back(p.code);
    }
  }
  Json list = Json::array();
  for (auto& c : codes) list.push_back(std::move(c));
  return list;
}

Result<Json> SetRoles(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "user_id");
  if (!in) return Fail(in.error());
  auto role_ids = handler::BodyIdList(in->body, "role_ids");
  if (!role_ids) return Fail(role_ids.error());
  auto user = LoadUser(*d.db, in->id, false);
  if (!user) return Fail(user.error());
  if (auto synced = SyncRoles(*d.db, user->id, *role_ids); !synced) return Fail(synced.error());
  return handler::Done();
}

Result<Json> Avatar(const ModuleContext& d, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto url = auth::BodyString(*body, "avatar_url");
  if (!url) return Fail(url.error());
  auto n = db::UpdateById(*d.db, identity::UserModel(), caller.id, {{"avatar", db::V(*url)}});
  if (!n) return Fail(n.error());
  return handler::Done();
}

Result<Json> RealName(const ModuleContext& d, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto name = auth::BodyString(*body, "real_name");
  if (!name) return Fail(name.error());
  std::string trimmed = str::Trim(*name);
  if (trimmed.empty()) return Fail(response::BadRequest("昵称不能为空"));
  if (CharCount(trimmed) > kMaxRealNameChars)
    return Fail(response::BadRequest("昵称不能超过 64 个字符"));
  auto n = db::UpdateById(*d.db, identity::UserModel(), caller.id, {{"real_name", db::V(trimmed)}});
  if (!n) return Fail(n.error());
  return handler::Done();
}

void TemplateDownload(const ModuleContext&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("username,real_name,email,phone\n");
}

Result<Json> ImportValidate(const ModuleContext&, http::Request&) {
  Json j = Json::object();
  j["errors"] = Json::array();
  j["rows"] = Json::array();
  j["valid"] = true;
  return j;
}

Result<Json> ImportExecute(const ModuleContext&, http::Request&) { return handler::Done(); }

}  // namespace

std::string ResetPassword(const config::Settings& settings) {
  return settings.Sys.Setting("user_reset_password", kDefaultResetPassword);
}

Json ToResponse(const User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["employee_number"] = u.employee_number;
  j["real_name"] = u.real_name;
  j["email"] = u.email;
  j["phone"] = u.phone;
  j["avatar"] = u.avatar;
  j["gender"] = u.gender;
  j["birth_date"] = json::OrNull(u.birth_date);
  j["hire_date"] = json::OrNull(u.hire_date);
  j["department_id"] = json::OrNull(u.department_id);
  j["department"] = nullptr;
  j["supervisor_id"] = json::OrNull(u.supervisor_id);
  j["supervisor"] = nullptr;
  std::vector<const identity::Role*> roles;
  for (const auto& role : u.roles) roles.push_back(&role);
  std::sort(roles.begin(), roles.end(), [](auto a, auto b) { return a->id < b->id; });
  Json list = Json::array();
  for (const auto* role : roles) list.push_back(role::ToSimple(*role));
  j["roles"] = std::move(list);
  j["profile"] = nullptr;
  j["is_active"] = u.is_active;
  j["last_login"] = json::OrNull(u.last_login);
  j["newapi_user_id"] = json::OrNull(u.newapi_user_id);
  j["wecom_userid"] = nullptr;
  j["created_at"] = json::FromTime(u.created_at);
  j["updated_at"] = json::FromTime(u.updated_at);
  return j;
}

Result<> SyncRoles(db::Database& db, int64_t user_id, const std::optional<std::vector<int64_t>>& ids) {
  static const handler::LinkTable kLinks{"DELETE FROM \"user_roles\" WHERE \"user_id\" = ?", identity::AddUserRole};
  return handler::ReplaceLinks(db, kLinks, user_id, identity::RoleModel(), ids);
}

void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kAdmin, List);
  g.Post("/", Access::kAdmin, Create);
  g.Post("/avatar", Access::kSignedIn, Avatar);
  g.Post("/real-name", Access::kSignedIn, RealName);
  g.Get("/template/download", Access::kAdmin, TemplateDownload);
  g.Post("/import/validate", Access::kAdmin, ImportValidate);
  g.Post("/import/execute", Access::kAdmin, ImportExecute);
  g.Get("/{user_id}", Access::kSignedIn, Get);
  g.Put("/{user_id}", Access::kAdmin, Update);
  g.Delete("/{user_id}", Access::kAdmin, Delete);
  g.Post("/{user_id}/reset-password", Access::kAdmin, Reset);
  g.Get("/{user_id}/permissions", Access::kSignedIn, Permissions);
  g.Post("/{user_id}/roles", Access::kAdmin, SetRoles);
}

}  // namespace orv::base::user
