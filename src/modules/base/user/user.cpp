/*
 * Serves the user accounts with their roles and permission codes, and lets signed-in users change
 * their own avatar and name. Create and Update read their bodies through ReadBody, and ToResponse
 * shapes every account answer. Update, Delete and SetRoles write inside
 * handler::KeepingAnAdministrator. Update and Delete also call the account-end hooks in a fixed
 * order: end the runs within the change, wait once it is over, then resume the user if it failed
 * or end the remaining work if it held.
 */
#include "modules/base/user/user.h"

#include <algorithm>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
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
#include "modules/base/login/account.h"
#include "modules/base/login/login.h"
#include "modules/base/role/role.h"
#include "platform/core/strings.h"

namespace orv::base::user {

using contract::Access;
using contract::ModuleContext;
using identity::User;

namespace {

constexpr std::string_view kNotFound = "用户不存在";
constexpr std::string_view kDefaultResetPassword = "123456";
// Counted in characters by CharCount, not in bytes: 64 Chinese characters of three bytes each take
// 192 bytes and still pass. The message in RealName spells the number out and must change with it.
constexpr size_t kMaxRealNameChars = 64;

// The roles come from a second query, so callers that need only the row pass false and must not
// rely on user->roles. An executor is taken so that the read can also be made inside a
// transaction.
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
  // Absent means something different to each caller: Create takes it as true, Update leaves the
  // stored switch alone.
  std::optional<bool> is_active;
};

// The one list of plain profile members. ReadBody, the columns Create inserts, the values Update
// sets and UpdateKeys all draw on it, so a member added here reaches them together. The username,
// password, roles and active switch stay out because each needs handling of its own.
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
  // Both are read before either is checked, so a bad value in one or the other gets the same
  // bad-body answer.
  if (!role_ids || !active) return Fail(handler::BadBody());
  b.role_ids = std::move(*role_ids);
  // Copies the optional itself, so an absent switch stays absent for the caller to interpret.
  b.is_active = *active;
  return b;
}

// What the create body carries, for the API document; the update's is the same without
// username and password, which never change there (UpdateKeys).
struct UserBody {
  std::string username, password, employee_number, email, phone, real_name, avatar, gender;
  std::optional<int64_t> department_id, supervisor_id;
  std::optional<std::vector<int64_t>> role_ids;
  std::optional<bool> is_active;
};
BOOST_DESCRIBE_STRUCT(UserBody, (), (username, password, employee_number, email, phone, real_name, avatar, gender,
                                     department_id, supervisor_id, role_ids, is_active))
const db::RecordFields<UserBody>& Fields(const UserBody*) {
  using U = identity::User;
  // The limits are taken from the columns of User, so the document cannot drift from what the
  // store accepts. The password has none because its column holds a hash and not the text.
  static const db::RecordFields<UserBody> f = {
      {&UserBody::username, {.doc = "never changes after the create", .max_length = db::TextLimitOf(&U::username)}},
      {&UserBody::password, {.doc = "changed later through reset-password or by the user"}},
      {&UserBody::employee_number, {.max_length = db::TextLimitOf(&U::employee_number)}},
      {&UserBody::email, {.max_length = db::TextLimitOf(&U::email)}},
      {&UserBody::phone, {.max_length = db::TextLimitOf(&U::phone)}},
      {&UserBody::real_name, {.max_length = db::TextLimitOf(&U::real_name)}},
      {&UserBody::avatar, {.max_length = db::TextLimitOf(&U::avatar)}},
      {&UserBody::gender, {.max_length = db::TextLimitOf(&U::gender)}},
      {&UserBody::role_ids, {.doc = "replaces the user's roles; absent keeps them"}},
  };
  return f;
}

// The members an update reads: those ReadBody reads.
std::vector<std::string> UpdateKeys() {
  // The last two names are added by hand because ReadBody reads them outside the binder; a further
  // member read there must be added here too.
  std::vector<std::string> keys = FieldsBinder().Keys();
  keys.insert(keys.end(), {"role_ids", "is_active"});
  return keys;
}

// Describes the SetRoles body for the API document; the handler reads the list through BodyIdList.
struct RoleIds {
  std::optional<std::vector<int64_t>> role_ids;
};
BOOST_DESCRIBE_STRUCT(RoleIds, (), (role_ids))
struct AvatarBody {
  std::string avatar_url;
};
BOOST_DESCRIBE_STRUCT(AvatarBody, (), (avatar_url))
const db::RecordFields<AvatarBody>& Fields(const AvatarBody*) {
  static const db::RecordFields<AvatarBody> f = {
      {&AvatarBody::avatar_url, {.max_length = db::TextLimitOf(&identity::User::avatar)}},
  };
  return f;
}
struct RealNameBody {
  std::string real_name;
};
BOOST_DESCRIBE_STRUCT(RealNameBody, (), (real_name))

