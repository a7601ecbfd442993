// The peer API: its own router on its own listener, nothing of the local API's middleware. A
// caller is who its client certificate says; "Authorization" means nothing here.
#include <fmt/format.h>

#include "common/auth/request.h"
#include "common/contract/crowded.h"
#include "common/response/response.h"
#include "modules/lan/contacts.h"
#include "modules/lan/manager.h"
#include "modules/lan/profile.h"
#include "platform/core/host_port.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// Written by the guard in BuildPeerRouter and read by the handlers behind it.
constexpr std::string_view kPeerHeader = "X-LAN-Peer-Node-ID";

// "https://" host ":" port, the host from the connection, bracketed when it holds a colon.
std::string EndpointFromRequest(const http::Request& r, int64_t port) {
  std::string host = r.PeerIP();
  // Falls back to the raw peer address when no IP can be taken from the connection.
  if (host.empty()) host = r.peer_addr;
  return "https://" + net::JoinHostPort(host, std::to_string(port));
}

struct PairPayload {
  std::string node_id, display_name, device_name, avatar_url;
  int64_t port = 0;
};

// Gives nothing when the body is not a JSON object, or when a port is present but not an integer.
// An absent port passes here, and each route decides whether it can do without one.
std::optional<PairPayload> ReadPairPayload(const http::Request& r) {
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object()) return std::nullopt;
  const Json& b = *body;
  if (b.contains("port") && !b["port"].is_number_integer()) return std::nullopt;
  return PairPayload{json::GetString(b, "node_id"), json::GetString(b, "display_name"), json::GetString(b, "device_name"),
                     json::GetString(b, "avatar_url"), json::GetInt(b, "port")};
}

void Answer(http::ResponseWriter& w, int status, const Json& value) { response::WriteJSON(w, status, value); }
void Refuse(http::ResponseWriter& w, int status, std::string message) {
  response::WriteError(w, response::HTTPError(status, std::move(message)));
}

}  // namespace

