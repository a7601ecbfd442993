#pragma once
// The platform's own tools for outside agents: one JSON-RPC route of the local server
// (POST "/api/agent/platform-mcp", local mode only) in the shape of an MCP server over HTTP,
// one request per POST. An agent presents its session's bearer token; that session is the tool
// context of every call (its owner's data, its kind, its workspace).
//
// The external-agent runtime hands the endpoint out: Register puts Enabled, EndpointURL and
// EnsureSessionToken into the agent kit's PlatformMCPSlot, where that runtime finds them.
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "common/contract/routes.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::platformmcp {

inline constexpr std::string_view kPath = "/api/agent/platform-mcp";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kTokenHeader = "X-Vantrel-MCP-Token";

// The host as the endpoint address writes it: trimmed; empty and the wildcards ("0.0.0.0",
// "::", "[::]") become 127.0.0.1; an IPv6 literal is put in square brackets.
std::string URLHost(std::string_view host);

// Whether the endpoint is served and where: a service of the module context, set once by
// Register.
class Settings {
 public:
  // Enabled in local mode with a port above 0; the address is "http://<host>:<port>" + kPath.
  void Configure(std::string_view host, int port, bool local);
  bool Enabled() const;
  std::string URL() const;  // "" when disabled

 private:
  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  std::string url_;
};

// What the external-agent runtime asks before it gives an agent the endpoint.
bool Enabled(const ::orv::contract::ModuleContext& ctx);
std::string EndpointURL(const ::orv::contract::ModuleContext& ctx);

// The session's bearer token (64 lower-case hex digits), made on first use and the same ever
// after. It is kept sealed in the session's runtime state under "platform_mcp" ({"enabled",
// "token", "updated_at"}, "updated_at" moved on every call) and found again by its digest; the
// record's runtime_state is replaced by the text written.
Result<std::string> EnsureSessionToken(const ::orv::contract::ModuleContext& ctx, model::Session& session);

// The table of token digests (one per session, gone with its session).
Result<> Migrate(db::Executor& ex);

// Configures the endpoint from the server's host and port and, in local mode, mounts the route
// on the root group. Call before the agent mount.
void Register(::orv::contract::Group root, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::platformmcp