// A user as the routes answer it.
struct Answer {
  // Answers are built from this type and not from User, which keeps password_hash out of them: a
  // member that is not named here is not sent.
  int64_t id = 0;
  std::string username, employee_number, real_name, email, phone, avatar, gender;
  std::optional<Time> birth_date, hire_date;
  std::optional<int64_t> department_id;
  Json department;
  std::optional<int64_t> supervisor_id;
  Json supervisor;
  std::vector<role::RoleBrief> roles;  // by id
  Json profile;
  bool is_active = true;
  std::optional<Time> last_login;
  std::optional<int64_t> newapi_user_id;
  Json wecom_userid;
  Time created_at, updated_at;
};
// Reflection sees only the members listed here, so a new one must be added to this list as well as
// to the struct.
BOOST_DESCRIBE_STRUCT(Answer, (), (id, username, employee_number, real_name, email, phone, avatar, gender, birth_date,
                                   hire_date, department_id, department, supervisor_id, supervisor, roles, profile,
                                   is_active, last_login, newapi_user_id, wecom_userid, created_at, updated_at))
const db::RecordFields<Answer>& Fields(const Answer*) {
  // The Json type alone says nothing about the value, so the document states it for these members.
  static const db::RecordFields<Answer> f = {
      {&Answer::department, {.doc = "always null"}},
      {&Answer::supervisor, {.doc = "always null"}},
      {&Answer::profile, {.doc = "always null"}},
      {&Answer::wecom_userid, {.doc = "always null"}},
  };
  return f;
}

struct ImportCheck {
  std::vector<Json> errors, rows;
  bool valid = true;
};
BOOST_DESCRIBE_STRUCT(ImportCheck, (), (errors, rows, valid))

// Administrators act on anyone; other users may read only their own record.
bool MayRead(const User& caller, int64_t id) { return caller.id == id || auth::IsAdmin(caller); }