// The handlers capture this, so the manager must outlive the router it builds. The hello, avatar
// and two pairing routes are open to callers that are not yet trusted; the routes after them go
// through guarded.
void Manager::BuildPeerRouter() {
  peer_router_ = std::make_unique<http::Router>();
  http::Router& router = *peer_router_;
  // Anyone on the network can reach the listener before any check of who they are.
  router.Use(http::LogBudget());
  router.Use(contract::RefuseCrowdedJson());

  router.Get("/v1/hello", [this](http::ResponseWriter& w, http::Request&) { Answer(w, 200, PairPayload()); });

  // Serves this desktop's own picture. The address comes from the local identity and not from the
  // request, so a caller cannot choose the file.
  router.Get("/v1/profile/avatar", [this](http::ResponseWriter& w, http::Request& r) {
    ServeProfileImage(w, r, options_.static_dir, str::Trim(Me().avatar_url));
  });

  router.Post("/v1/pair/request", [this](http::ResponseWriter& w, http::Request& r) {
    const std::string caller = r.peer_cert_sha256;
    if (caller.empty()) return Refuse(w, 401, "客户端证书缺失");
    auto payload = ReadPairPayload(r);
    // A node's id is the SHA-256 of its certificate, so the id in the body must equal the hash
    // seen on the connection. The port must be positive because the endpoint for calling back is
    // built from it.
    if (!payload || payload->node_id != caller || payload->port <= 0) return Refuse(w, 400, "连接请求无效");
    const int64_t owner = Owner();
    if (owner == 0) return Refuse(w, 400, "本机用户尚未登录");
    (void)UpsertContact(*ctx_.db, owner, caller,
                        {.display_name = payload->display_name,
                         .device_name = payload->device_name,
                         .remote_avatar_url = payload->avatar_url,
                         .endpoint = EndpointFromRequest(r, payload->port),
                         .cert_fingerprint = caller,
                         .trust_state = std::string(kPendingIn),
                         .direction = "incoming"});
    // The new contact is only pending; this event announces the request, and trust is not granted
    // on this route.
    Emit({.type = "pair_request", .node_id = caller});
    Answer(w, 202, Json{{"accepted", true}});
  });

  router.Post("/v1/pair/accept", [this](http::ResponseWriter& w, http::Request& r) {
    const std::string caller = r.peer_cert_sha256;
    auto payload = ReadPairPayload(r);
    if (!payload || caller.empty() || payload->node_id != caller) return Refuse(w, 400, "连接确认无效");
    const int64_t owner = Owner();
    // With no owner the lookup is skipped and counts as "not found", which leads to the same
    // refusal.
    auto found = owner == 0 ? Result<std::optional<model::Contact>>(std::nullopt) : FindContact(*ctx_.db, owner, caller);
    // An accept is valid only as the answer to a request this desktop sent. A contact in another
    // state, kPendingIn included, is refused.
    if (!found || !*found || (*found)->trust_state != kPendingOut) return Refuse(w, 403, "没有待确认的连接请求");
    model::Contact c = **found;
    // Empty names keep the stored ones, and a missing port keeps the stored endpoint. The avatar
    // address is taken as sent, even when empty.
    if (!payload->display_name.empty()) c.display_name = payload->display_name;
    if (!payload->device_name.empty()) c.device_name = payload->device_name;
    c.remote_avatar_url = payload->avatar_url;
    if (payload->port > 0) c.endpoint = EndpointFromRequest(r, payload->port);
    c.trust_state = std::string(kTrusted);
    c.last_seen_at = Time::Now();
    // The contact was read in an earlier step and may have changed since, so the move names the
    // state it expects to leave. A false result is answered like a contact that was never pending.
    auto moved = MoveTrustState(*ctx_.db, c, kPendingOut,
                                {"display_name", "device_name", "remote_avatar_url", "endpoint", "trust_state", "last_seen_at"});
    if (!moved || !*moved) return Refuse(w, 403, "没有待确认的连接请求");
    Emit({.type = "contacts_changed", .node_id = caller});
    Answer(w, 200, Json{{"success", true}});
  });

  // Every other route serves only a trusted contact of the owner; its handler reads the caller
  // from kPeerHeader, which holds what the certificate says and nothing the caller sent.
  std::function<http::Handler(http::Handler)> guarded = [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string caller = r.peer_cert_sha256;
      if (caller.empty()) return Refuse(w, 401, "客户端证书缺失");
      const int64_t owner = Owner();
      if (owner == 0) return Refuse(w, 401, "本机用户尚未登录");
      auto found = FindContact(*ctx_.db, owner, caller);
      // A failed lookup is refused just like an unknown contact, so a database error does not open
      // the route.
      if (!found || !*found || (*found)->trust_state != kTrusted) return Refuse(w, 403, "设备不在当前局域网内");
      // Set replaces a value the caller may have sent under this name, and must come before next,
      // which reads it.
      r.headers.Set(kPeerHeader, caller);
      next(w, r);
    };
  };
  router.Get("/v1/profile/assets", guarded([this](http::ResponseWriter& w, http::Request& r) {
               ServeProfileAsset(*this, w, r, r.Header(kPeerHeader));
             }));
  RegisterPeerConversationRoutes(router, guarded);
}

// Each handler here must be wrapped in guarded. Without it, kPeerHeader would hold whatever the
// request carried instead of the id from the certificate.
void Manager::RegisterPeerConversationRoutes(http::Router& router,
                                             const std::function<http::Handler(http::Handler)>& guarded) {
  // Turns a member function into a handler bound to this manager, so the routes below can name
  // their methods directly.
  auto bind = [this](void (Manager::*handler)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.Post("/v1/conversations/snapshot", guarded(bind(&Manager::ReceiveConversationSnapshot)));
  router.Post("/v1/events/push", guarded(bind(&Manager::ReceiveEvents)));
  router.Post("/v1/events/sync", guarded(bind(&Manager::ServeEvents)));
  router.Get("/v1/files/{conversation_id}/{message_id}", guarded(bind(&Manager::ServeConversationFile)));
  router.Post("/v1/files/progress", guarded(bind(&Manager::ReceiveFileProgress)));
}

}  // namespace orv::lan
