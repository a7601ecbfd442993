#pragma once
// The session module: the HTTP face of the agent sessions. Register makes the session event
// hub, then mounts the session routes; each group of routes lives in its own file and is
// mounted here in the order of the route table.
#include <memory>
#include <string>

#include "common/contract/routes.h"
#include "common/identity/user.h"
#include "common/record/schema.h"
#include "modules/agent/session/api_types.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::record {
template <db::DescribedRecord T>
class View;
}  // namespace orv::record

namespace orv::agent::session {

class EventHub;
class PushReaders;

// What every handler of the module reads; built once by Register, never changed.
struct Module {
  ::orv::contract::ModuleContext ctx;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<PushReaders> readers;  // the relay stream readers of message push
};

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// The user's session named session_id. A missing session, another user's session and a failed
// query all answer 404 "会话不存在".
Result<model::Session> OwnedSession(db::Database& db, const identity::User& user, const std::string& session_id);
// The same for the route's "session_id" parameter.
Result<model::Session> OwnedSession(const Module& m, const http::Request& r, const identity::User& user);

// A session as the API shows it: the record's members in the view's order (SessionView), then
// the members drawn from its config (SessionConfigMembers). The list writes its items from the
// same view and members, straight from its rows.
Json SessionResponse(const model::Session& session);
// The same from a config the caller holds already (the one it just stored as the session's
// config_json): a large one is not read back from its text.
Json SessionResponse(const model::Session& session, Json config);
const record::View<model::Session>& SessionView();
// The members of that JSON that come from the session's config, which close it.
SessionConfigMembers ConfigMembersOf(Json config);
void AddConfigMembers(Json& j, Json config);
// The schema of that JSON; listed adds the list's "last_message".
Json SessionAnswerSchema(record::Components& out, bool listed);
// Declares a route's answer as that JSON.
::orv::contract::RouteDoc AnswersSession(::orv::contract::RouteDoc doc);

// A route handler of the module: fn(m, r, user) answering a result, bound to the module.
template <class F>
auto On(const Module& m, F fn) {
  return [m, fn](const ::orv::contract::ModuleContext&, http::Request& r, const identity::User& user) {
    return fn(m, r, user);
  };
}
// The same for a handler that writes its answer itself: fn(m, w, r, user).
template <class F>
auto Streaming(const Module& m, F fn) {
  return [m, fn](const ::orv::contract::ModuleContext&, http::ResponseWriter& w, http::Request& r,
                 const identity::User& user) { fn(m, w, r, user); };
}

// The hub of the module (hub.cpp): the process-wide instance among the context's services, so
// that other modules reach the same hub to offer events.
std::shared_ptr<EventHub> MakeEventHub(const ::orv::contract::ModuleContext& ctx);

// The route groups, each in its own file.
void MountSessionEvents(::orv::contract::Group& g, const Module& m);  // hub.cpp: GET /session-events
void MountSessionList(::orv::contract::Group& g, const Module& m);    // list.cpp: GET /sessions, /sessions/model-context
void MountDesktopPet(::orv::contract::Group& g, const Module& m);     // desktop_pet.cpp
void MountRecords(::orv::contract::Group& g, const Module& m);        // records.cpp: create, detail, update, delete
void MountGroup(::orv::contract::Group& g, const Module& m);          // group_members.cpp: POST /sessions/group, PUT .../members
void MountMessages(::orv::contract::Group& g, const Module& m);       // messages.cpp: page, clear, delete one, context usage
void MountBrowser(::orv::contract::Group& g, const Module& m);        // browser.cpp: search, dates, date, context
void MountRuntimeOptions(::orv::contract::Group& g, const Module& m); // options.cpp
void MountRestore(::orv::contract::Group& g, const Module& m);        // restore.cpp: POST /sessions/restore
void MountVoiceWake(::orv::contract::Group& g, const Module& m);      // voice_wake.cpp: POST .../messages
void MountFlow(::orv::contract::Group& g, const Module& m);           // flow_session.cpp: flow tasks, history, stream, events
void MountStreaming(::orv::contract::Group& g, const Module& m);      // stream.cpp: stream, status, approval, reconnect, interrupt
void MountImport(::orv::contract::Group& g, const Module& m);         // import_routes.cpp: import preview and import
void MountMessagePush(::orv::contract::Group& g, const Module& m);    // push_routes.cpp: inbound push, push settings
void MountChannelBinding(::orv::contract::Group& g, const Module& m); // binding_routes.cpp: binding info, transfer

}  // namespace orv::agent::session
