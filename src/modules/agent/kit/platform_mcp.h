#pragma once
// The platform's own MCP endpoint as the external agents see it: whether it is on, its address
// and the bearer token of a session. The module that serves the endpoint installs it; until
// then it answers "not enabled" and agents get no entry for it.
#include <functional>
#include <mutex>
#include <string>

#include "modules/agent/model/session.h"
#include "platform/core/result.h"

namespace orv::agent::kit {

struct PlatformMCP {
  std::function<bool()> enabled;
  std::function<std::string()> endpoint_url;
  // The session's token (made and stored on first use).
  std::function<Result<std::string>(model::Session& session)> ensure_session_token;
};

// A service of the module context.
class PlatformMCPSlot {
 public:
  void Set(PlatformMCP mcp) {
    std::lock_guard lock(mu_);
    mcp_ = std::move(mcp);
  }
  PlatformMCP Get() const {
    std::lock_guard lock(mu_);
    return mcp_;
  }
  // Installed, and enabled with an address.
  bool Enabled() const {
    PlatformMCP mcp = Get();
    return mcp.enabled && mcp.endpoint_url && mcp.ensure_session_token && mcp.enabled();
  }

 private:
  mutable std::mutex mu_;
  PlatformMCP mcp_;
};

}  // namespace orv::agent::kit
