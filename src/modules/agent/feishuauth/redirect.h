#pragma once
// The address to which Feishu sends a user back after authorising the agent: the local
// server's plain-HTTP address, set by the server assembly. A service of the module context
// (ctx.Service<RedirectAddress>()).
#include <shared_mutex>
#include <string>
#include <string_view>

namespace orv::feishuauth {

// The OAuth callback path under the local server.
inline constexpr std::string_view kOAuthCallbackPath = "/api/agent/feishu/oauth/callback";

class RedirectAddress {
 public:
  // Sets the local server address: a wildcard or empty host becomes 127.0.0.1, a port of 0 or
  // less becomes 8005, and a host with ":" is written in square brackets.
  void Configure(std::string_view host, int port);

  // The OAuth redirect address: the given base (trimmed, trailing "/" removed), or the local
  // server address when that is empty (http://127.0.0.1:8005 until configured), followed by
  // the callback path.
  std::string URI(std::string_view base = "") const;

 private:
  mutable std::shared_mutex mu_;
  std::string base_;
};

}  // namespace orv::feishuauth
