#include "modules/agent/feishuauth/redirect.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/core/strings.h"

namespace orv::feishuauth {

namespace {

constexpr int kDefaultPort = 8005;

struct RedirectAddress {
  std::shared_mutex mu;
  std::string base = fmt::format("http://127.0.0.1:{}", kDefaultPort);
};

RedirectAddress& Address() {
  static RedirectAddress address;
  return address;
}

}  // namespace

void ConfigureSystemRedirectAddress(std::string_view host, int port) {
  std::string_view h = str::TrimView(host);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") h = "127.0.0.1";
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (port <= 0) port = kDefaultPort;
  std::string base = h.find(':') != std::string_view::npos ? fmt::format("http://[{}]:{}", h, port)
                                                             : fmt::format("http://{}:{}", h, port);
  auto& address = Address();
  std::unique_lock lock(address.mu);
  address.base = std::move(base);
}

std::string SystemRedirectURI(std::string_view base) {
  std::string_view b = str::TrimView(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string out;
  if (b.empty()) {
    auto& address = Address();
    std::shared_lock lock(address.mu);
    out = address.base;
  } else {
    out = std::string(b);
  }
  out.append(kOAuthCallbackPath);
  return out;
}

}  // namespace orv::feishuauth
