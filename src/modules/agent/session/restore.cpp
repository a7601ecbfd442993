// Restoring one of an external agent's own sessions as a session of this system: the session
// is bound to the agent's session and folder, and the history the agent replays is stored as
// its messages. Restoring the same agent session again answers the session bound to it.
#include <cmath>
#include <limits>

#include "common/auth/request.h"
#include "common/auth/auth.h"
#include "common/response/response.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/runtime/acp/native.h"
#include "modules/agent/profiles/profiles.h"
#include "modules/agent/session/records_body.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/session.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/uuid.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using ::orv::contract::Access;

constexpr int64_t kDefaultHistoryLimit = 100;

// Describes the body for the route's declaration in MountRestore. The handler does not fill this
// struct but reads the JSON member by member, so a new or renamed field has to be changed in both
// places.
struct RestoreBody {
  std::string runtime;
  std::string native_session_id;
  std::string cwd;
  int64_t history_limit = kDefaultHistoryLimit;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RestoreBody, (), (runtime, native_session_id, cwd, history_limit, name))
[[maybe_unused]] const db::RecordFields<RestoreBody>& Fields(const RestoreBody*) {
  static const db::RecordFields<RestoreBody> f = {
      {&RestoreBody::runtime, {.doc = "the external agent's profile id, e.g. \"acp:codex\""}},
      {&RestoreBody::native_session_id, {.doc = "the agent's own session id, as its session list gives it"}},
      {&RestoreBody::cwd, {.doc = "the agent session's project folder, an absolute path"}},
      {&RestoreBody::history_limit, {.doc = "how many of the latest messages to import, 0 to 1000 (default 100)"}},
      {&RestoreBody::name, {.doc = "the new session's name (default: the agent's name and \" 会话\")"}},
  };
  return f;
}

// The limit of the body: a number cut toward zero; one beyond the integer range counts as out
// of range (the preparation refuses it), anything but a number as absent.
int64_t HistoryLimit(const Json& body) {
  auto it = body.find("history_limit");
  if (it == body.end() || !it->is_number()) return kDefaultHistoryLimit;
  // Asked before is_number_integer, which is true for unsigned numbers as well; there, a value
  // above the int64_t maximum would turn negative instead of counting as too large.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? acp::kMaxHistoryLimit + 1
                                                                          : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  // 12.9 becomes 12 and -0.5 becomes 0.
  const double v = std::trunc(it->get<double>());
  // Written as a negation so that NaN lands here too. Casting a double outside the int64_t range
  // is undefined, so -2e15 answers -1 and 2e15 answers one more than the maximum, both out of
  // range.
  if (!(std::fabs(v) <= 1e15)) return v < 0 ? -1 : acp::kMaxHistoryLimit + 1;
  return static_cast<int64_t>(v);
}

// The user's session bound to the agent's session native_id, in stored order.
Result<std::optional<model::Session>> FindNativeAgentSession(db::Executor& ex, int64_t user_id,
                                                            const std::string& profile_id, const std::string& native_id) {
  // A blank id names no session; without this line it would match a stored binding whose
  // session_id is blank.
  if (native_id.empty()) return std::optional<model::Session>();
  // The binding lives inside the config JSON, so the query narrows only by user and runtime and
  // the loop compares the ids. Ordering by id makes the oldest row win if several carry the same
  // binding.
  auto rows = db::Query(ex, model::SessionModel())
                  .Where("user_id = ? AND runtime = ?", {db::V(user_id), db::V(profile_id)})
                  .Order("id")
                  .All();
  if (!rows) return Fail(rows.error());
  for (auto& s : *rows) {
    const Json config = s.Config();
    auto binding = config.find("acp_binding");
    // A session without a binding, or with one of another shape, is passed over rather than
    // failing the search.
    if (binding == config.end() || !binding->is_object()) continue;
    auto id = binding->find("session_id");
    if (id != binding->end() && id->is_string() && id->get<std::string>() == native_id)
      return std::optional<model::Session>(std::move(s));
  }
  return std::optional<model::Session>();
}

// The stored id of the i-th imported message.
std::string ImportedMessageId(const std::string& session_id, const std::string& native_id,
                              const acp::ImportedMessage& m, size_t i) {
  // The index serves as the source when the agent gave none ("message-3"), and it enters the
  // hashed name below in any case, so two messages with one source_id still get different ids.
  const std::string source = m.source_id.empty() ? "message-" + std::to_string(i) : m.source_id;
  // A name-based UUID: the same four parts give the same id again. The session id is one of them,
  // so the same history imported into another session gets ids of its own.
  return crypto::NameUUID(crypto::kOIDNamespace,
                          session_id + "|" + native_id + "|" + source + "|" + std::to_string(i));
}

Time Shifted(const Time& t, int64_t ms) {
  Time out = t;
  out.instant += std::chrono::milliseconds(ms);
  return out;
}

