// The shared channels: which opened channels a session's agent may reach, where each one
// delivers, the listing, and a send with its record in the target conversation.
#include "modules/agent/channelshare/channelshare.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/identity/user.h"
#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/role.h"
#include "modules/agent/modelsource/modelsource.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::channelshare {

namespace {

using ::orv::contract::ModuleContext;

// Model settings that EnsureTargetSession copies from the channel's config into a new
// conversation. A key the channel lacks is skipped, which leaves room for the defaults applied
// afterwards.
constexpr std::array<std::string_view, 8> kModelKeys = {"model_source",     "model_config_id", "model_name",
                                                        "model_id",         "thinking_enabled", "thinking_effort",
                                                        "thinking_budget_tokens", "reasoning_effort"};

// --- reading values ----------------------------------------------------------------------------

// A value printed and trimmed; absent and null read as "".
std::string Text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() ? "" : str::Trim(json::PlainText(*it));
}

// An integer, a JSON number (fraction dropped) or decimal text; def otherwise.
int64_t Integer(const Json& object, std::string_view key, int64_t def) {
  if (!object.is_object()) return def;
  auto it = object.find(std::string(key));
  if (it == object.end()) return def;
  // Covers unsigned values too, since the JSON library counts them as integers; what reaches the
  // next line is a fraction, so 20.9 becomes 20.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (!it->is_string()) return def;
  const std::string text = str::Trim(it->get<std::string>());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be a number that fits: "12" gives 12, while "12abc", "+5", an empty text
  // and a value beyond 64 bits give def.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : def;
}

// A JSON true counts, and so does the number 1 or one of the listed spellings, because Text prints
// and trims the value first. Other values, such as "yes" or 2, read as false.
bool ReadsTrue(const Json& config, std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  const std::string text = Text(config, key);
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

// The list is built before the loop runs, so each argument is evaluated even when the first one
// wins. Texts made of spaces count as filled; callers that read through Text have them trimmed
// already.
std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return "";
}

// An unknown type comes back as it is, so search fields and error texts still have something to
// show.
std::string TypeLabel(std::string_view type) {
  if (type == "qq") return "QQ";
  if (type == "wecom") return "企业微信";
  if (type == "feishu") return "飞书";
  if (type == "weixin") return "微信";
  return std::string(type);
}

// Serves as the first part of the sort key in AvailableChannels; the username steps in when
// real_name is empty.
std::string DisplayName(const identity::User& u) { return str::Trim(u.real_name.empty() ? u.username : u.real_name); }

// --- channels, their conversations and targets --------------------------------------------------

struct Target {
  // The platform's id of the recipient. It is handed to the sender, forms part of the lock key in
  // EnsureTargetSession and is compared there with RecipientOf.
  std::string id;
  // Passed to the sender as target_type, and stored in a new conversation as "qq_scope" for QQ or
  // "receive_id_type" for Feishu.
  std::string type;
  std::string peer_type;
  // Filled for Weixin; the other platforms leave it empty.
  std::string context_token;
  // While this is false, the reason is the one other field that NotReady has set.
  bool ready = false;
  // Shown by the listing as "unavailable_reason" and returned by Send as its error.
  std::string reason;
};

// One channel that passed the filters of AvailableChannels, with the rows needed to deliver to it
// and to open a conversation for it. The config here is the opened form of channel.config_json, so
// credentials and settings are read from it and not from the raw text.
struct SharedChannel {
  model::Channel channel;
  identity::User owner;
  model::Role role;
  Json config;
  Target target;
};

// Keeps the parsed config beside its session, so callers need not parse it again.
struct Conversation {
  model::Session session;
  Json config;
};

// QQ needs an explicit "c2c" scope, while for WeCom and Feishu a blank chat type counts as
// private. Group conversations have to be turned away here, or a notice meant for one person could
// land in a group.
bool PrivateChat(std::string_view type, const Json& config) {
  if (type == "qq") return Text(config, "qq_scope") == "c2c";
  if (type == "wecom") {
    const std::string chat = Text(config, "wecom_chat_type");
    return chat.empty() || chat == "single";
  }
  if (type == "feishu") {
    const std::string chat = Text(config, "chat_type");
    return chat.empty() || chat == "p2p";
  }
  return true;
}

