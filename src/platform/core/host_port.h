#pragma once
// A network address written as "host:port".
#include <string>
#include <string_view>

namespace orv::net {

// "host:port", the host in brackets when it holds a colon (an IPv6 address) and has none yet.
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out = bracket ? "[" + std::string(host) + "]" : std::string(host);
  out += ':';
  out += port;
  return out;
}

}  // namespace orv::net
