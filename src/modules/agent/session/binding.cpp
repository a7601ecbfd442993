/*
 * Works out from a session's free-form config which channel chat it answers, and moves a Feishu
 * token cache file from one session to another. ActiveChannelBinding is the base of the first
 * part; SameChannelBinding, Candidates and ChannelBindingInfo build on it. The move runs in order:
 * Prepare reads the files, Apply writes the target, then Commit deletes the source or Rollback
 * restores the target. Without a successful Apply the last two do nothing.
 */
#include "modules/agent/session/binding.h"

#include <array>
#include <initializer_list>

#include "modules/agent/feishuauth/token_cache.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/session/records_config.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

// Keep the size in step with the list: a larger number would leave empty entries, and an empty key
// would then match in IsChannelBindingKey.
constexpr std::array<std::string_view, 12> kBindingKeys = {
    "source",    "channel_id",  "peer_type",         "peer_id", "receive_id", "receive_id_type",
    "sender_id", "sender_name", "conversation_name", "chat_id", "chat_type",  "chat_name"};

// A key counts only when it holds non-blank text; its value is then trimmed.
std::string Configured(const Json& config, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority: {"peer_id": " ", "receive_id": " u1 "} asked for
  // peer_id, then receive_id gives "u1".
  for (auto key : keys) {
    auto v = config.find(std::string(key));
    if (v == config.end() || !v->is_string()) continue;
    std::string text = str::Trim(v->get<std::string>());
    if (!text.empty()) return text;
  }
  return "";
}

// Folds both spellings into "weixin", the only one ChannelPeerID knows; "wechat" passed there
// directly would miss weixin_user_id.
std::string NormalizedPlatform(const Json& config) {
  std::string platform = str::ToLower(Configured(config, {"source"}));
  return platform == "wechat" ? "weixin" : platform;
}

uint64_t ChannelIdOf(const Json& config) {
  double id = NumberValue(config, "channel_id");
  // Checked before the cast, as a negative double can't be converted to unsigned. 7.9 gives 7,
  // while 0.5 and -3 give 0, which means no channel.
  return id >= 1 ? static_cast<uint64_t>(id) : 0;
}

}  // namespace

std::string ChannelPeerID(const Json& config, std::string_view platform) {
  if (platform == "qq") return Configured(config, {"peer_id", "qq_target_id", "receive_id"});
  if (platform == "feishu") return Configured(config, {"receive_id", "peer_id", "chat_id", "feishu_open_id"});
  if (platform == "weixin") return Configured(config, {"peer_id", "weixin_user_id", "receive_id"});
  return Configured(config, {"peer_id", "receive_id"});
}

// All or nothing: if the platform, the channel id or the peer is missing, the result is an empty
// binding, not a partial one.
ChannelBinding ActiveChannelBinding(const Json& config) {
  if (!config.is_object()) return {};
  ChannelBinding b{NormalizedPlatform(config), ChannelIdOf(config), ""};
  if (b.platform.empty() || b.channel_id == 0) return {};
  b.peer_id = ChannelPeerID(config, b.platform);
  if (b.peer_id.empty()) return {};
  return b;
}

std::string ChannelConversationName(const Json& config) {
  return Configured(config, {"conversation_name", "chat_name", "feishu_sender_name", "sender_name"});
}

std::string ChannelConversationType(const Json& config) {
  std::string type = str::ToLower(Configured(config, {"peer_type", "chat_type", "qq_scope"}));
  // Whatever isn't recognised, a missing type included, counts as private. The first key with text
  // decides, so peer_type "user" wins over chat_type "group".
  return type == "group" || type == "group_chat" || type == "chat_id" ? "group" : "private";
}

std::string ChannelPlatformName(std::string_view platform) {
  std::string p = str::ToLower(str::Trim(platform));
  if (p == "qq") return "QQ";
  if (p == "wecom") return "企业微信";
  if (p == "feishu") return "飞书";
  if (p == "wechat" || p == "weixin") return "微信";
  if (p == "dingtalk") return "钉钉";
  // An unknown name comes back as it was passed, neither trimmed nor lowercased.
  return std::string(platform);
}

