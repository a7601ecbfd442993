/*
 * Turns a configured host and port into a base URL and appends the callback path to it, or to a
 * base the caller gives; the stored base is written under an exclusive lock and read under a
 * shared one.
 */
#include "modules/agent/feishuauth/redirect.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/core/strings.h"

namespace orv::feishuauth {

namespace {

constexpr int kDefaultPort = 8005;

std::string LocalBase(std::string_view host, int port) {
  std::string_view h = str::TrimView(host);
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") h = "127.0.0.1";
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (port <= 0) port = kDefaultPort;
  return h.find(':') != std::string_view::npos ? fmt::format("http://[{}]:{}", h, port)
                                               : fmt::format("http://{}:{}", h, port);
}

}  // namespace

void RedirectAddress::Configure(std::string_view host, int port) {
  // Built before locking, so readers wait only for the move.
  std::string base = LocalBase(host, port);
  std::unique_lock lock(mu_);
  base_ = std::move(base);
}

std::string RedirectAddress::URI(std::string_view base) const {
  std::string_view b = str::TrimView(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string out;
  if (b.empty()) {
    std::shared_lock lock(mu_);
    out = base_.empty() ? LocalBase("", kDefaultPort) : base_;
  } else {
    out = std::string(b);
  }
  out.append(kOAuthCallbackPath);
  return out;
}

}  // namespace orv::feishuauth