// The channel's private conversation that was active last.
std::optional<Conversation> LatestDirectSession(db::Executor& ex, const model::Channel& channel) {
  // Source and channel id live inside the config JSON, so SQL narrows by owner and role only and
  // the loop tests the rest. The order clause decides which match comes first, and the first match
  // wins.
  auto sessions = db::Query(ex, model::SessionModel())
                      .Where("user_id = ? AND role_id = ?", {db::V(channel.user_id), db::V(channel.role_id)})
                      .Order(std::string(model::kByActivitySQL))
                      .All();
  // A failed query gives the same answer as having no private conversation.
  if (!sessions) return std::nullopt;
  for (auto& s : *sessions) {
    Json config = s.Config();
    // Integer accepts both forms of the id, so a session storing 12 and one storing "12" both
    // match channel 12.
    if (Text(config, "source") != channel.channel_type || Integer(config, "channel_id", 0) != channel.id) continue;
    if (!PrivateChat(channel.channel_type, config)) continue;
    return Conversation{std::move(s), std::move(config)};
  }
  return std::nullopt;
}

// The two helpers keep Target consistent: NotReady sets a reason and leaves the id empty, Ready
// sets an id and leaves the reason empty.
Target NotReady(std::string reason) { return {.reason = std::move(reason)}; }
Target Ready(std::string id, std::string type, std::string context_token = "") {
  return {.id = std::move(id), .type = std::move(type), .peer_type = "direct", .context_token = std::move(context_token),
          .ready = true};
}

// Checks the channel's own credentials first, then looks for a recipient, so the reason names the
// first thing the owner has to put right. QQ and WeCom learn the recipient from an earlier private
// chat, Feishu from the configured owner or such a chat, and Weixin from the owner and a stored
// token.
Target ResolveDeliveryTarget(db::Executor& ex, const model::Channel& channel, const Json& config) {
  const std::string& type = channel.channel_type;
  if (type == "qq" || type == "wecom") {
    const bool qq = type == "qq";
    // The conditional binds more loosely than ||, so each branch is a pair of tests: QQ needs both
    // app_id and app_secret, WeCom both bot_id and secret.
    if (qq ? Text(config, "app_id").empty() || Text(config, "app_secret").empty()
           : Text(config, "bot_id").empty() || Text(config, "secret").empty())
      return NotReady(qq ? "QQ 渠道的 App ID 或 App Secret 未配置" : "企业微信渠道的 Bot ID 或 Secret 未配置");
    if (auto direct = LatestDirectSession(ex, channel)) {
      // The platform's own key is preferred, with "peer_id" as the fallback. RecipientOf reads the
      // keys in the same order, which lets EnsureTargetSession recognise this conversation as the
      // target's.
      const std::string id = FirstNonEmpty(
          {Text(direct->config, qq ? "qq_target_id" : "wecom_chat_id"), Text(direct->config, "peer_id")});
      if (!id.empty()) return Ready(id, qq ? "c2c" : "direct");
    }
    return NotReady(qq ? "目标 QQ 账号需要先与机器人私聊，建立可发送的会话"
                       : "目标企业微信账号需要先与机器人私聊，建立可发送的会话");
  }
  if (type == "feishu") {
    if (Text(config, "app_id").empty() || Text(config, "app_secret").empty())
      return NotReady("飞书渠道的 App ID 或 App Secret 未配置");
    // A configured owner wins over past conversations, so such a channel is ready without a
    // private chat.
    if (const std::string owner = Text(config, "owner_open_id"); !owner.empty()) return Ready(owner, "open_id");
    if (auto direct = LatestDirectSession(ex, channel)) {
      const std::string id = FirstNonEmpty({Text(direct->config, "receive_id"), Text(direct->config, "feishu_open_id")});
      // The id type has to travel with the id it was stored for; "open_id" is used when the
      // conversation names none.
      if (!id.empty()) return Ready(id, FirstNonEmpty({Text(direct->config, "receive_id_type"), "open_id"}));
    }
    return NotReady("飞书渠道缺少通知接收人；扫码创建的渠道可直接使用，手动配置的渠道需先与机器人私聊一次");
  }
  if (type == "weixin") {
    if (Text(config, "bot_token").empty()) return NotReady("微信渠道尚未完成扫码连接");
    const std::string owner = Text(config, "owner_weixin_user_id");
    if (owner.empty()) return NotReady("微信渠道缺少接收账号，请重新扫码连接");
    auto tokens = config.find("context_tokens");
    // Tokens are keyed by user id, and only the owner's entry is usable here. A token left by
    // somebody else's message does not make the channel ready.
    const std::string token = tokens != config.end() && tokens->is_object() ? Text(*tokens, owner) : "";
    if (token.empty()) return NotReady("目标微信账号需要先向机器人发送一条消息，建立主动消息上下文");
    return Ready(owner, "direct", token);
  }
  // AvailableChannels queries the four types handled above, so another type gets here only if that
  // query is widened without adding a branch.
  return NotReady("当前渠道类型暂不支持跨账户通知");
}

