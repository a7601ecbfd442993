// The session list with the preview of each session's last message, and the model
// capabilities the front end sizes its context meter with.
#include "common/response/response.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/session/list_preview.h"
#include "modules/agent/session/session.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using contract::Access;

// The user's sessions but flow sessions (the private sessions of group members), pinned first
// (most recently pinned first), then by last activity and id, newest first.
std::vector<model::Session> ListedSessions(db::Executor& ex, int64_t user_id) {
  auto rows = db::Query(ex, model::SessionModel())
                  .Where("\"user_id\" = ? AND (\"session_type\" IS NULL OR \"session_type\" <> ?)",
                         {db::V(user_id), db::V("flow")})
                  .Order("\"is_pinned\" DESC, \"pinned_at\" DESC, \"last_activity\" DESC, \"id\" DESC")
                  .All();
  return rows ? std::move(*rows) : std::vector<model::Session>{};
}

Json List(db::Executor& ex, int64_t user_id) {
  const auto sessions = ListedSessions(ex, user_id);
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.session_id);
  auto previews = SessionLastMessagePreviews(ex, ids);
  Json out = Json::array();
  for (const auto& s : sessions) {
    Json j = SessionResponse(s);
    auto preview = previews.find(s.session_id);
    j["last_message"] = preview == previews.end() ? std::string() : std::move(preview->second);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void MountSessionList(contract::Group& g, const Module& m) {
  g.Get("/sessions", Access::kSignedIn,
        [m](const contract::ModuleContext&, http::Request&, const identity::User& user) -> Result<Json> {
          return List(*m.ctx.db, user.id);
        });
  g.Get("/sessions/model-context", Access::kOpen,
        [](const contract::ModuleContext&, http::Request&) -> Result<Json> {
          return modelcatalog::CapabilitiesResponse();
        });
}

}  // namespace orv::agent::session