// Code points, an invalid byte counting as one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // An invalid byte, for which RuneLen gives 0, is still removed as one, or the loop would never
    // end. A two-byte letter followed by a stray byte is three bytes long and counts as 2.
    size_t len = str::RuneLen(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

Result<Json> List(const ModuleContext& d, http::Request& r) {
  auto query = db::Query(*d.db, identity::UserModel());
  // Pagination gets the query before order, limit and offset are put on it, so the total is that
  // of all the accounts and not of one page.
  auth::Page p = auth::Pagination(r, query);
  // The fixed order by id keeps the pages from overlapping: a page size of 20 with offset 40 gives
  // the 41st to the 60th account.
  auto users = query.Order("\"id\"").Limit(p.page_size).Offset(p.offset).All();
  if (!users) return Fail(users.error());
  std::vector<int64_t> ids;
  for (const auto& u : *users) ids.push_back(u.id);
  // One call fetches the roles for the whole page, which spares a query for each user.
  auto roles = identity::LoadRolesOfUsers(*d.db, ids);
  if (!roles) return Fail(roles.error());
  Json items = Json::array();
  for (auto& u : *users) {
    // A user without an entry in the map keeps an empty list. Moving the roles out is fine because
    // each id occurs once on the page.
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
  // The username goes straight into the record, while the password stays in a local variable: only
  // its hash is put in u.
  auto names = handler::BodyStrings(*body, {{"username", &u.username}, {"password", &password}});
  if (!names) return Fail(names.error());
  // Shadow accounts of remote identities use these names; a local account under one would
  // receive that remote identity's requests.
  if (auth::IsReservedUsername(u.username)) return Fail(response::BadRequest("用户名不可用"));
  // Comes before the hashing, so a password that does not fit is refused without that work.
  if (auto fits = auth::CheckPasswordFits(password); !fits) return Fail(fits.error());

  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(hash.error());
  u.password_hash = std::move(*hash);
  u.is_active = b->is_active.value_or(true);
  // Only the columns named here are inserted from u. A field set by hand above must also be named,
  // or its value would not be written.
  std::vector<std::string> columns = {"username", "password_hash"};
  for (const auto& c : FieldsBinder().Columns()) columns.push_back(c);
  columns.emplace_back("is_active");
  auto inserted = db::InsertColumns(*d.db, identity::UserModel(), u, columns);
  if (!inserted) return Fail(inserted.error());
  // Has to follow the insert, because the links need the id u has from it.
  if (auto synced = SyncRoles(*d.db, u.id, b->role_ids); !synced) return Fail(synced.error());
  // Reads the account back, since u holds neither its roles nor what the store filled in by
  // itself.
  return LoadAnswer(d, u.id);
}

Result<Json> Get(const ModuleContext& d, http::Request& r, const User& caller) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  // Checked before anything is loaded, so a caller without the right gets the same answer whether
  // or not the id names an account.
  if (!MayRead(caller, static_cast<int64_t>(*id)))
    return Fail(response::Forbidden(std::string(auth::kAdminOnly)));
  return LoadAnswer(d, static_cast<int64_t>(*id));
}

// A deleted or disabled account's work ends with it: its runs inside the transaction that
// changes the account (EndRunsOfUser; what their ends set off is waited for once the
// transaction is over, by the function it gives back), the rest once that committed
// (EndWorkOfUser).
std::function<void()> EndRunsOfUser(const ModuleContext& d, int64_t user_id) {
  // The hook may be unset; the empty function returned then is one FinishEnding accepts.
  if (auto& end = d.Service<AccountEndHooks>().end_runs_of_user) return end(user_id);
  return {};
}

// Waits for what ending the runs set off, once the transaction is over.
void FinishEnding(std::function<void()>& finish) {
  if (finish) finish();
  // Cleared so that a second call waits for nothing and whatever the function captured is
  // released.
  finish = nullptr;
}

// Called only after the change has been committed. The flag tells the hook a deleted account from
// a disabled one.
void EndWorkOfUser(const ModuleContext& d, int64_t user_id, bool deleted) {
  if (auto& end = d.Service<AccountEndHooks>().end_work_of_user) end(user_id, deleted);
}

// Lifts the hold that ending the runs put on the user: when an administrator enables the account,
// or when the change that ended the runs failed.
void ResumeUser(const ModuleContext& d, int64_t user_id) {
  if (auto& resume = d.Service<AccountEndHooks>().resume_user) resume(user_id);
}

Result<Json> Update(const ModuleContext& d, http::Request& r) {
  auto in = handler::ReadPathIdAndBody(r, "user_id");
  if (!in) return Fail(in.error());
  auto b = ReadBody(in->body);
  if (!b) return Fail(b.error());

  // Settles not found before the transaction starts and keeps the active state from before the
  // change, which decides below whether a failure resumes the user. The roles are not needed for
  // either.
  auto user = LoadUser(*d.db, in->id, false);
  if (!user) return Fail(user.error());
  // The body carries the whole record: an absent member empties its field.
  auto set = identity::UserModel().ValuesOf(b->fields, FieldsBinder().Columns());
  if (b->is_active) set.emplace_back("is_active", db::V(*b->is_active));
  // Compares an optional with a bool: an absent switch equals neither false nor true, so such an
  // update neither ends nor resumes anything.
  const bool disables = b->is_active == false;
  bool ended = false;
  std::function<void()> ending;
  auto saved = handler::KeepingAnAdministrator(
      *d.db,
      [&](db::Tx& tx) -> Result<> {
        if (auto synced = SyncRolesIn(tx, user->id, b->role_ids); !synced) return synced;
        auto n = db::UpdateById(tx, identity::UserModel(), user->id, set);
        if (!n) return Fail(n.error());
        // A disable is a sign-out: the tokens from before stay ended once the user is enabled again.
        if (disables) return auth::EndTokens(tx, user->id);
        return Ok();
      },
      // Both in the order of the commits, so a disable and an enable at once end as the last.
      [&] {
        if (disables) {
          ending = EndRunsOfUser(d, user->id);
          ended = user->is_active;  // a failure gives back only a hold this request made
        } else if (b->is_active == true) {
          ResumeUser(d, user->id);
        }
      });
  // Runs whatever the outcome, before it is looked at: the runs may have been ended even though
  // the change then failed.
  FinishEnding(ending);
  if (!saved) {
    // Suppose an enabled user is being disabled and the commit fails: ended is true and the hold
    // is lifted. If the user was already disabled, ended is false and the earlier hold stays.
    if (ended) ResumeUser(d, user->id);
    return Fail(saved.error());
  }
  // Waits for a successful save, because a failed one leaves the account enabled and its work has
  // to go on.
  if (disables) EndWorkOfUser(d, user->id, false);
  return LoadAnswer(d, user->id);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  const auto user_id = static_cast<int64_t>(*id);
  // These four carry results out of the two callbacks: the first sets removed and was_active, the
  // second reads them, and the code after the transaction acts on ended and ending.
  int64_t removed = 0;
  bool was_active = false;
  bool ended = false;
  std::function<void()> ending;
  auto deleted = handler::KeepingAnAdministrator(
      *d.db,
      [&](db::Tx& tx) -> Result<> {
        // Must be read before the delete, since the row is gone afterwards, and in the same
        // transaction so that it belongs to the row being deleted.
        auto active = identity::AccountActive(tx, user_id);
        if (!active) return Fail(active.error());
        was_active = *active;
        auto n = db::DeleteWhere(tx, identity::UserModel(), "\"id\" = ?", {db::V(user_id)});
        if (!n) return Fail(n.error());
        removed = *n;
        return Ok();
      },
      // An id that names no account ends nothing: it may name a later one.
      [&] {
        if (removed == 0) return;
        ending = EndRunsOfUser(d, user_id);
        ended = was_active;  // a disabled account's hold stays if the delete fails
      });
  // The wait comes before the check of the result, as in Update, so runs ended by a delete that
  // failed are waited for too.
  FinishEnding(ending);
  if (!deleted) {
    if (ended) ResumeUser(d, user_id);
    return Fail(deleted.error());
  }
  // With no row removed there is no work to end, and the answer is still done.
  if (removed > 0) EndWorkOfUser(d, user_id, true);
  return handler::Done();
}

Result<Json> Reset(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  if (auto set = login::SetPassword(*d.db, static_cast<int64_t>(*id), ResetPassword(d.settings)); !set)
    return Fail(set.error());
  return handler::Done();
}

// Collects the codes of all the user's roles, each once and in the order first met. Roles giving a
// and b, then the administrator role, then b and c result in a, b, *, c.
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
      // The administrator role stands for everything, so it adds the single code * and its own
      // permissions are not loaded.
      if (std::find(codes.begin(), codes.end(), "*") == codes.end()) codes.emplace_back("*");
      continue;
    }
    auto perms = auth::LoadRolePermissions(*d.db, role.id);
    if (!perms) return Fail(perms.error());
    for (const auto& p : *perms) {
      // Permissions without a code are left out, as they would reach the client as empty strings.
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
  // An absent list comes through as nullopt and leaves the roles as they are, while an empty list
  // takes them all away.
  auto role_ids = handler::BodyIdList(in->body, "role_ids");
  if (!role_ids) return Fail(role_ids.error());
  // Loaded only so that an id that names no account is answered as not found before any link is
  // written.
  auto user = LoadUser(*d.db, in->id, false);
  if (!user) return Fail(user.error());
  // Passes no second callback, unlike Update and Delete: a change of roles ends no runs.
  auto synced = handler::KeepingAnAdministrator(*d.db, [&](db::Tx& tx) { return SyncRolesIn(tx, user->id, *role_ids); });
  if (!synced) return Fail(synced.error());
  return handler::Done();
}

