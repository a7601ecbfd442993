/*
 * Turns loosely typed members of a session body into values that the create and update operations
 * can store. A member that is absent or of the wrong type reads as not given instead of failing
 * the request, so the caller picks the fallback. The configuration object passes through a key
 * filter, which keeps a client from changing links and bindings by sending them as settings.
 */
#include "modules/agent/session/records_body.h"

#include <array>
#include <cmath>

#include "modules/agent/model/session.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/json/set_members.h"

namespace orv::agent::session {

std::optional<std::string> BodyText(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> ClientMaxTurns(const Json& body) {
  auto it = body.find("max_turns");
  if (it == body.end() || !it->is_number()) return std::nullopt;
  const double v = std::trunc(it->get<double>());
  // 2.9 was cut to 2, but 0.5 was cut to 0 and takes the default, as does a value above 9.0e18,
  // which could exceed int64_t in the cast below.
  if (!(v >= 1) || v > 9.0e18) return model::kDefaultMaxTurns;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(v);
}

bool IsSystemOnlyConfigKey(std::string_view key) {
  // The members change only through the members route, which checks each role.
  static constexpr std::array<std::string_view, 8> kLinks = {
      "parent_group_session_id", "flow_role_id",       "group_role_id", "flow_sessions",
      "group_flow_states",       "group_read_cursors", "acp_binding",   "group_participants"};
  // The IM channel binding: the twelve shared keys and the platform-prefixed ones.
  static constexpr std::array<std::string_view, 12> kBinding = {
      "source",  "channel_id", "peer_type", "peer_id",           "receive_id", "receive_id_type",
      "sender_id", "sender_name", "conversation_name", "chat_id", "chat_type",  "chat_name"};
  static constexpr std::array<std::string_view, 7> kPrefixes = {"lan_",    "feishu_", "qq_",      "wecom_",
                                                                "weixin_", "wechat_", "dingtalk_"};
  for (auto k : kLinks) {
    if (key == k) return true;
  }
  for (auto k : kBinding) {
    if (key == k) return true;
  }
  for (auto p : kPrefixes) {
    if (str::StartsWith(key, p)) return true;
  }
  return false;
}

Json TakeClientConfig(Json& body) {
  Json config = Json::object();
  auto given = body.find("config");
  if (given == body.end() || !given->is_object()) return config;
  // The key itself stays in the body, so the body's member count is unchanged for a later size
  // check.
  json::SetMembers(config, std::move(*given), [](std::string_view key) { return !IsSystemOnlyConfigKey(key); });
  return config;
}

}  // namespace orv::agent::session