// Collects the channels the session may reach; both List and Send start from it, so they apply the
// same rules. SQL narrows the rows, then the loop checks the opt-in, the owner and the role. A
// channel that fails a check is left out, and only a failed channel query fails the whole call.
Result<std::vector<SharedChannel>> AvailableChannels(const ModuleContext& ctx, const model::Session& session) {
  db::Database& db = *ctx.db;
  // The LIKE test is a cheap first pass: it finds the key's name even where its value is false.
  // ReadsTrue below makes the actual decision.
  auto q = db::Query(db, model::ChannelModel())
               .Where("channel_type IN ('feishu', 'qq', 'weixin', 'wecom') AND is_enabled = 1 AND "
                      "config_json LIKE '%allow_external_ai_messages%'");
  // With the scope switch on, a session sees its own user's channels only; otherwise channels of
  // other owners stay in the result.
  if (UserScoped(ctx)) q.Where("user_id = ?", {db::V(session.user_id)});
  auto rows = q.Order("id ASC").All();
  if (!rows) return Fail(rows.error());
  std::vector<SharedChannel> out;
  for (auto& channel : *rows) {
    const std::string role_id = str::Trim(channel.role_id);
    // Without a role there is no agent whose conversation could take the record.
    if (role_id.empty()) continue;
    auto opened = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel.config_json);
    // A config that cannot be opened becomes an empty object, which fails the opt-in test below,
    // so one broken channel does not end the listing.
    Json config = opened ? std::move(*opened) : Json::object();
    if (!ReadsTrue(config, "allow_external_ai_messages")) continue;
    auto owner = db::Query(db, identity::UserModel()).Where("\"id\" = ?", {db::V(channel.user_id)}).Take();
    // Three cases in order: the query failed, no such user, user not active. Each one skips the
    // channel.
    if (!owner || !*owner || !(*owner)->is_active) continue;
    auto role = db::Query(db, model::RoleModel())
                    .Where("role_id = ? AND is_active = 1", {db::V(channel.role_id)})
                    .Take();
    if (!role || !*role) continue;
    // Resolved while channel and config are still whole, since the next line moves them away.
    // Channels that are not ready are kept, so the listing can say why.
    Target target = ResolveDeliveryTarget(db, channel, config);
    out.push_back({std::move(channel), std::move(**owner), std::move(**role), std::move(config), std::move(target)});
  }
  // Rows arrive in id order and the sort is stable, so channels with equal owner and channel names
  // stay in id order.
  std::stable_sort(out.begin(), out.end(), [](const SharedChannel& a, const SharedChannel& b) {
    return DisplayName(a.owner) + a.channel.name < DisplayName(b.owner) + b.channel.name;
  });
  return out;
}

// --- the listing -----------------------------------------------------------------------------

