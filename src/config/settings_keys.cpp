/*
 * Sorts the key names of [sys] into those with a closed set of values and the other known ones,
 * and finds the nearest known name for a mistyped key. The settings checks use the kind to choose
 * how a value is tested and the nearest name to word a warning. Names are compared exactly, so
 * callers pass keys already in lower case.
 */
#include "config/settings_keys.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orv::config {

namespace {

// A key listed here stops the start when its value does not fit its kind, or when its line has no
// "=".
constexpr std::pair<std::string_view, ClosedKind> kClosedKeys[] = {
    {"host", ClosedKind::kHost},          {"port", ClosedKind::kPort},
    {"reload", ClosedKind::kSwitch},      {"log_debug", ClosedKind::kSwitch},
    {"lan_mdns", ClosedKind::kSwitch},    {"lan_peer_host", ClosedKind::kHost},
    {"local_agent_warmup", ClosedKind::kSwitch},
    {"access_token_expire_minutes", ClosedKind::kPositive32},
    {"upload_max_file_bytes", ClosedKind::kPositive},
};

// Every other key read from [sys], by the settings record or by a module.
constexpr std::string_view kOpenKeys[] = {
    "name",
    "version",
    "db",
    "secret_key",
    "admin_initial_password",
    "desktop_origin",
    "user_reset_password",
    "upload_max_batch_bytes",
    "remote_platform_url",
    "skill_market_base_url",
    "max_json_body_bytes",
    "max_connections",
    "keep_alive_seconds",
    "body_timeout_seconds",
    "max_event_streams_per_user",
    "channel_approval_timeout_seconds",
    "acp_turn_idle_seconds",
    "qq_token_base_url",
    "qq_api_base_url",
    "feishu_open_base_url",
    "lark_open_base_url",
    "feishu_accounts_base_url",
    "lark_accounts_base_url",
    "lan_max_file_bytes",
    "voice_service_url",
    "voice_envelope_passphrase",
    "office_program",
    "office_convert_timeout_seconds",
    "office_export_timeout_seconds",
    "wecom_bot_ws_url",
    "wecom_office_base_url",
    "weixin_ilink_base_url",
    "weixin_cdn_base_url",
    "wechat_pay_base_url",
    "ai_gateway_url",
    "quellor_package_version",
};

// Letters to change, add or remove, or neighbours to swap ("lan_mnds"), to turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Turning i letters into an empty text takes i removals; the first row holds the matching
  // additions.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap costs 1 instead of two changes: "prot" reaches "port" through d[1][1] + 1. The
      // bounds on i and j keep the unsigned indexes from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<ClosedKind> ClosedKindOf(std::string_view key) {
  for (const auto& [closed, kind] : kClosedKeys)
    if (closed == key) return kind;
  return std::nullopt;
}

bool IsKnownSysKey(std::string_view key) {
  return ClosedKindOf(key) || std::find(std::begin(kOpenKeys), std::end(kOpenKeys), key) != std::end(kOpenKeys);
}

// Empty when no known name is near enough; otherwise a view of a table literal, valid after key is
// gone.
std::string_view LikelyMeant(std::string_view key) {
  std::string_view best;
  // A short key is one letter from many others.
  size_t best_distance = key.size() < 6 ? 2 : 3;
  auto consider = [&](std::string_view known) {
    const size_t d = EditDistance(key, known);
    // Strictly less: short keys allow distance 1, longer ones 2, and the earlier table entry wins
    // a tie.
    if (d < best_distance) best = known, best_distance = d;
  };
  for (const auto& [closed, kind] : kClosedKeys) consider(closed);
  for (std::string_view open : kOpenKeys) consider(open);
  return best;
}

}  // namespace orv::config