// A new name or picture of the signed-in user reaches what shows it elsewhere (the peers of the
// desktop's LAN node), as sign-in does.
void AnnounceProfile(const ModuleContext& d, const User& user) {
  // Does nothing when the hook is unset. Callers pass the user as it is after the change and call
  // this once the store has accepted it.
  if (auto& activate = d.Service<login::SignInHooks>().activate_user) activate(user);
}

Result<Json> Avatar(const ModuleContext& d, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto url = auth::BodyString(*body, "avatar_url");
  if (!url) return Fail(url.error());
  // The id is the signed-in caller's and not one from the request, so the route can change only
  // the caller's own picture.
  auto n = db::UpdateById(*d.db, identity::UserModel(), caller.id, {{"avatar", db::V(*url)}});
  if (!n) return Fail(n.error());
  // The caller's record dates from before the update and is const, so a copy gets the new value
  // instead of being read again.
  User changed = caller;
  changed.avatar = *url;
  AnnounceProfile(d, changed);
  return handler::Done();
}

Result<Json> RealName(const ModuleContext& d, http::Request& r, const User& caller) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto name = auth::BodyString(*body, "real_name");
  if (!name) return Fail(name.error());
  // Trimmed before both checks: a name of spaces alone counts as empty, and 64 letters between two
  // spaces pass although 66 characters were sent. The trimmed text is also what is stored and
  // announced.
  std::string trimmed = str::Trim(*name);
  if (trimmed.empty()) return Fail(response::BadRequest("昵称不能为空"));
  if (CharCount(trimmed) > kMaxRealNameChars)
    return Fail(response::BadRequest("昵称不能超过 64 个字符"));
  auto n = db::UpdateById(*d.db, identity::UserModel(), caller.id, {{"real_name", db::V(trimmed)}});
  if (!n) return Fail(n.error());
  User changed = caller;
  changed.real_name = trimmed;
  AnnounceProfile(d, changed);
  return handler::Done();
}