Result<Json> List(const ModuleContext& ctx, const Json& args, const model::Session& session) {
  // The keyword and the fields are both lowered before comparing, so "ANN" finds "Joanna".
  const std::string keyword = str::ToLower(Text(args, "keyword"));
  // A missing or unreadable limit gives 20; 0 becomes 1 and 200 becomes 50.
  const int64_t limit = std::clamp<int64_t>(Integer(args, "limit", 20), 1, 50);
  auto channels = AvailableChannels(ctx, session);
  if (!channels) return Fail(channels.error());
  Json items = Json::array();
  for (const SharedChannel& c : *channels) {
    // Counts the items already accepted, so channels dropped by the keyword do not use up the
    // limit.
    if (static_cast<int64_t>(items.size()) >= limit) break;
    if (!keyword.empty()) {
      const std::string fields[] = {c.channel.name,  c.channel.channel_type, TypeLabel(c.channel.channel_type),
                                    c.role.name,     c.owner.username,       c.owner.real_name,
                                    c.owner.email,   c.owner.phone};
      // One field containing the keyword is enough. The label is among the fields, so "微信" finds
      // weixin channels and also wecom ones, whose label "企业微信" contains it.
      if (std::none_of(std::begin(fields), std::end(fields),
                       [&](const std::string& f) { return str::ToLower(f).find(keyword) != std::string::npos; }))
        continue;
    }
    items.push_back(json::SortedKeys(Json{{"channel_id", c.channel.id},
                                          {"channel_name", c.channel.name},
                                          {"channel_type", c.channel.channel_type},
                                          {"agent_role_id", c.role.role_id},
                                          {"agent_role_name", c.role.name},
                                          {"account_name", c.owner.username},
                                          {"name", c.owner.real_name},
                                          {"email", c.owner.email},
                                          {"phone", c.owner.phone},
                                          {"send_ready", c.target.ready},
                                          {"unavailable_reason", c.target.ready ? "" : c.target.reason}}));
  }
  // Taken before items is moved into the result; reading the size inside the same expression could
  // see the emptied array.
  const auto count = items.size();
  return json::SortedKeys(Json{{"channels", std::move(items)}, {"count", count}});
}

// --- the target conversation and the record ----------------------------------------------------

std::string RecipientOf(std::string_view type, const Json& config) {
  // Reads back whom a conversation's config addresses. The keys have to stay in step with those
  // EnsureTargetSession writes; otherwise a conversation created there would not be recognised at
  // the next send and another one would be created.
  const std::string peer = Text(config, "peer_id");
  if (type == "qq") return FirstNonEmpty({Text(config, "qq_target_id"), peer});
  if (type == "wecom") return FirstNonEmpty({Text(config, "wecom_chat_id"), peer});
  if (type == "feishu") return FirstNonEmpty({Text(config, "receive_id"), Text(config, "feishu_open_id"), peer});
  if (type == "weixin") return FirstNonEmpty({Text(config, "weixin_user_id"), peer});
  return peer;
}

// Fills in a model only where the config names none by id or name; a "model_source" alone does not
// count as a choice. Without a default provider, or with one that has no models, the config stays
// unchanged.
void ApplyDefaultModelConfig(db::Executor& ex, Json& config) {
  if (Integer(config, "model_config_id", 0) != 0 || !Text(config, "model_name").empty() ||
      !Text(config, "model_id").empty())
    return;
  auto provider = modelsource::DefaultProvider(ex);
  if (!provider) return;
  // Remotely managed providers are recorded by model name, local ones by the id of the model's
  // config row.
  if (modelsource::IsRemoteManaged(*provider)) {
    const std::string model = modelsource::DefaultModel(*provider);
    if (model.empty()) return;
    config["model_source"] = "remote";
    config["model_name"] = model;
    return;
  }
  if (provider->models.empty()) return;
  // The model marked as default is taken, or else the first one; the empty check above makes
  // front() valid.
  auto chosen = std::find_if(provider->models.begin(), provider->models.end(),
                             [](const model::ModelConfig& m) { return m.is_default; });
  config["model_source"] = "local";
  config["model_config_id"] = (chosen != provider->models.end() ? *chosen : provider->models.front()).id;
}

