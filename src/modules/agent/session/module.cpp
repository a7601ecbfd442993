#include "modules/agent/session/session.h"

#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/relay_reader.h"
#include "platform/db/mapper.h"

namespace orv::agent::session {

Result<model::Session> OwnedSession(db::Database& db, const identity::User& user, const std::string& session_id) {
  auto found = db::Query(db, model::SessionModel())
                   .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V(user.id)})
                   .Take();
  if (!found || !*found) return Fail(response::NotFound("会话不存在"));
  return std::move(**found);
}

Result<model::Session> OwnedSession(const Module& m, const http::Request& r, const identity::User& user) {
  return OwnedSession(*m.ctx.db, user, r.Param("session_id"));
}

namespace {

Json TextOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

Json SessionResponse(const model::Session& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["session_id"] = s.session_id;
  j["user_id"] = s.user_id;
  j["type"] = s.session_type.empty() ? std::string("ai") : s.session_type;
  j["runtime"] = s.runtime;
  j["name"] = s.name;
  j["system_prompt"] = TextOrNull(s.system_prompt);
  j["max_turns"] = s.max_turns;
  j["role_id"] = TextOrNull(s.role_id);
  j["role_name"] = TextOrNull(s.role_name);
  j["role_avatar_url"] = TextOrNull(s.role_avatar_url);
  j["role_color"] = TextOrNull(s.role_color);
  j["message_count"] = s.message_count;
  j["unread_count"] = s.unread_count;
  j["total_cost"] = s.total_cost;
  j["is_pinned"] = s.is_pinned;
  j["is_primary"] = s.is_primary;
  j["pinned_at"] = s.pinned_at ? Json(s.pinned_at->RFC3339Nano()) : Json(nullptr);
  j["last_activity"] = record::TimeJson(s.last_activity);
  j["created_at"] = record::TimeJson(s.created_at);
  j["updated_at"] = record::TimeJson(s.updated_at);
  AddConfigMembers(j, s.Config());
  return j;
}

void AddConfigMembers(Json& j, Json config) {
  Json participants = Json::array();
  for (auto& p : GroupParticipantsFromConfig(config)) participants.push_back(std::move(p));
  j["group_participants"] = std::move(participants);
  auto avatar = config.find("group_avatar_url");
  j["group_avatar_url"] = avatar != config.end() && avatar->is_string() && !avatar->get<std::string>().empty()
                              ? *avatar
                              : Json(nullptr);
  auto chat_with = config.find("chat_with");
  if (chat_with != config.end() && chat_with->is_object() && !chat_with->empty()) j["chat_with"] = *chat_with;
  j["config"] = std::move(config);
}

void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx) {
  Module m{ctx, MakeEventHub(ctx), nullptr};
  m.readers = MakePushReaders(ctx, m.events);
  // The relay stream readers write to the database: they run from the server's start until
  // before its database closes.
  PushReaders& readers = *m.readers;
  group.AddLifecycle({.name = "session.relay-readers",
                      .start = [&readers]() -> Result<> {
                        readers.Restore();
                        return Ok();
                      },
                      .stop = [&readers] { readers.StopAll(); }});
  MountSessionEvents(group, m);
  MountSessionList(group, m);
  MountDesktopPet(group, m);
  MountRecords(group, m);
  MountGroup(group, m);
  MountMessages(group, m);
  MountBrowser(group, m);
  MountRuntimeOptions(group, m);
  MountVoiceWake(group, m);
  MountFlow(group, m);
  MountStreaming(group, m);
  MountImport(group, m);
  MountMessagePush(group, m);
  MountChannelBinding(group, m);
}

}  // namespace orv::agent::session
