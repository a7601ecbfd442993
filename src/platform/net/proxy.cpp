#include "platform/net/proxy.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::net {

namespace {

// "host:port", "[v6]:port", "host" or "[v6]" into host and port (empty when none).
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return {s, {}};
    std::string_view port = close + 1 < s.size() && s[close + 1] == ':' ? s.substr(close + 2) : std::string_view();
    return {s.substr(1, close - 1), port};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return {s, {}};  // a bare IPv6 address has several
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

Result<Proxy> ParseProxy(std::string_view address) {
  address = str::TrimView(address);
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
    if (str::ToLower(address.substr(0, scheme)) != "http")
      return Fail(fmt::format("proxy {}: only http:// proxies are supported", address), ErrorCode::kInvalid);
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  Proxy proxy;
  if (auto at = address.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = address.substr(0, at);
    size_t colon = userinfo.find(':');
    std::string user = PercentDecode(userinfo.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : PercentDecode(userinfo.substr(colon + 1));
    proxy.authorization = "Basic " + crypto::Base64Std(user + ":" + password);
    address.remove_prefix(at + 1);
  }
  auto [host, port] = SplitHostPort(address);
  if (host.empty()) return Fail("proxy address without a host", ErrorCode::kInvalid);
  proxy.host = std::string(host);
  proxy.port = port.empty() ? "8080" : std::string(port);
  return proxy;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string h = str::ToLower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string_view item = str::TrimView(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    auto [name, item_port] = SplitHostPort(item);
    if (!item_port.empty() && item_port != port) continue;
    std::string domain = str::ToLower(name);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    if (domain.starts_with('.')) domain.erase(0, 1);
    if (domain.empty()) continue;
    if (h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.'))
      return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(std::string_view proxy_address, std::string_view no_proxy, std::string_view host,
                                      std::string_view port) {
  if (str::TrimView(proxy_address).empty() || IsLoopbackHost(host) || NoProxyMatches(no_proxy, host, port))
    return std::optional<Proxy>();
  auto proxy = ParseProxy(proxy_address);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host, std::string_view port) {
  std::string_view address = tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  return ProxyFor(address, Env("NO_PROXY", "no_proxy"), host, port);
}

std::string ConnectRequest(const Proxy& proxy, std::string_view host, std::string_view port) {
  const std::string authority =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!proxy.authorization.empty()) out += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  return out + "\r\n";
}

Result<> CheckConnectAnswer(std::string_view head) {
  std::string_view status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
    return Fail("proxy: not an HTTP answer to CONNECT", ErrorCode::kIO);
  if (status_line[9] != '2')
    return Fail(fmt::format("proxy: CONNECT answered {}", str::TrimView(status_line.substr(9))), ErrorCode::kIO);
  return Ok();
}

}  // namespace orv::net