// Returns the conversation in which a delivered message is recorded, creating it if needed. It is
// reused only when the latest private conversation addresses the very recipient the message went
// to; otherwise a new session is inserted for the channel's owner.
Result<model::Session> EnsureTargetSession(const ModuleContext& ctx, const SharedChannel& c) {
  db::Database& db = *ctx.db;
  // The lock covers the lookup and the insert, up to the return. Without it two sends to the same
  // target could both find nothing and each create a session. The newline keeps keys apart:
  // channel 1 with target "23" and channel 12 with target "3" would otherwise share "123".
  auto hold = ctx.Service<Scope>().target_locks.Lock(std::to_string(c.channel.id) + "\n" + c.target.id);
  if (auto direct = LatestDirectSession(db, c.channel);
      direct && RecipientOf(c.channel.channel_type, direct->config) == c.target.id)
    return std::move(direct->session);

  const std::string& type = c.channel.channel_type;
  const Target& t = c.target;
  // "source" and "channel_id" are what LatestDirectSession matches on, so they have to be present
  // for this session to be found again.
  Json config = {{"source", type},
                 {"channel_id", c.channel.id},
                 {"peer_type", t.peer_type},
                 {"peer_id", t.id},
                 {"receive_id", t.id},
                 {"sender_id", t.id},
                 {"sender_name", FirstNonEmpty({c.owner.real_name, c.owner.username, "渠道用户"})},
                 {"permission_mode", "bypassPermissions"}};
  // Each branch adds the keys that PrivateChat and RecipientOf read for its type, so the new
  // session counts as a private chat with this recipient.
  if (type == "wecom") {
    config["wecom_chat_id"] = t.id;
    config["wecom_user_id"] = t.id;
    config["wecom_chat_type"] = "single";
  } else if (type == "feishu") {
    config["feishu_open_id"] = t.id;
    config["receive_id_type"] = t.type;
    config["chat_type"] = "p2p";
  } else if (type == "weixin") {
    config["weixin_user_id"] = t.id;
    config["weixin_context_token"] = t.context_token;
  } else if (type == "qq") {
    // The type is "c2c" here, the one scope PrivateChat accepts for QQ.
    config["qq_scope"] = t.type;
    config["qq_target_id"] = t.id;
  }
  // The channel's own model settings go in first, because ApplyDefaultModelConfig leaves a config
  // alone once it names a model.
  for (std::string_view key : kModelKeys)
    if (auto it = c.config.find(std::string(key)); it != c.config.end()) config[std::string(key)] = *it;
  ApplyDefaultModelConfig(db, config);
  modelsource::ApplyThinkingDefaults(db, config);

  model::Session s;
  s.session_id = crypto::RandomUUID();
  // The conversation belongs to the channel's owner, who may be another user than the one whose
  // session sends.
  s.user_id = c.channel.user_id;
  s.session_type = "ai";
  s.max_turns = model::kDefaultMaxTurns;
  // A role without a runtime gets "zede", the same fallback a chat turn uses.
  s.runtime = c.role.runtime.empty() ? "zede" : c.role.runtime;
  s.name = c.channel.name;
  s.system_prompt = c.role.prompt;
  s.config_json = json::Dump(json::SortedKeys(config));
  s.runtime_state = "{}";
  s.role_id = c.role.role_id;
  s.role_name = c.role.name;
  s.role_avatar_url = c.role.avatar_url;
  s.role_color = c.role.color;
  s.last_activity = Time::Now();
  if (auto inserted = model::InsertSession(db, s); !inserted) return Fail(inserted.error());
  return s;
}

// Stores the sent text in the target conversation as a completed "user" message and returns its
// id. It writes rows and starts no run, so the target's agent does not answer it.
Result<std::string> RecordTargetMessage(db::Database& db, const model::Session& target, const identity::User& sender,
                                        const model::Session& calling, const std::string& role_name,
                                        const std::string& text, const std::string& channel_type) {
  // Goes in as a block of its own ahead of the text, so the record tells which user, session and
  // role sent it. LastTextBlock and similar readers that look for "text" blocks pass over it.
  const Json meta = {{"type", "sender_meta"},
                     {"name", FirstNonEmpty({sender.real_name, sender.username})},
                     {"user_id", sender.id},
                     {"username", sender.username},
                     {"real_name", sender.real_name},
                     {"email", sender.email},
                     {"phone", sender.phone},
                     {"source", "shared_channel"},
                     {"source_channel_type", channel_type},
                     {"source_session_id", calling.session_id},
                     {"source_role_id", calling.role_id},
                     {"source_role_name", role_name}};
  model::Message m;
  m.message_id = crypto::RandomUUID();
  m.session_id = target.session_id;
  m.role = "user";
  m.status = "completed";
  m.content_json = json::Dump(Json::array({json::SortedKeys(meta), json::SortedKeys(Json{{"type", "text"}, {"text", text}})}));
  // The message and the session's counter change in one transaction, so that the count matches the
  // stored rows.
  auto done = db.Transaction([&](db::Tx& tx) -> Result<> {
    if (auto inserted = db::Insert(tx, model::MessageModel(), m); !inserted) return inserted;
    const std::string now = Time::Now().DBText();
    // The increment happens in SQL and not from target.message_count, which may be stale by now;
    // two sends at once would otherwise both write the same number.
    auto updated = tx.Exec(
        "UPDATE agent_sessions SET message_count = message_count + 1, last_activity = ?, updated_at = ? WHERE id = ?",
        {db::V(now), db::V(now), db::V(target.id)});
    if (!updated) return Fail(updated.error());
    // The update above is plain SQL, so the changed session row is announced here by table and id.
    tx.NotifyCommitted({model::SessionModel().Table(), db::Op::Update, {target.id}});
    return Ok();
  });
  if (!done) return Fail(done.error());
  return m.message_id;
}