bool SameChannelBinding(const Json& a, const Json& b) {
  ChannelBinding first = ActiveChannelBinding(a);
  ChannelBinding second = ActiveChannelBinding(b);
  // Two unbound sessions don't count as sharing a binding.
  if (!first.Active() || !second.Active()) return false;
  return first.platform == second.platform && first.channel_id == second.channel_id &&
         ChannelPeerID(a, first.platform) == ChannelPeerID(b, first.platform);
}

bool IsChannelBindingKey(std::string_view key, std::string_view platform) {
  for (auto k : kBindingKeys)
    if (key == k) return true;
  // For "qq" this accepts "qq_scope" but not "qqscope". The length test keeps the index in range,
  // and without the test for an empty platform any key starting with "_" would match.
  return !platform.empty() && key.size() > platform.size() && key.starts_with(platform) && key[platform.size()] == '_';
}

namespace {

// Matching the user as well keeps a config that names another user's channel from finding it. A
// failed query gives the same empty result as no row.
std::optional<model::Channel> FindChannel(db::Executor& ex, uint64_t id, int64_t user_id, const std::string& type) {
  auto c = db::Query(ex, model::ChannelModel())
               .Where("id = ? AND user_id = ? AND channel_type = ?", {db::V(id), db::V(user_id), db::V(type)})
               .Take();
  if (!c || !*c) return std::nullopt;
  return std::move(**c);
}

Json Unbound() {
  Json j = Json::object();
  j["bound"] = false;
  j["has_session_authorization"] = false;
  j["candidates"] = Json::array();
  return j;
}

void PutText(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

Result<Json> Candidates(db::Database& db, const model::Session& s) {
  auto rows = db::Query(db, model::SessionModel())
                  .Where("user_id = ? AND session_id <> ? AND (session_type IS NULL OR session_type = '' OR "
                         "session_type = ?)",
                         {db::V(s.user_id), db::V(s.session_id), db::V("ai")})
                  .Order(std::string(model::kByActivitySQL))
                  .All();
  if (!rows) return Fail(rows.error());
  Json out = Json::array();
  for (const auto& c : *rows) {
    // Bindings live in the JSON config, so they are filtered here and not in SQL. Only the config
    // is tested: a session whose channel row is gone is still skipped.
    if (ActiveChannelBinding(c.Config()).Active()) continue;
    Json j = Json::object();
    j["session_id"] = c.session_id;
    j["name"] = c.name;
    j["runtime"] = c.runtime;
    PutText(j, "role_name", c.role_name);
    PutText(j, "role_avatar_url", c.role_avatar_url);
    j["message_count"] = c.message_count;
    out.push_back(std::move(j));
  }
  return out;
}

std::string AppIdOf(const model::Channel& channel) {
  Json config = json::Parse(channel.config_json).value_or(Json::object());
  return config.is_object() ? str::Trim(json::GetString(config, "app_id")) : std::string();
}

}  // namespace

Result<Json> ChannelBindingInfo(const orv::contract::ModuleContext& ctx, const model::Session& s) {
  const Json config = s.Config();
  ChannelBinding b = ActiveChannelBinding(config);
  if (!b.Active()) return Unbound();
  auto channel = FindChannel(*ctx.db, b.channel_id, s.user_id, b.platform);
  // A config can outlive its channel; such a session is reported as unbound.
  if (!channel) return Unbound();
  Json j = Json::object();
  j["bound"] = true;
  j["platform"] = b.platform;
  PutText(j, "platform_name", ChannelPlatformName(b.platform));
  j["channel_id"] = b.channel_id;
  PutText(j, "channel_name", channel->name);
  PutText(j, "conversation_name", ChannelConversationName(config));
  j["conversation_type"] = ChannelConversationType(config);
  bool authorised = false;
  if (b.platform == "feishu") {
    auto folder = feishuauth::TokenCacheFolder();
    // Tests that the file exists without reading it, so an expired token still counts. If the
    // folder can't be opened, the answer is false.
    authorised = folder && folder->Stat(feishuauth::TokenCacheName(AppIdOf(*channel),
                                                                   feishuauth::SessionTokenCacheKey(s.session_id)));
  }
  j["has_session_authorization"] = authorised;
  auto candidates = Candidates(*ctx.db, s);
  if (!candidates) return Fail(candidates.error());
  j["candidates"] = std::move(*candidates);
  return j;
}

// Changes nothing on disk. An empty optional means there is nothing to move, because the app id is
// blank or the source has no cache file; an error means a file couldn't be read.
Result<std::optional<FeishuAuthorizationMove>> FeishuAuthorizationMove::Prepare(std::string_view app_id,
                                                                                std::string_view source_id,
                                                                                std::string_view target_id) {
  std::string app = str::Trim(app_id);
  if (app.empty()) return std::optional<FeishuAuthorizationMove>();
  FeishuAuthorizationMove move;
  move.source_name_ = feishuauth::TokenCacheName(app, feishuauth::SessionTokenCacheKey(source_id));
  move.target_name_ = feishuauth::TokenCacheName(app, feishuauth::SessionTokenCacheKey(target_id));
  auto folder = feishuauth::TokenCacheFolder();
  if (!folder) return Fail(folder.error());
  auto source = folder->ReadFile(move.source_name_);
  if (!source && source.error().Is(ErrorCode::kNotFound)) return std::optional<FeishuAuthorizationMove>();
  if (!source) return Fail(source.error());
  move.source_bytes_ = std::move(*source);
  if (auto target = folder->Stat(move.target_name_); target) {
    auto backup = folder->ReadFile(move.target_name_);
    if (!backup) return Fail(backup.error());
    move.target_backup_ = std::move(*backup);
    // Keeps the permission bits and drops the file type: 0100600 becomes 0600.
    move.target_mode_ = target->st_mode & 07777;
    move.target_existed_ = true;
  } else if (!target.error().Is(ErrorCode::kNotFound)) {
    // Any other error stops the move, since Rollback couldn't restore a target that wasn't backed
    // up.
    return Fail(target.error());
  }
  return std::optional<FeishuAuthorizationMove>(std::move(move));
}

Result<> FeishuAuthorizationMove::Apply() {
  if (applied_) return {};
  if (source_bytes_.empty()) return Fail("飞书授权缓存为空");
  auto folder = feishuauth::TokenCacheFolder();
  if (!folder) return Fail(folder.error());
  // Writes the bytes Prepare read. The source file stays until Commit, so a failure in between
  // loses no authorization.
  if (auto ok = folder->ReplaceFile(target_name_, source_bytes_, 0600); !ok) return ok;
  applied_ = true;
  return {};
}

void FeishuAuthorizationMove::Rollback() {
  if (!applied_) return;
  applied_ = false;
  auto folder = feishuauth::TokenCacheFolder();
  if (!folder) return;
  // Without an earlier target, undoing means deleting the new file; otherwise its old bytes and
  // mode go back.
  if (!target_existed_) {
    (void)folder->Remove(target_name_);
    return;
  }
  mode_t mode = target_mode_ == 0 ? 0600 : static_cast<mode_t>(target_mode_);
  (void)folder->ReplaceFile(target_name_, target_backup_, mode);
}

void FeishuAuthorizationMove::Commit() {
  if (!applied_) return;
  applied_ = false;
  auto folder = feishuauth::TokenCacheFolder();
  // A folder that can't be opened becomes the same kind of error, so one log line covers both. The
  // move stands even if the old file remains.
  auto removed = folder ? folder->Remove(source_name_) : Result<>(Fail(folder.error()));
  if (!removed) log::Printf("[Feishu] 删除迁移后的旧会话授权缓存失败 {}", removed.error().message);
}

}  // namespace orv::agent::session
