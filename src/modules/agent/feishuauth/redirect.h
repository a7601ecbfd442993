#pragma once
// The address to which Feishu sends a user back after authorising the agent: the local
// server's plain-HTTP address, set once by the server assembly.
#include <string>
#include <string_view>

namespace orv::feishuauth {

// The OAuth callback path under the local server.
inline constexpr std::string_view kOAuthCallbackPath = "/api/agent/feishu/oauth/callback";

// Sets the local server address: a wildcard or empty host becomes 127.0.0.1, a port of 0 or
// less becomes 8005, and a host with ":" is written in square brackets.
void ConfigureSystemRedirectAddress(std::string_view host, int port);

// The OAuth redirect address: the given base (trimmed, trailing "/" removed), or the local
// server address when that is empty, followed by the callback path.
std::string SystemRedirectURI(std::string_view base = "");

}  // namespace orv::feishuauth
