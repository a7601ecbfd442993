// The desktop pet's session: the user's primary ordinary session, else the user's session with
// the default assistant role; the POST route creates the latter when there is none.
#include <mutex>
#include <optional>

#include "common/response/response.h"
#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/role.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/session.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using identity::User;
using model::Role;
using model::Session;

// What both routes answer from. `role` is empty when the session has no role id or its role may
// not be used; the session is still answered then, only without the role's face.
struct PetSession {
  std::optional<Role> role;
  Session session;
};

// Sessions that serve an IM conversation are never the pet's.
bool IsOrdinarySession(const Session& s) {
  static constexpr std::string_view kChannels[] = {"qq", "wecom", "feishu", "wechat", "weixin", "dingtalk"};
  const Json config = s.Config();
  auto it = config.find("source");
  // Compared trimmed and in lower case, so " WeChat " counts as "wechat". A missing or non-string
  // source becomes "", which matches no channel and makes the session ordinary.
  const std::string source = it != config.end() && it->is_string() ? str::ToLower(str::Trim(it->get<std::string>())) : "";
  for (auto c : kChannels) {
    if (source == c) return false;
  }
  return true;
}

// The first ordinary session in the query's order, read a few rows at a time: sessions of IM
// conversations before it are passed over without reading every session the query matches.
std::optional<Session> FirstOrdinary(const db::QueryBuilder<Session>& query) {
  // With 20 matches of which the first 18 belong to IM conversations, round one reads rows 0 to 15
  // and finds none, round two starts at offset 16, reads 4 rows and returns the third. A batch
  // shorter than 16 is the last one. The query is copied in each round because limit and offset
  // change, and nullopt stands for no match and for a failed read alike.
  constexpr int64_t kBatch = 16;
  for (int64_t offset = 0;; offset += kBatch) {
    auto rows = db::QueryBuilder<Session>(query).Limit(kBatch).Offset(offset).All();
    if (!rows) return std::nullopt;
    for (auto& s : *rows) {
      if (IsOrdinarySession(s)) return std::move(s);
    }
    if (static_cast<int64_t>(rows->size()) < kBatch) return std::nullopt;
  }
}

// The outer parentheses are needed: the text is appended after "... AND ", and without them the OR
// would bind looser than the AND and let sessions of other users match.
const char* kPlainType = "(\"session_type\" IS NULL OR \"session_type\" IN ('', 'ai'))";

std::optional<Session> PrimarySession(db::Executor& ex, int64_t user_id) {
  return FirstOrdinary(db::Query(ex, model::SessionModel())
                           .Where(std::string("\"user_id\" = ? AND \"is_primary\" = ? AND ") + kPlainType,
                                  {db::V(user_id), db::V(true)})
                           .Order(std::string(model::kByActivitySQL)));
}

std::optional<Session> DefaultRoleSession(db::Executor& ex, int64_t user_id, const std::string& role_id) {
  return FirstOrdinary(
      db::Query(ex, model::SessionModel())
          .Where(std::string("\"user_id\" = ? AND \"role_id\" = ? AND \"runtime\" = ? AND ") + kPlainType,
                 {db::V(user_id), db::V(role_id), db::V(model::kDefaultRuntime)})
          .Order(std::string(model::kPinnedThenActivitySQL)));
}

// Looks the role up by id alone, without the usability check that RoleOf makes. The result has
// three outcomes: a database error, an empty optional when no such role exists, or the role.
Result<std::optional<Role>> LoadRole(db::Executor& ex, std::string_view role_id) {
  return db::Query(ex, model::RoleModel()).Where("\"role_id\" = ?", {db::V(std::string(role_id))}).Take();
}

// The session's role when its owner may use it (a dangling role id may since name another
// user's private role).
std::optional<Role> RoleOf(db::Executor& ex, const Session& s) {
  const std::string id = str::Trim(s.role_id);
  if (id.empty()) return std::nullopt;
  auto role = role::FindUsableRole(ex, s.user_id, id);
  // A failed lookup is treated like an unusable role, so the pet's session is still answered,
  // without a role.
  return role && *role ? std::move(*role) : std::nullopt;
}

// Searches without writing, which lets the GET route use it without the user's lock. The primary
// session wins over one with the default role, whatever their activity; the default role is loaded
// only when there is no primary one.
std::optional<PetSession> FindExisting(db::Executor& ex, int64_t user_id) {
  // Members in a braced initialiser are evaluated from left to right, so RoleOf reads the session
  // before it is moved from. Swapping the two fields of PetSession would break this.
  if (auto primary = PrimarySession(ex, user_id)) return PetSession{RoleOf(ex, *primary), std::move(*primary)};
  auto role = LoadRole(ex, bootstrap::kDefaultAssistantRoleId);
  if (!role || !*role) return std::nullopt;
  if (auto s = DefaultRoleSession(ex, user_id, (*role)->role_id)) return PetSession{std::move(**role), std::move(*s)};
  return std::nullopt;
}

