// Voice wake: every utterance of a live voice conversation is stored here as a user message,
// and the answer says which AI roles it woke (by name, or any utterance when the session needs
// no wake word) and what the user said before it since the last reply.
#include <algorithm>

#include "common/auth/request.h"
#include "common/database/store_failure.h"
#include "modules/agent/model/role.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/session.h"
#include "modules/agent/session/voice_match.h"
#include "modules/agent/voice/voice.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;

struct WakeTarget {
  std::string role_id;
  std::string name;
};

std::string TextAt(const Json& object, const char* key) {
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Every enabled member of a group the utterance names; a group always needs the name.
std::vector<WakeTarget> GroupTargets(const model::Session& s, std::string_view utterance) {
  std::vector<WakeTarget> out;
  for (const auto& p : GroupParticipantsFromConfig(s.Config())) {
    if (!p.value("enabled", true)) continue;
    WakeTarget t{TextAt(p, "role_id"), TextAt(p, "name")};
    if (t.role_id.empty() || t.name.empty()) continue;
    if (VoiceWakeMatch(utterance, t.name)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<WakeTarget> SessionRoleTarget(const ModuleContext& ctx, const model::Session& s,
                                          std::string_view utterance, bool require_wake_word) {
  WakeTarget t{str::Trim(s.role_id), str::Trim(s.role_name)};
  if (!t.role_id.empty()) {
    auto role = role::FindUsableRole(*ctx.db, s.user_id, t.role_id);
    if (role && *role && (*role)->is_active) t.name = (*role)->name;
  }
  bool woken = require_wake_word || voice::ConversationRequiresWakeWord(ctx)
                   ? !t.name.empty() && VoiceWakeMatch(utterance, t.name)
                   : !t.role_id.empty() || !t.name.empty();
  if (!woken) return {};
  return {std::move(t)};
}

std::vector<WakeTarget> VoiceWakeTargets(const ModuleContext& ctx, const model::Session& s, std::string_view text,
                                         bool require_wake_word) {
  std::string utterance = str::Trim(text);
  if (utterance.empty()) return {};
  if (s.session_type == "group") return GroupTargets(s, utterance);
  return SessionRoleTarget(ctx, s, utterance, require_wake_word);
}

// What the user said since the last reply, when that is two utterances or more: the newest
// utterances, together at most kVoiceContextBytes (the newest always), drawn from the newest
// kVoiceContextMessages messages. A call with no reply in it would otherwise read and answer
// the whole history with every utterance.
constexpr int64_t kVoiceContextMessages = 100;
constexpr size_t kVoiceContextBytes = 8u << 10;

std::string VoiceWakeContext(db::Database& db, const std::string& session_id) {
  auto newest_first = db::Query(db, model::MessageModel())
                          .Where("session_id = ?", {db::V(session_id)})
                          .Order("id DESC")  // the order of writing
                          .Limit(kVoiceContextMessages)
                          .All();
  if (!newest_first) return {};
  std::vector<std::string> said;
  size_t bytes = 0;
  for (const auto& msg : *newest_first) {
    if (msg.role == "assistant") break;
    if (msg.role != "user") continue;
    auto content = json::Parse(msg.content_json);
    if (!content || !content->is_array()) continue;
    std::string text = str::Trim(ContentBlocksText(NormalizeContentBlocks(*content)));
    if (text.empty()) continue;
    if (!said.empty() && bytes + text.size() > kVoiceContextBytes) break;
    bytes += text.size();
    said.push_back(std::move(text));
  }
  if (said.size() < 2) return {};
  std::reverse(said.begin(), said.end());
  return "[实时通话中用户在唤醒前连续说过]\n" + str::Join(said, "\n");
}

bool FlagAt(const Json& body, const char* key) {
  auto v = body.find(key);
  return v != body.end() && v->is_boolean() && v->get<bool>();
}

Result<Json> CreateMessage(const Module& m, http::Request& r, const User& u) {
  auto s = OwnedSession(m, r, u);
  if (!s) return Fail(s.error());
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数错误"));
  std::string text = str::Trim(TextAt(*body, "message"));
  if (text.empty()) return Fail(response::BadRequest("消息不能为空"));

  auto& db = *m.ctx.db;
  auto stored =
      CreateSessionMessage(db, s->session_id, "user", Json::array({{{"type", "text"}, {"text", text}}}), "completed");
  // An utterance that was not stored is answered as lost, so the client may say it again.
  if (!stored) return Fail(database::RefusalOrStoreFailure(404, stored.error()));

  std::vector<WakeTarget> targets;
  if (!FlagAt(*body, "suppress_trigger")) targets = VoiceWakeTargets(m.ctx, *s, text, FlagAt(*body, "require_wake_word"));
  Json ids = Json::array(), names = Json::array();
  for (const auto& t : targets) {
    ids.push_back(t.role_id);
    names.push_back(t.name);
  }
  return Json{{"message", model::MessageResponse(*stored)},
              {"triggered", !targets.empty()},
              {"trigger_role_ids", std::move(ids)},
              {"trigger_role_names", std::move(names)},
              {"voice_context", VoiceWakeContext(db, s->session_id)}};
}

}  // namespace

void MountVoiceWake(orv::contract::Group& g, const Module& m) {
  g.Post("/sessions/{session_id}/messages", Access::kSignedIn,
         [m](const ModuleContext&, http::Request& r, const User& u) { return CreateMessage(m, r, u); })
      .Does("CreateMessage", "Stores a spoken message in a group chat and tells which roles it wakes")
      .Takes<SpokenMessageBody>()
      .Answers<SpokenMessageAnswer>()
      .Fails(503, "The database is busy: another writer held it past the wait; nothing was stored");
}

}  // namespace orv::agent::session
