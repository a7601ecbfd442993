/*
 * Finds sessions for their owner, turns them into answers and sets up the module's routes and
 * start-up work. A session answer has two sources: the fields of the row, through one shared view,
 * and the members taken out of its config, which are laid over them. The schema is built from the
 * same two sources, so the documented shape follows the answered one. Registration makes the event
 * hub first, then the readers that need it, and mounts the routes last.
 */
#include "modules/agent/session/session.h"

#include "common/record/json_text.h"
#include "common/record/view.h"
#include "common/response/response.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/relay_reader.h"
#include "platform/core/logf.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

// The user id is part of the query, so someone else's session gets the same 404 as one that does
// not exist. Handlers go through this lookup before they touch a session's data.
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

const record::View<model::Session>& SessionView() {
  using model::Session;
  // Built once and used for both values and schema, so a field added here shows up in both. An
  // empty session_type is answered as "ai", and the fields marked empty_as_null as null.
  static const record::View<Session> view = {
      {&Session::id},
      {&Session::session_id},
      {&Session::user_id},
      {&Session::session_type, {.empty_as = "ai"}},
      {&Session::runtime},
      {&Session::name},
      {&Session::system_prompt, {.empty_as_null = true}},
      {&Session::max_turns},
      {&Session::role_id, {.empty_as_null = true}},
      {&Session::role_name, {.empty_as_null = true}},
      {&Session::role_avatar_url, {.empty_as_null = true}},
      {&Session::role_color, {.empty_as_null = true}},
      {&Session::message_count},
      {&Session::unread_count},
      {&Session::total_cost},
      {&Session::is_pinned},
      {&Session::is_primary},
      {&Session::pinned_at},
      {&Session::last_activity},
      {&Session::created_at},
      {&Session::updated_at},
  };
  return view;
}

// Picks out the config members that clients read directly and keeps the whole config beside them.
// An avatar that is empty or no string, and a chat_with that is empty or no object, are left
// unset.
SessionConfigMembers ConfigMembersOf(Json config) {
  SessionConfigMembers out;
  out.group_participants = GroupParticipantsFromConfig(config);
  auto avatar = config.find("group_avatar_url");
  if (avatar != config.end() && avatar->is_string() && !avatar->get<std::string>().empty())
    out.group_avatar_url = avatar->get<std::string>();
  auto chat_with = config.find("chat_with");
  if (chat_with != config.end() && chat_with->is_object() && !chat_with->empty()) out.chat_with = *chat_with;
  // The move comes last because the lookups above read from `config`; moved earlier, they would
  // find nothing.
  out.config = std::move(config);
  return out;
}

// A config read from its stored text has its names in the order the parse gives them.
Json SessionResponse(const model::Session& s) {
  Json j = SessionView().ToJson(s);
  AddConfigMembers(j, s.Config());
  return j;
}

// For callers that already hold the config as JSON. It is sorted first, so that the same session
// gives the same order of names whichever overload answers it.
Json SessionResponse(const model::Session& s, Json config) {
  // Its names in the order a read of the stored text gives them, as the detail answers them.
  json::SortKeys(config);
  Json j = SessionView().ToJson(s);
  AddConfigMembers(j, std::move(config));
  return j;
}

void AddConfigMembers(Json& j, Json config) {
  Json closing = record::ToJson(ConfigMembersOf(std::move(config)));
  // Assigning by key replaces a member that the view has already written under the same name.
  for (auto it = closing.begin(); it != closing.end(); ++it) j[it.key()] = std::move(it.value());
}

// Follows the steps of SessionResponse: the view's fields first, then the config members, where a
// later property replaces an earlier one of the same name.
Json SessionAnswerSchema(record::Components& out, bool listed) {
  Json properties = Json::object(), required = Json::array();
  SessionView().AddSchema(out, properties, required);
  Json closing = record::Schema<SessionConfigMembers>(out, record::Purpose::kAnswer);
  for (auto it = closing["properties"].begin(); it != closing["properties"].end(); ++it) properties[it.key()] = it.value();
  for (auto& key : closing["required"]) required.push_back(key);
  // Only list entries carry last_message, which SessionResponse does not set; AnswersSession
  // therefore passes false.
  if (listed) {
    properties["last_message"] = {{"type", "string"},
                                  {"description", "the newest message as one line of plain text; \"\" without messages"}};
    required.push_back("last_message");
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

orv::contract::RouteDoc AnswersSession(orv::contract::RouteDoc doc) {
  doc.AnswersComponent("agent.session.Session", [](record::Components& out) { return SessionAnswerSchema(out, false); });
  return doc;
}

void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx) {
  // The readers start as null because making them takes the hub that this line creates.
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
  // A session delete that the last run of the server left half done is finished before any
  // request comes. Its leftovers are hidden from every reader: a failure here stops no start (the
  // next delete tries again).
  group.AddLifecycle({.name = "session.removals", .start = [&ctx]() -> Result<> {
                        if (auto done = model::FinishSessionRemovals(*ctx.db); !done)
                          log::Errorf("the rest of a session delete was not removed: {}", done.error().Text());
                        return Ok();
                      }});
  // Mounting waits until the readers are set: MountMessages, for one, copies the Module into its
  // handlers, and a copy taken earlier would keep the null.
  MountSessionEvents(group, m);
  MountSessionList(group, m);
  MountDesktopPet(group, m);
  MountRestore(group, m);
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