// Builds the session from the default role and stores it. Name, prompt, avatar and colour are
// copied from the role as they are now, so later edits of the role do not reach these columns by
// themselves. The caller must hold the user's lock, as nothing in here looks for an existing
// session.
Result<Session> CreatePetSession(const Module& m, const User& user, const Role& role) {
  Json config = BuildInitialConfig(m.ctx, Json::object());
  const Json own = config.contains("enabled_skills") ? config["enabled_skills"] : Json();
  // The skills the initial config already enables are merged with the role's own, so neither list
  // replaces the other. A config without the key passes null as its list.
  config["enabled_skills"] = MergeEnabledSkills({SkillNames(own), SkillNamesFromText(role.enabled_skills_json)});
  Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = user.id;
  s.session_type = "ai";
  s.max_turns = model::kDefaultMaxTurns;
  const std::string runtime = str::Trim(role.runtime);
  s.runtime = runtime.empty() ? std::string(model::kDefaultRuntime) : runtime;
  s.name = role.name;
  s.system_prompt = role.prompt;
  s.role_id = role.role_id;
  s.role_name = role.name;
  s.role_avatar_url = role.avatar_url;
  s.role_color = role.color;
  s.config_json = json::Dump(config);
  s.last_activity = Time::Now();
  if (auto ok = model::InsertSession(*m.ctx.db, s); !ok) return Fail(ok.error());
  return s;
}

// One lock per user (a service of the module context): two requests of a user never both find
// nothing and both create; other users' requests do not wait.
struct PetLocks : KeyedLocks<int64_t> {};

Result<PetSession> Resolve(const Module& m, const User& user) {
  // Held until the function returns, so the search and the insert form one step for this user: a
  // second request waits, then finds the session the first one made.
  auto hold = m.ctx.Service<PetLocks>().Lock(user.id);
  db::Database& db = *m.ctx.db;
  if (auto found = FindExisting(db, user.id)) return std::move(*found);
  // FindExisting reports a failed load and a missing role as nothing found. Loading again here
  // separates them: a database error is passed on, a missing role answers not found.
  auto role = LoadRole(db, bootstrap::kDefaultAssistantRoleId);
  if (!role) return Fail(role.error());
  if (!*role) return Fail(db::NotFoundError());
  // Covers the case where FindExisting could not load the role but the load above could; its
  // sessions have not been searched yet then.
  if (auto s = DefaultRoleSession(db, user.id, (*role)->role_id)) return PetSession{std::move(**role), std::move(*s)};
  auto created = CreatePetSession(m, user, **role);
  if (!created) return Fail(created.error());
  return PetSession{std::move(**role), std::move(*created)};
}

Json PetResponse(const PetSession& pet) {
  Json j = SessionResponse(pet.session);
  // The role's present name, avatar and colour replace what the session response carries under
  // these keys, so an edited role shows at once. Without a usable role the response stays as it
  // is.
  if (pet.role) {
    j["role_name"] = pet.role->name;
    j["role_avatar_url"] = pet.role->avatar_url;
    j["role_color"] = pet.role->color;
  }
  return j;
}

}  // namespace

void MountDesktopPet(orv::contract::Group& g, const Module& m) {
  g.Get("/desktop-pet/session", Access::kSignedIn,
        [m](const orv::contract::ModuleContext&, http::Request&, const User& user) -> Result<Json> {
          auto found = FindExisting(*m.ctx.db, user.id);
          // Having no session is a normal answer here, not an error: the client gets an empty id
          // and can call the POST route to have one made.
          if (!found) return Json{{"session_id", ""}};
          return PetResponse(*found);
        })
      .Does("PetSession", "The id of the desktop pet's session, \"\" when there is none yet")
      .AnswersComponent("agent.session.PetSession", [](record::Components& out) {
        Json none = {{"type", "object"},
                     {"properties", {{"session_id", {{"type", "string"}, {"enum", {""}}}}}},
                     {"required", {"session_id"}},
                     {"description", "there is no pet session yet"}};
        const std::string session = "agent.session.Session";
        // The session schema is shared by name with the POST route below, so it is added only when
        // no other route has registered it yet.
        if (!out.contains(session)) out[session] = SessionAnswerSchema(out, false);
        return Json{{"anyOf", Json::array({{{"$ref", "#/components/schemas/" + session}}, std::move(none)})},
                    {"description", "the pet's session (with its role's face when the role is usable)"}};
      });
  g.Post("/desktop-pet/session", Access::kSignedIn,
         [m](const orv::contract::ModuleContext&, http::Request&, const User& user) -> Result<Json> {
           auto pet = Resolve(m, user);
           if (!pet) return Fail(pet.error());
           return PetResponse(*pet);
         })
      .Does("EnsurePetSession", "The desktop pet's session, made when missing")
      .TakesNothing()
      .AnswersComponent("agent.session.Session", [](record::Components& out) { return SessionAnswerSchema(out, false); });
}

}  // namespace orv::agent::session
