#pragma once
// The forward proxy an outbound connection goes through, as the environment names it:
// HTTPS_PROXY for TLS connections, HTTP_PROXY for plain ones (either spelling case), except
// for loopback hosts and the hosts NO_PROXY lists. Only "http://" proxies are spoken to (a
// CONNECT tunnel through them).
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::net {

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic …" from the proxy address's user and password; may be empty
};

// Reads "http://user:password@host:port" or "host:port" (port 8080 when none is given).
Result<Proxy> ParseProxy(std::string_view address);

// Whether a NO_PROXY list (comma separated: "*", host names, ".domain" or "domain" for the
// domain and its subdomains, IP addresses, each with an optional ":port") spares the host.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy for a connection to host:port from the given variables; empty for a direct one.
Result<std::optional<Proxy>> ProxyFor(std::string_view proxy_address, std::string_view no_proxy, std::string_view host,
                                      std::string_view port);
// The same from this process's environment.
Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host, std::string_view port);

// The CONNECT request that opens a tunnel to host:port through the proxy.
std::string ConnectRequest(const Proxy& proxy, std::string_view host, std::string_view port);
// The proxy's answer to it, up to and with its blank line: success for a 2xx status.
Result<> CheckConnectAnswer(std::string_view head);

}  // namespace orv::net
