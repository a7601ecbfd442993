#include "modules/base/user/user.h"

#include <algorithm>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/base/backoffice/body.h"
#include "modules/base/backoffice/guard.h"
#include "modules/base/backoffice/links.h"
#include "modules/base/backoffice/record.h"
#include "modules/base/backoffice/reply.h"
#include "modules/base/role/role.h"
#include "platform/core/strings.h"

namespace orv::base::user {

using backoffice::DepsPtr;
using model::User;

namespace {

constexpr std::string_view kNotFound = "用户不存在";
constexpr std::string_view kDefaultResetPassword = "123456";
constexpr size_t kMaxRealNameChars = 64;

Result<User> LoadUser(db::Executor& ex, int64_t id, bool with_roles) {
  auto user = backoffice::LoadById(ex, model::UserModel(), id, kNotFound);
  if (!user || !with_roles) return user;
  auto roles = model::LoadUserRoles(ex, user->id);
  if (!roles) return Fail(roles.error());
  user->roles = std::move(*roles);
  return user;
}

void WriteUser(const DepsPtr& d, http::ResponseWriter& w, int64_t id) {
  backoffice::WriteLoaded(w, LoadUser(*d->db, id, true), ToResponse);
}

// The members create and update share: the profile texts (absent is empty), department and
// supervisor in fields; the roles and the active switch only when present.
struct Body {
  User fields;
  std::optional<std::vector<int64_t>> role_ids;
  std::optional<bool> is_active;
};

const backoffice::Binder<User>& FieldsBinder() {
  using U = User;
  static const auto b = backoffice::Binder<U>::Of(&U::employee_number, &U::email, &U::phone, &U::real_name,
                                                  &U::avatar, &U::gender, &U::department_id, &U::supervisor_id);
  return b;
}

Result<Body> ReadBody(const Json& body) {
  Body b;
  if (auto ok = FieldsBinder().Apply(body, b.fields); !ok) return Fail(ok.error());
  auto role_ids = backoffice::BodyIdList(body, "role_ids");
  auto active = auth::BodyBool(body, "is_active");
  if (!role_ids || !active) return Fail(backoffice::BadBody());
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

void List(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto query = db::Query(*d->db, model::UserModel());
  auth::Page p = auth::Pagination(r, query);
  auto users = query.Order("\"id\"").Limit(p.page_size).Offset(p.offset).All();
  if (!users) return response::WriteError(w, users.error());
  Json items = Json::array();
  for (auto& u : *users) {
    auto roles = model::LoadUserRoles(*d->db, u.id);
    if (!roles) return response::WriteError(w, roles.error());
    u.roles = std::move(*roles);
    items.push_back(ToResponse(u));
  }
  response::WriteJSON(w, 200, response::PageResponse(std::move(items), p.total, p.page, p.page_size));
}

void Create(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto b = ReadBody(*body);
  if (!b) return response::WriteError(w, b.error());
  User u = std::move(b->fields);
  std::string password;
  auto names = backoffice::BodyStrings(*body, {{"username", &u.username}, {"password", &password}});
  if (!names) return response::WriteError(w, names.error());
  // Shadow accounts of remote identities use these names; a local account under one would
  // receive that remote identity's requests.
  if (auth::IsReservedUsername(u.username)) return response::WriteError(w, response::BadRequest("用户名不可用"));

  auto hash = auth::HashPassword(password);
  if (!hash) return response::WriteError(w, hash.error());
  u.password_hash = std::move(*hash);
  u.is_active = b->is_active.value_or(true);
  std::vector<std::string> columns = {"username", "password_hash"};
  for (const auto& c : FieldsBinder().Columns()) columns.push_back(c);
  columns.emplace_back("is_active");
  auto inserted = db::InsertColumns(*d->db, model::UserModel(), u, columns);
  if (!inserted) return response::WriteError(w, inserted.error());
  if (auto synced = SyncRoles(*d->db, u.id, b->role_ids); !synced) return response::WriteError(w, synced.error());
  WriteUser(d, w, u.id);
}

void Get(const DepsPtr& d, http::ResponseWriter& w, http::Request& r, const User& caller) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return response::WriteError(w, id.error());
  if (!MayRead(caller, static_cast<int64_t>(*id)))
    return response::WriteError(w, response::Forbidden(std::string(auth::kAdminOnly)));
  WriteUser(d, w, static_cast<int64_t>(*id));
}

void Update(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "user_id");
  if (!in) return response::WriteError(w, in.error());
  auto b = ReadBody(in->body);
  if (!b) return response::WriteError(w, b.error());

