/*
 * Decides from text alone whether an address, host or URL points at this machine; no name is
 * looked up. IsSecureOrLoopbackURL cuts a URL down to its authority, IsLoopbackHost takes off the
 * port, and IsLoopbackAddress parses what remains as a numeric IP address.
 */
#include "platform/core/loopback.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "platform/core/strings.h"

namespace orv {

bool IsLoopbackAddress(std::string_view address) {
  std::string host(str::TrimView(address));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLoopbackAddress(host)) return true;  // an address without a port, "::1" included
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    // For "[::1]:443" the rest is ":443" and "[::1]" is checked. Anything but a port after the
    // bracket, as in "[::1]x", is refused.
    return (after.empty() || after.starts_with(':')) && IsLoopbackAddress(host.substr(0, close + 1));
  }
  // A single colon parts a name or IPv4 address from its port.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon)
    host = host.substr(0, colon);
  // "localhost:80" arrives here as "localhost". "127.0.0.1.example.com" fails because inet_pton
  // accepts only a complete address.
  return str::EqualFold(host, "localhost") || IsLoopbackAddress(host);
}

namespace {

// The scheme's text followed by "://", in any letter case; the rest of the address after it.
std::optional<std::string_view> AfterScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3 || !str::EqualFold(url.substr(0, scheme.size()), scheme) ||
      url.substr(scheme.size(), 3) != "://")
    return std::nullopt;
  return url.substr(scheme.size() + 3);
}

std::string_view Authority(std::string_view rest) {
  // The path is cut off before '@' is looked for, or an '@' in the path would pass for the end of
  // a user part: "example.com/@localhost" must give "example.com".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace

bool IsSecureOrLoopbackURL(std::string_view url, std::string_view secure_scheme, std::string_view plain_scheme) {
  url = str::TrimView(url);
  if (auto rest = AfterScheme(url, secure_scheme)) return !Authority(*rest).empty();
  if (auto rest = AfterScheme(url, plain_scheme)) {
    const std::string_view authority = Authority(*rest);
    return !authority.empty() && IsLoopbackHost(authority);
  }
  return false;
}

}  // namespace orv