// Writes the response itself, because the Json result of the other handlers cannot carry a plain
// text line.
void TemplateDownload(const ModuleContext&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("username,real_name,email,phone\n");
}

Result<Json> ImportValidate(const ModuleContext&, http::Request&) { return record::ToJson(ImportCheck{}); }

Result<Json> ImportExecute(const ModuleContext&, http::Request&) { return handler::Done(); }

}  // namespace

std::string ResetPassword(const config::Settings& settings) {
  return settings.Sys.Setting("user_reset_password", kDefaultResetPassword);
}

// Project copies the members both types name, and the roles are cut down one by one to their brief
// form. The caller must have loaded u.roles, or the answer shows none.
Json ToResponse(const User& u) {
  Answer a = record::Project<Answer>(u);
  for (const auto& role : u.roles) a.roles.push_back(record::Project<role::RoleBrief>(role));
  // Sorting here makes the order independent of how the roles were loaded: ids 5, 2 and 9 are
  // answered as 2, 5, 9.
  std::sort(a.roles.begin(), a.roles.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  return record::ToJson(a);
}

namespace {
// The two halves of replacing a user's roles: the statement that removes the old links and the
// function that adds one. Both Sync functions use it, so they cannot differ in how links are
// written.
const handler::LinkTable kRoleLinks{"DELETE FROM \"user_roles\" WHERE \"user_id\" = ?", identity::AddUserRole};
}  // namespace

// For callers that have no transaction open, such as Create; one that does must use SyncRolesIn to
// keep the links part of it.
Result<> SyncRoles(db::Database& db, int64_t user_id, const std::optional<std::vector<int64_t>>& ids) {
  return handler::ReplaceLinks(db, kRoleLinks, user_id, identity::RoleModel(), ids);
}

// Update and SetRoles pass their open transaction, so the new roles are kept or dropped together
// with the rest of the change.
Result<> SyncRolesIn(db::Executor& tx, int64_t user_id, const std::optional<std::vector<int64_t>>& ids) {
  return handler::ReplaceLinksIn(tx, kRoleLinks, user_id, identity::RoleModel(), ids);
}

// Most routes ask for an administrator. Avatar and real name need only a sign-in because they act
// on the caller, and the account and permission reads do too because their handlers check MayRead.
void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kAdmin, List)
      .Does("List", "A page of the user accounts")
      .Paged().Answers<record::Page<Answer>>();
  g.Post("/", Access::kAdmin, Create)
      .Does("Create", "Creates a user account")
      .Takes<UserBody>().Requires({"username", "password"}).Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Post("/avatar", Access::kSignedIn, Avatar)
      .Does("Avatar", "Sets the caller's avatar")
      .Takes<AvatarBody>().Answers<record::Message>();
  g.Post("/real-name", Access::kSignedIn, RealName)
      .Does("RealName", "Sets the caller's real name")
      .Takes<RealNameBody>().Answers<record::Message>();
  g.Get("/template/download", Access::kAdmin, TemplateDownload)
      .Does("TemplateDownload", "The CSV header line of a user import")
      .AnswersOther("text/plain", "the CSV header line");
  g.Post("/import/validate", Access::kAdmin, ImportValidate)
      .Does("ImportValidate", "Checks a user import before it runs")
      .TakesNothing().Answers<ImportCheck>();
  g.Post("/import/execute", Access::kAdmin, ImportExecute)
      .Does("ImportExecute", "Runs a user import")
      .TakesNothing().Answers<record::Message>();
  g.Get("/{user_id}", Access::kSignedIn, Get)
      .Does("Get", "One user account")
      .Answers<Answer>();
  // UpdateKeys narrows the documented body to what ReadBody takes, which leaves out the username
  // and password that UserBody also has.
  g.Put("/{user_id}", Access::kAdmin, Update)
      .Does("Update", "Changes a user account")
      .Takes<UserBody>(UpdateKeys()).Answers<Answer>();
  g.Delete("/{user_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes a user account")
      .Answers<record::Message>();
  g.Post("/{user_id}/reset-password", Access::kAdmin, Reset)
      .Does("Reset", "Resets a user's password to the configured one and signs them out")
      .TakesNothing().Answers<record::Message>();
  g.Get("/{user_id}/permissions", Access::kSignedIn, Permissions)
      .Does("Permissions", "The permission codes a user holds through their roles")
      .AnswersList<std::string>();
  g.Post("/{user_id}/roles", Access::kAdmin, SetRoles)
      .Does("SetRoles", "Replaces a user's administrative roles")
      .Takes<RoleIds>().Answers<record::Message>();
}

}  // namespace orv::base::user