// --- the send --------------------------------------------------------------------------------

std::string BaseName(std::string_view path) {
  // Both separators count: "out/a.png" and "out\a.png" give "a.png", and a path without either is
  // returned whole.
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Checks the arguments, finds the channel, delivers, and then records. Delivery comes before the
// record, so a failed delivery leaves nothing in the target conversation.
Result<Json> Send(const ModuleContext& ctx, const ContextPtr& run, const Json& args, const model::Session& session) {
  const int64_t channel_id = Integer(args, "channel_id", 0);
  // Integer gives 0 for a missing or unreadable id as well, so those cases end here too.
  if (channel_id == 0) return Fail("请选择有效的通知渠道");
  // A missing type means "text", and case is ignored: "IMAGE" works like "image".
  const std::string kind = str::ToLower(FirstNonEmpty({Text(args, "message_type"), "text"}));
  const std::string message = Text(args, "message");
  const std::string path = Text(args, "path");
  // Media need a path and may go without a message; text needs a message and ignores the path.
  if (kind == "image" || kind == "file") {
    if (path.empty()) return Fail("发送图片或文件时必须提供 path");
  } else if (kind == "text") {
    if (message.empty()) return Fail("发送内容不能为空");
  } else {
    return Fail("不支持的 message_type: " + kind);
  }

  auto channels = AvailableChannels(ctx, session);
  if (!channels) return Fail(channels.error());
  // Searching the list of AvailableChannels applies its scope and opt-in rules to the given id, so
  // knowing a channel's number is not enough to reach it. The listing's limit plays no part here.
  auto found = std::find_if(channels->begin(), channels->end(),
                            [&](const SharedChannel& c) { return c.channel.id == channel_id; });
  if (found == channels->end())
    return Fail(UserScoped(ctx) ? "目标渠道不存在、不可用或不属于当前登录用户"
                                : "目标渠道不存在、不可用或未授权接收跨账户通知");
  const SharedChannel& c = *found;
  // The reason is already written for the user, so it is returned as the error unchanged.
  if (!c.target.ready) return Fail(c.target.reason);
  // Looks up the user of the calling session, not the channel's owner. It runs before delivery, so
  // a missing account stops the send while nothing has gone out.
  auto sender = db::Query(*ctx.db, identity::UserModel()).Where("\"id\" = ?", {db::V(session.user_id)}).Take();
  if (!sender) return Fail(sender.error());
  if (!*sender) return Fail("当前发送账户不存在");

  const std::string role_name = FirstNonEmpty({session.role_name, "AI 助手"});
  const std::string signature =
      "发送者｜" + FirstNonEmpty({(*sender)->real_name, (*sender)->username, "用户"}) + " · " + role_name;
  const std::string label = TypeLabel(c.channel.channel_type);
  std::string recorded;
  Result<Json> delivered = Json();
  if (kind == "text") {
    // The signed text is both sent and recorded, so the conversation shows what the recipient got.
    recorded = AppendSenderSignature(message, signature);
    delivered = channeloutbound::SendText(ctx, run,
                                          {.channel = c.channel,
                                           .target_id = c.target.id,
                                           .target_type = c.target.type,
                                           .context_token = c.target.context_token,
                                           .content = recorded});
  } else {
    const std::string media_label = kind == "image" ? "图片" : "文件";
    const std::string base = BaseName(path);
    // For an image "out/a.png" without a message the caption is "图片｜a.png" and the record "[图片]
    // a.png"; with the message "hi" the caption is "hi" and the record has "hi" on a second line.
    // Both then get the signature.
    const std::string caption = message.empty() ? media_label + "｜" + base : message;
    recorded = AppendSenderSignature("[" + media_label + "] " + base + (message.empty() ? "" : "\n" + message),
                                     signature);
    // The calling session goes along because the path is resolved in its workspace. SendMedia
    // refuses a channel of another user, so files and images reach the sender's own channels only,
    // even where text may go to other people's.
    delivered = channeloutbound::SendMedia(ctx, run,
                                           {.session = session,
                                            .channel = c.channel,
                                            .target_id = c.target.id,
                                            .target_type = c.target.type,
                                            .context_token = c.target.context_token,
                                            .path = path,
                                            .kind = kind,
                                            .caption = AppendSenderSignature(caption, signature)});
  }
  // Ends the call before a conversation is looked up or created.
  if (!delivered) return Fail(Wrap("发送到目标" + label + "失败", delivered.error()));

  // The message is out from here on. The errors below say so, because a caller that simply tried
  // again would deliver it twice.
  auto target = EnsureTargetSession(ctx, c);
  if (!target) return Fail(Wrap("渠道消息已发送，但创建目标 AI 会话失败", target.error()));
  auto message_id = RecordTargetMessage(*ctx.db, *target, **sender, session, role_name, recorded,
                                        Text(target->Config(), "source"));
  if (!message_id) return Fail(Wrap("渠道消息已发送，但写入目标 AI 会话失败", message_id.error()));
  // "delivery_result" passes on the sender's answer, while "target_session_id" and "message_id"
  // point to the record.
  return json::SortedKeys(Json{{"success", true},
                               {"channel_id", c.channel.id},
                               {"channel_name", c.channel.name},
                               {"channel_type", c.channel.channel_type},
                               {"message_type", kind},
                               {"delivery_result", *delivered},
                               {"target_account", c.owner.username},
                               {"target_name", c.owner.real_name},
                               {"target_session_id", target->session_id},
                               {"message_id", *message_id},
                               {"target_ai_triggered", false}});
}

Json Property(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

}  // namespace

// Has to run before Register, whose tool descriptions are fixed when they are added. Channel
// lookups read the switch on each call and so follow a later change, but the descriptions would
// not.
void Configure(const ModuleContext& ctx, bool user_scoped) { ctx.Service<Scope>().user_scoped = user_scoped; }
bool UserScoped(const ModuleContext& ctx) { return ctx.Service<Scope>().user_scoped.load(); }

// Trims both parts and puts a blank line between them: "hi" and "Ann" give "hi\n\nAnn". With one
// part blank the other stands alone, without stray line breaks.
std::string AppendSenderSignature(std::string_view body, std::string_view signature) {
  const std::string b = str::Trim(body), s = str::Trim(signature);
  if (b.empty()) return s;
  if (s.empty()) return b;
  return b + "\n\n" + s;
}

// The switch changes only the descriptions; names and parameters are the same in both modes.
std::vector<ToolDefinition> ToolDefinitions(const ModuleContext& ctx) {
  const bool scoped = UserScoped(ctx);
  Json kind = Property("string",
                       "消息类型，默认 text。text 发往飞书时会根据内容自动选择普通文本或 Markdown 卡片；image 和 file "
                       "需要同时传 path。");
  kind["enum"] = Json::array({"text", "image", "file"});
  // Only "channel_id" is required by the schema. Whether "message" or "path" is needed depends on
  // the message type, which Send checks itself.
  return {
      {.name = "list_shared_channels",
       .description = scoped ? "查询当前登录用户自己在系统中配置的飞书、QQ、微信、企业微信消息渠道。需要向自己的某个渠道发送"
                               "消息时，先用本工具按渠道名称、渠道类型或绑定的 AI 角色名称确认目标。返回渠道类型和当前发送就绪"
                               "状态；不会列出其他账户的渠道。"
                             : "查询系统中用户主动开放的飞书、QQ、微信、企业微信消息渠道。用户要求联系、通知或向某个渠道发送"
                               "消息时，先用本工具按姓名、账号、邮箱、手机号或渠道名称确认目标。返回渠道类型和当前发送就绪状态。",
       .properties = {{"keyword", Property("string", "可选，按姓名、账号、邮箱、手机号、渠道名称、渠道类型或绑定的 AI "
                                                     "角色名称筛选。")},
                      {"limit", Property("integer", "返回数量，默认 20，最大 50。")}}},
      {.name = "send_shared_channel_message",
       .description =
           scoped ? "向当前登录用户自己在系统中配置的飞书、QQ、微信或企业微信渠道发送文本、图片或文件，同时写入该渠道绑定 "
                    "AI 的会话，但不会触发目标 AI 回复。text 发往飞书时会自动渲染：普通内容发送为文本消息，包含标题、列表、"
                    "代码块、链接等明显 Markdown 结构时自动发送为飞书 Markdown 卡片；发往 QQ、微信或企业微信时按普通文本发送。"
                    "仅在用户明确要求发送消息时调用；目标不明确时先调用 list_shared_channels，并选择 send_ready=true 的渠道。"
                    "不会访问其他账户的渠道。"
                  : "向系统配置的飞书、QQ、微信或企业微信渠道发送文本、图片或文件，同时把发送记录写入该渠道绑定 AI 的会话，"
                    "但不会触发目标 AI 回复。text 发往飞书时会自动渲染：普通内容发送为文本消息，包含标题、列表、代码块、链接"
                    "等明显 Markdown 结构时自动发送为飞书 Markdown 卡片；发往 QQ、微信或企业微信时按普通文本发送。仅在用户"
                    "明确要求发送、联系或通知时调用；目标不明确时先调用 list_shared_channels，并选择 send_ready=true 的渠道。",
       .properties = {{"channel_id", Property("integer", "list_shared_channels 返回的渠道 ID。")},
                      {"message_type", kind},
                      {"message", Property("string", "文本正文；发送图片或文件时可作为附加说明。飞书文本允许使用 "
                                                     "Markdown，系统会自动判断渲染方式。")},
                      {"path", Property("string", "发送图片或文件时使用。当前会话工作区相对路径，或当前会话已授权目录中"
                                                  "的绝对路径。")}},
       .required = {"channel_id"}},
  };
}

// Runs a tool by name and returns its answer as JSON text. Each older weixin name leads to the
// same code as its current one, so both spellings behave alike.
Result<std::string> ToolCall(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                             const Json& arguments, const model::Session& session) {
  // Arguments that are no object count as empty: the listing then uses its defaults, and a send
  // fails for want of a channel id.
  const Json args = arguments.is_object() ? arguments : Json::object();
  Result<Json> result = Json();
  if (name == "list_shared_channels" || name == "list_shared_weixin_channels") result = List(ctx, args, session);
  else if (name == "send_shared_channel_message" || name == "send_shared_weixin_message")
    result = Send(ctx, run, args, session);
  else return Fail("未知的跨账户渠道工具: " + name);
  if (!result) return Fail(result.error());
  return json::Dump(*result);
}

// The tools keep a reference to ctx, so the context has to outlive the registry's use of them.
void Register(const ModuleContext& ctx) {
  auto& registry = ctx.Service<kit::ToolRegistry>();
  // With offered false the definition carries a predicate that answers false for each session,
  // while its execute function works as usual. The name is copied into that function because it
  // outlives this call.
  auto tool = [&ctx, &registry](std::string name, std::string description, Json parameters, bool offered) {
    kit::ToolDefinition def{
        .name = name,
        .description = std::move(description),
        .parameters = std::move(parameters),
        .offered = offered ? nullptr : std::function<bool(const model::Session&)>([](const model::Session&) { return false; }),
        .execute = [&ctx, name](const ContextPtr& run, const Json& args, const model::Session& s) {
          // A failure becomes an unsuccessful result with the error's text as content, so the
          // reason reaches whoever reads the tool's answer.
          auto text = ToolCall(ctx, run, name, args, s);
          if (!text) return kit::ToolExecutionResult{.tool_name = name, .success = false, .content = text.error().message};
          return kit::ToolExecutionResult{.tool_name = name, .success = true, .content = *text};
        }};
    // A tool that cannot be added is logged and the loop goes on with the others.
    if (auto added = registry.Add(std::move(def)); !added) log::Printf("[ChannelShare] {}", added.error().message);
  };
  // The descriptions follow the switch as it is when the tools are added (after Configure).
  for (const auto& def : ToolDefinitions(ctx)) {
    const Json parameters = kit::ObjectParameters(def.properties, def.required);
    tool(def.name, def.description, parameters, true);
    // Anything but the listing is paired with the older send name, so a third definition would
    // need a case of its own here.
    const std::string older = def.name == "list_shared_channels" ? "list_shared_weixin_channels" : "send_shared_weixin_message";
    tool(older, def.description, parameters, false);
  }
}

}  // namespace orv::agent::channelshare