Result<Json> RestoreNativeAgentSession(const Module& m, http::Request& r) {
  const auto& ctx = m.ctx;
  // Only on this machine's desktop: refused before anyone signs in.
  if (!ctx.Service<kit::RuntimeRegistry>().LocalAgents())
    return Fail(response::Forbidden("本机 Agent 会话仅在本地桌面模式可用"));
  auto user = auth::CurrentUser(ctx, r);
  if (!user) return Fail(user.error());

  auto decoded = auth::DecodeJSONBody(r, auth::AbsentBody::kEmptyObject);
  if (!decoded) return Fail(decoded.error());
  const Json& body = *decoded;
  const std::string runtime = str::Trim(BodyText(body, "runtime").value_or(""));
  const std::string native_id = str::Trim(BodyText(body, "native_session_id").value_or(""));
  const std::string cwd = str::Trim(BodyText(body, "cwd").value_or(""));
  const int64_t limit = HistoryLimit(body);
  std::string name = str::Trim(BodyText(body, "name").value_or(""));

  // From here on profile->ID stands for the runtime in the lookups, the binding and the stored
  // row, so all of them agree on one value whatever the body held.
  auto profile = acp::FindProfile(runtime);
  if (!profile) return Fail(response::BadRequest("请选择有效的本机 Agent Runtime"));
  auto existing = FindNativeAgentSession(*ctx.db, user->id, profile->ID, native_id);
  if (!existing) return Fail(response::Refusal(400, Wrap("保存恢复的 Agent 会话失败", existing.error())));
  // The bound session is answered as it stands: the name, cwd and history_limit of this request
  // are not applied to it, and the agent is not asked for its history.
  if (*existing) return SessionResponse(**existing);

  // Runs before the transaction opens, so the database is not held while the agent's history is
  // being fetched.
  auto history = acp::PrepareNativeSession(r.ctx, profile->ID, native_id, cwd, limit);
  if (!history) return Fail(response::BadRequest(history.error().message));

  // FindNativeAgentSession recognizes a restored session by "session_id" in here, which is the
  // agent's id and not this system's. If that key or "acp_binding" changed on one side only,
  // restoring again would create a second session. The limit is what was asked for, the count what
  // arrived: 100 and 40 for a short history.
  const Json binding = {{"profile_id", profile->ID},
                        {"session_id", native_id},
                        {"cwd", cwd},
                        {"origin", "local_agent"},
                        {"history_limit", limit},
                        {"history_imported", true},
                        {"history_imported_count", history->size()}};
  model::Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = user->id;
  s.session_type = "ai";
  s.runtime = profile->ID;
  s.name = name.empty() ? profile->Name + " 会话" : name;
  s.max_turns = model::kDefaultMaxTurns;
  s.config_json = json::Dump(BuildInitialConfig(ctx, {{"permission_mode", "bypassPermissions"}, {"acp_binding", binding}}));
  s.role_name = profile->Name;
  s.role_avatar_url = profile->Logo;
  // Set up front, because the messages below are inserted directly and nothing here counts them
  // afterwards.
  s.message_count = static_cast<int64_t>(history->size());
  const Time now = Time::Now();
  s.last_activity = now;

  // The lookup runs again inside the insert's transaction: of two restores of one agent
  // session at once, the second answers the first one's session.
  std::optional<model::Session> winner;
  auto stored = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto again = FindNativeAgentSession(tx, user->id, profile->ID, native_id);
    if (!again) return Fail(again.error());
    if (*again) {
      // Ends the transaction as a success with nothing inserted; the session and history prepared
      // above are dropped, and the answer is built from winner.
      winner = std::move(**again);
      return Ok();
    }
    if (auto ok = model::InsertSession(tx, s); !ok) return Fail(ok.error());
    const int64_t n = static_cast<int64_t>(history->size());
    for (size_t i = 0; i < history->size(); ++i) {
      const acp::ImportedMessage& imported = (*history)[i];
      model::Message msg;
      msg.message_id = ImportedMessageId(s.session_id, native_id, imported, i);
      msg.session_id = s.session_id;
      msg.role = imported.role;
      msg.content_json = json::Dump(imported.content);
      msg.status = "completed";
      // The imported messages get times one millisecond apart that end just before now: with three
      // of them, now minus 3, 2 and 1 ms. This keeps their order by time and puts them before
      // anything written to the session later.
      msg.created_at = msg.updated_at = Shifted(now, static_cast<int64_t>(i) - n);
      if (auto ok = db::Insert(tx, model::MessageModel(), msg); !ok) return Fail(ok.error());
    }
    return Ok();
  });
  if (!stored) return Fail(response::Refusal(400, Wrap("保存恢复的 Agent 会话失败", stored.error())));
  return SessionResponse(winner ? *winner : s);
}

}  // namespace

// With kOwnCheck the handler gets no user passed in, so RestoreNativeAgentSession has to call
// CurrentUser itself. The lambda captures m by value because it is called after this function has
// returned; the copy shares the hub and the readers through their shared pointers.
void MountRestore(::orv::contract::Group& g, const Module& m) {
  // Its own sign-in check: the local-desktop check comes first.
  AnswersSession(g.Post("/sessions/restore", Access::kOwnCheck,
                        [m](const ::orv::contract::ModuleContext&, http::Request& r) { return RestoreNativeAgentSession(m, r); })
      .Does("Restore", "A session for an external agent's own session: the one bound to it, or a new one with its history")
      )
      .Takes<RestoreBody>().TakesEmptyBody();
}

}  // namespace orv::agent::session