  auto user = LoadUser(*d->db, in->id, false);
  if (!user) return response::WriteError(w, user.error());
  // The body carries the whole record: an absent member empties its field.
  auto set = model::UserModel().ValuesOf(b->fields, FieldsBinder().Columns());
  if (b->is_active) set.emplace_back("is_active", db::V(*b->is_active));
  if (auto synced = SyncRoles(*d->db, user->id, b->role_ids); !synced) return response::WriteError(w, synced.error());
  if (auto saved = db::UpdateById(*d->db, model::UserModel(), user->id, set); !saved)
    return response::WriteError(w, saved.error());
  WriteUser(d, w, user->id);
}

void Delete(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  backoffice::DeleteByPathId(w, *d->db, model::UserModel(), r, "user_id");
}

void Reset(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return response::WriteError(w, id.error());
  auto hash = auth::HashPassword(ResetPassword(d->settings));
  if (!hash) return response::WriteError(w, hash.error());
  auto n = db::UpdateById(*d->db, model::UserModel(), static_cast<int64_t>(*id),
                          {{"password_hash", db::V(*hash)}});
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteDone(w);
}

void Permissions(const DepsPtr& d, http::ResponseWriter& w, http::Request& r, const User& caller) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return response::WriteError(w, id.error());
  if (!MayRead(caller, static_cast<int64_t>(*id)))
    return response::WriteError(w, response::Forbidden(std::string(auth::kAdminOnly)));
  auto user = LoadUser(*d->db, static_cast<int64_t>(*id), true);
  if (!user) return response::WriteError(w, user.error());
  std::vector<std::string> codes;
  for (const auto& role : user->roles) {
    if (role.code == model::kAdminRoleCode) {
      if (std::find(codes.begin(), codes.end(), "*") == codes.end()) codes.emplace_back("*");
      continue;
    }
    auto perms = role::LoadPermissions(*d->db, role.id);
    if (!perms) return response::WriteError(w, perms.error());
    for (const auto& p : *perms) {
      if (!p.code.empty() && std::find(codes.begin(), codes.end(), p.code) == codes.end()) codes.push_back(p.code);
    }
  }
  Json list = Json::array();
  for (auto& c : codes) list.push_back(std::move(c));
  response::WriteJSON(w, 200, list);
}

void SetRoles(const DepsPtr& d, http::ResponseWriter& w, http::Request& r) {
  auto in = backoffice::ReadPathIdAndBody(r, "user_id");
  if (!in) return response::WriteError(w, in.error());
  auto role_ids = backoffice::BodyIdList(in->body, "role_ids");
  if (!role_ids) return response::WriteError(w, role_ids.error());
  auto user = LoadUser(*d->db, in->id, false);
  if (!user) return response::WriteError(w, user.error());
  if (auto synced = SyncRoles(*d->db, user->id, *role_ids); !synced) return response::WriteError(w, synced.error());
  backoffice::WriteDone(w);
}

void Avatar(const DepsPtr& d, http::ResponseWriter& w, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto url = auth::BodyString(*body, "avatar_url");
  if (!url) return response::WriteError(w, url.error());
  auto n = db::UpdateById(*d->db, model::UserModel(), caller.id, {{"avatar", db::V(*url)}});
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteDone(w);
}

void RealName(const DepsPtr& d, http::ResponseWriter& w, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto name = auth::BodyString(*body, "real_name");
  if (!name) return response::WriteError(w, name.error());
  std::string trimmed = str::Trim(*name);
  if (trimmed.empty()) return response::WriteError(w, response::BadRequest("昵称不能为空"));
  if (CharCount(trimmed) > kMaxRealNameChars)
    return response::WriteError(w, response::BadRequest("昵称不能超过 64 个字符"));
  auto n = db::UpdateById(*d->db, model::UserModel(), caller.id, {{"real_name", db::V(trimmed)}});
  if (!n) return response::WriteError(w, n.error());
  backoffice::WriteDone(w);
}

void TemplateDownload(const DepsPtr&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("username,real_name,email,phone\n");
}

void ImportValidate(const DepsPtr&, http::ResponseWriter& w, http::Request&) {
  Json j = Json::object();
  j["errors"] = Json::array();
  j["rows"] = Json::array();
  j["valid"] = true;
  response::WriteJSON(w, 200, j);
}

void ImportExecute(const DepsPtr&, http::ResponseWriter& w, http::Request&) { backoffice::WriteDone(w); }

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
  std::vector<const model::Role*> roles;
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
  static const backoffice::LinkTable kLinks{"DELETE FROM \"user_roles\" WHERE \"user_id\" = ?", model::AddUserRole};
  return backoffice::ReplaceLinks(db, kLinks, user_id, model::RoleModel(), ids);
}

void Register(http::Router::Group g, const db::DB& db, const config::Settings& settings) {
  auto d = backoffice::MakeDeps(db, settings);
  auto admin = [d](backoffice::DepsHandler fn) { return backoffice::ForAdmin(d, fn); };
  using Own = void (*)(const DepsPtr&, http::ResponseWriter&, http::Request&, const User&);
  auto own = [d](Own fn) {
    return backoffice::SignedIn(d, [d, fn](http::ResponseWriter& w, http::Request& r, const User& u) {
      fn(d, w, r, u);
    });
  };
  g.Get("/", admin(List));
  g.Post("/", admin(Create));
  g.Post("/avatar", own(Avatar));
  g.Post("/real-name", own(RealName));
  g.Get("/template/download", admin(TemplateDownload));
  g.Post("/import/validate", admin(ImportValidate));
  g.Post("/import/execute", admin(ImportExecute));
  g.Get("/{user_id}", own(Get));
  g.Put("/{user_id}", admin(Update));
  g.Delete("/{user_id}", admin(Delete));
  g.Post("/{user_id}/reset-password", admin(Reset));
  g.Get("/{user_id}/permissions", own(Permissions));
  g.Post("/{user_id}/roles", admin(SetRoles));
}

}  // namespace orv::base::user
