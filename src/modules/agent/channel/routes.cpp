// The channel routes under /api/agent. Every route that names a channel acts on the caller's
// own channels only; another user's channel answers like a missing one.
#include <charconv>
#include <memory>
#include <set>

#include "common/auth/auth.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channel/allowed_senders.h"
#include "modules/agent/channel/answers.h"
#include "modules/agent/channel/channel.h"
#include "modules/agent/channel/feishu_install.h"
#include "modules/agent/channel/lifecycle.h"
#include "modules/agent/channel/module_state.h"
#include "modules/agent/channel/values.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/role/role.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::channel {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;
using model::Channel;

// Three outcomes must stay apart: a failed lookup is an error, an empty optional means no role or
// one this user may not use, and a value is a usable role. An empty id is settled without touching
// the database.
Result<std::optional<model::Role>> UsableRole(const Module& m, int64_t user_id, std::string_view role_id) {
  if (role_id.empty()) return std::optional<model::Role>{};
  return role::FindUsableRole(m.DB(), user_id, role_id);
}

// An empty role_id passes, so a channel can be stored without a role; Orchestrator::PrepareSession
// refuses messages for such a channel until it has one.
Result<> ValidateRole(const Module& m, int64_t user_id, std::string_view role_id) {
  if (role_id.empty()) return Ok();
  auto role = UsableRole(m, user_id, role_id);
  if (!role) return Fail(role.error());
  // The lookup itself worked but found nothing for this user, so the answer is a 404 and not the
  // database error passed on above.
  if (!*role) return Fail(response::NotFound("关联的角色不存在"));
  return Ok();
}

// Builds the answer that List, Create and Update share. It needs the record with its stored
// config_json and looks the role up again on every call, so the answer follows the role's present
// state, not the state when the channel was saved.
Result<Json> ChannelResponse(const Module& m, const Channel& c) {
  ChannelAnswer a;
  a.id = c.id;
  a.name = c.name;
  a.channel_type = c.channel_type;
  // The config leaves the server only in masked form. UpdatedConfig relies on this: a client may
  // send the masked values back, and they are matched to the stored credentials there.
  a.config = model::MaskedChannelConfig(record::JsonTextObject(c.config_json));
  if (!str::TrimView(c.description).empty()) a.description = c.description;
  a.is_enabled = c.is_enabled;
  // The role is checked against the channel's owner. A stored id that is blank or no longer usable
  // leaves both role fields unset in the answer, while the row keeps its role_id.
  auto role = UsableRole(m, c.user_id, str::TrimView(c.role_id));
  if (!role) return Fail(role.error());
  if (*role) {
    a.role_id = c.role_id;
    a.role_name = (*role)->name;
  }
  // Find is used here instead of AdapterOf so that a channel whose type has no adapter can still
  // be listed; ws_connected then keeps its default.
  if (const Adapter* adapter = m.registry->Find(c.channel_type)) a.ws_connected = adapter->ConnectionStatus(Context::Background(), c);
  a.created_at = c.created_at;
  a.updated_at = c.updated_at;
  return record::ToJson(a);
}

namespace {

constexpr std::string_view kNotFound = "渠道不存在";
constexpr std::string_view kUnsupportedType = "不支持的渠道类型";
// The API document's words for ValidateRole's refusal.
constexpr const char* kNoSuchRole = "The role named (role_id) does not exist or is not the caller's to use";

using ModulePtr = std::shared_ptr<Module>;

// A body that is no JSON object reads as an empty one.
Json BodyMap(const http::Request& r) { return record::JsonTextObject(r.body); }

// Tells a key that is given from one that is absent, whatever its value: {"description": null}
// counts as given, and StringValue then reads it as "", which clears the description on update.
bool Has(const Json& body, std::string_view key) { return body.contains(std::string(key)); }

// On success the pointer is never null. It is borrowed from the module's registry, so callers must
// not delete it or keep it beyond the module.
Result<const Adapter*> AdapterOf(const Module& m, std::string_view type) {
  const Adapter* adapter = m.registry->Find(type);
  if (!adapter) return Fail(response::BadRequest(std::string(kUnsupportedType)));
  return adapter;
}

// The caller's channel of the path's id: 404 for an id that is not a positive whole number, a
// missing channel and another user's alike.
Result<Channel> OwnedChannel(const Module& m, int64_t user_id, const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  // from_chars stops at the first character it can't use, so the end check is what refuses "12abc"
  // (it would read as 12). A number too large for int64_t sets ec, and "-3" parses but fails the
  // id <= 0 test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    return Fail(response::NotFound(std::string(kNotFound)));
  }
  // The owner is part of the query, so another user's row is never loaded and falls into the same
  // 404 as a missing one.
  auto row = db::Query(m.DB(), model::ChannelModel())
                 .Where("\"id\" = ? AND \"user_id\" = ?", {db::V(id), db::V(user_id)})
                 .Take();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(response::NotFound(std::string(kNotFound)));
  // The first star opens the Result and the second the optional; both were checked above, and the
  // row is moved out instead of copied.
  return std::move(**row);
}

Result<Json> List(const Module& m, const User& user) {
  auto rows = db::Query(m.DB(), model::ChannelModel())
                  .Where("\"user_id\" = ?", {db::V(user.id)})
                  .Order("\"id\" desc")
                  .All();
  if (!rows) return Fail(rows.error());
  Json list = Json::array();
  for (const auto& c : *rows) {
    auto one = ChannelResponse(m, c);
    // One channel whose role lookup fails makes the whole list fail; no partial list is returned.
    if (!one) return Fail(one.error());
    list.push_back(std::move(*one));
  }
  return list;
}

// A config as the body gives it: an object, else empty. An allowed-sender list in it must keep
// the list's rules.
Result<Json> BodyConfig(const Json& body) {
  // A "config" that is missing, null or a text such as "x" becomes {}, so the adapter's
  // ValidateConfig decides whether an empty config will do.
  auto it = body.find("config");
  Json config = (it != body.end() && it->is_object()) ? *it : Json::object();
  // The list is replaced in place by its normal form, so what gets validated and stored is the
  // normalised list, not the one the client typed.
  if (auto ids = config.find(std::string(kAllowedSenderKey)); ids != config.end()) {
    auto normal = NormalAllowedSenders(*ids);
    if (!normal) return Fail(normal.error());
    *ids = *normal;
  }
  return config;
}

// Every check runs before the insert, so a refused body leaves no row. The checks' order also
// decides which error a body with several mistakes gets: type, config, role, then name.
Result<Json> Create(const Module& m, const http::Request& r, const User& user) {
  Json body = BodyMap(r);
  auto adapter = AdapterOf(m, StringValue(body, "channel_type"));
  if (!adapter) return Fail(adapter.error());
  auto config = BodyConfig(body);
  if (!config) return Fail(config.error());
  // Validation has to see the plain config, and it must come before sealing, which moves the
  // config away.
  if (auto valid = (*adapter)->ValidateConfig(*config); !valid) return Fail(valid.error());
  const std::string role_id = StringValue(body, "role_id");
  if (auto ok = ValidateRole(m, user.id, role_id); !ok) return Fail(ok.error());
  Channel c;
  c.name = StringValue(body, "name");
  if (c.name.empty()) return Fail(response::BadRequest("请填写渠道名称"));
  auto sealed = model::SealedChannelConfigText(m.Keys(), std::move(*config));
  if (!sealed) return Fail(sealed.error());
  c.user_id = user.id;
  // The type is taken from the adapter that was found, not from the body's text.
  c.channel_type = (*adapter)->Type();
  c.config_json = std::move(*sealed);
  c.description = StringValue(body, "description");
  c.role_id = role_id;
  // A new channel starts enabled, but nothing here connects it; that takes the connect or activate
  // route.
  c.is_enabled = true;
  if (auto inserted = db::Insert(m.DB(), model::ChannelModel(), c); !inserted) return Fail(inserted.error());
  return ChannelResponse(m, c);
}

// The config an update stores: the stored one, or the body's whole, in which a masked
// credential keeps its stored value and a missing allowed-sender list keeps the stored list.
Result<Json> UpdatedConfig(const Module& m, const Channel& c, const Json& body) {
  // The stored config is opened first in every case: without a "config" in the body it is the
  // result, and otherwise it supplies what the body masks or leaves out.
  auto stored = model::OpenChannelConfig(m.Keys(), c.config_json);
  if (!stored) return Fail(stored.error());
  if (!Has(body, "config")) return stored;
  auto config = BodyConfig(body);
  if (!config) return Fail(config.error());
  model::KeepMaskedChannelCredentials(*config, *stored);
  const std::string key(kAllowedSenderKey);
  // Only a missing key brings the stored list back. A list that the body does carry, once
  // BodyConfig has accepted it, replaces the stored one. Without this line, saving a config form
  // that doesn't know the list would drop it.
  if (!config->contains(key) && stored->contains(key)) (*config)[key] = (*stored)[key];
  return config;
}

// Applies an update body to the channel as stored; returns its adapter.
Result<const Adapter*> ChangeChannel(const Module& m, Channel& c, const Json& body, int64_t user_id) {
  // Edits c in memory only. Some fields may already be changed when a later step fails, so the
  // caller must not store c after an error.
  const bool type_given = Has(body, "channel_type");
  const std::string type = type_given ? StringValue(body, "channel_type") : c.channel_type;
  // The adapter is looked up even when the body gives no type, so a channel whose stored type has
  // no adapter refuses any update, a rename included.
  auto adapter = AdapterOf(m, type);
  if (!adapter) return Fail(adapter.error());
  auto config = UpdatedConfig(m, c, body);
  if (!config) return Fail(config.error());
  // Enabling re-checks the stored config; a rename alone does not.
  if (type_given || Has(body, "config") || BoolValue(body, "is_enabled")) {
    if (auto valid = (*adapter)->ValidateConfig(*config); !valid) return Fail(valid.error());
  }
  if (Has(body, "role_id")) {
    // StringValue trims, so a blank role_id becomes "", passes ValidateRole and takes the role off
    // the channel.
    c.role_id = StringValue(body, "role_id");
    if (auto ok = ValidateRole(m, user_id, c.role_id); !ok) return Fail(ok.error());
  }
  if (Has(body, "name")) c.name = StringValue(body, "name");
  if (Has(body, "description")) c.description = StringValue(body, "description");
  if (type_given) c.channel_type = type;
  if (Has(body, "is_enabled")) c.is_enabled = BoolValue(body, "is_enabled");
  // The config was opened by UpdatedConfig, so it has to be sealed again even when the body didn't
  // touch it; otherwise the credentials would be written back in plain form.
  auto sealed = model::SealedChannelConfigText(m.Keys(), std::move(*config));
  if (!sealed) return Fail(sealed.error());
  c.config_json = std::move(*sealed);
  return *adapter;
}

Result<Json> Update(const Module& m, const http::Request& r, const User& user) {
  // This first lookup turns the path's text into a checked id and gives the 404 for a bad one. The
  // change itself works on the record that Modify hands to the closure, not on this copy.
  auto found = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!found) return Fail(found.error());
  Json body = BodyMap(r);
  const Adapter* adapter = nullptr;
  auto c = db::Modify<Channel>(m.DB(), model::ChannelModel(), "\"id\" = ? AND \"user_id\" = ?",
                               {db::V(found->id), db::V(user.id)}, [&](Channel& rec) -> Result<> {
                                 // Returning the error ends the update without storing the
                                 // half-changed record, and the same error comes back through c
                                 // below.
                                 auto changed = ChangeChannel(m, rec, body, user.id);
                                 if (!changed) return Fail(changed.error());
                                 adapter = *changed;
                                 return Ok();
                               });
  // The row can disappear between the first lookup and Modify, for example by a delete in another
  // request; that too answers like a missing channel.
  if (!c && db::IsRowMissing(c.error())) return Fail(response::NotFound(std::string(kNotFound)));
  if (!c) return Fail(c.error());
  // A running connection keeps the config it started with; an update never connects.
  if (!c->is_enabled) (void)adapter->Disconnect(Context::Background(), *c);
  return ChannelResponse(m, *c);
}

Result<Json> Delete(const Module& m, const http::Request& r, const User& user) {
  auto c = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!c) return Fail(c.error());
  // The bot is disconnected while the channel's record is still at hand. A type without an adapter
  // is no obstacle, so such a channel can still be deleted. If the delete then fails, the row
  // stays but its bot has already been told to disconnect.
  if (const Adapter* adapter = m.registry->Find(c->channel_type)) (void)adapter->Disconnect(Context::Background(), *c);
  auto removed = db::DeleteWhere(m.DB(), model::ChannelModel(), "\"id\" = ? AND \"user_id\" = ?",
                                 {db::V(c->id), db::V(user.id)});
  if (!removed) return Fail(removed.error());
  return record::ToJson(record::Message{true, "删除成功"});
}

enum class Action { kConnect, kDisconnect };

Result<Json> ChannelAction(const Module& m, const http::Request& r, const User& user, Action action) {
  auto c = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!c) return Fail(c.error());
  // Unlike Delete, a type without an adapter is an error here, since there is nothing to connect
  // or disconnect with.
  auto adapter = AdapterOf(m, c->channel_type);
  if (!adapter) return Fail(adapter.error());
  std::string message;
  if (action == Action::kDisconnect) {
    // Disconnect gets the channel as stored, with its credentials still sealed, and returns a
    // message rather than a Result, so this branch can't fail.
    message = (*adapter)->Disconnect(r.ctx, *c);
  } else {
    // Connect needs the real credentials, so the channel is opened first. This moves from c, which
    // must not be used afterwards.
    auto opened = model::OpenedChannel(m.Keys(), std::move(*c));
    if (!opened) return Fail(opened.error());
    auto connected = (*adapter)->Connect(r.ctx, *opened);
    if (!connected) return Fail(connected.error());
    message = std::move(*connected);
  }
  return record::ToJson(record::Message{true, std::move(message)});
}

Result<Json> Activate(const Module& m, const User& user) {
  return record::ToJson(ActivateAnswer{true, m.lifecycle->Activate(user.id)});
}

// Stops the user's bots through the lifecycle and also clears the user's hybrid remote
// authorization. The answer is success whether or not anything was connected.
Result<Json> Deactivate(const Module& m, const User& user) {
  m.lifecycle->Deactivate(user.id);
  auth::ClearHybridRemoteAuthorization(m.ctx, user.id);
  return record::ToJson(record::Success{});
}

Result<Json> GetAllowedSenders(const Module& m, const http::Request& r, const User& user) {
  auto c = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!c) return Fail(c.error());
  return AllowedSendersResponse(m.DB(), *c);
}

Result<Json> PutAllowedSenders(const Module& m, const http::Request& r, const User& user) {
  auto c = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!c) return Fail(c.error());
  Json body = BodyMap(r);
  // A body without the list passes a null on, so NormalAllowedSenders alone decides what a missing
  // list means.
  auto ids = NormalAllowedSenders(body.contains(std::string(kAllowedSenderKey)) ? body[std::string(kAllowedSenderKey)]
                                                                                 : Json());
  if (!ids) return Fail(ids.error());
  auto stored = StoreAllowedSenders(m.DB(), c->id, *ids);
  if (!stored) return Fail(stored.error());
  // The answer is built from the record that the store returned; c still holds the list from
  // before the change.
  return AllowedSendersResponse(m.DB(), *stored);
}

// The caller's Weixin channel of the path, opened for the bot, and the bot itself.
Result<std::pair<Channel, std::shared_ptr<WeixinBot>>> WeixinChannel(const Module& m, const http::Request& r,
                                                                     const User& user) {
  auto c = OwnedChannel(m, user.id, r.Param("channel_id"));
  if (!c) return Fail(c.error());
  // The type is checked before the bot, so a channel of another type gets its 400 even when Weixin
  // is not enabled on this server.
  if (c->channel_type != "weixin") return Fail(response::BadRequest("该渠道不是微信渠道"));
  // The pair hands this shared pointer to the caller, which keeps the bot alive through the login
  // call even if its slot is emptied meanwhile.
  auto bot = m.ctx.Service<BotSlots>().Weixin();
  if (!bot) return Fail(response::HTTPError(503, std::string(kWeixinNotEnabled)));
  auto opened = model::OpenedChannel(m.Keys(), std::move(*c));
  if (!opened) return Fail(opened.error());
  return std::pair{std::move(*opened), std::move(bot)};
}

// A bot's error without a status of its own: the platform unreachable or answering nonsense is
// an outside failure (502), anything else the server's.
Error BotError(const Error& e) {
  // Both conditions count: a kIO error with status 0 becomes a 502 with its message kept, while
  // one that already carries a status, say 400, passes unchanged.
  if (e.status == 0 && e.Is(ErrorCode::kIO)) return response::HTTPError(502, e.message);
  return e;
}

// Takes the bot's Result whole, so starting and polling a login report errors and states in the
// same way.
Result<Json> LoginAnswer(Result<WeixinLogin> login) {
  if (!login) return Fail(BotError(login.error()));
  return record::ToJson(WeixinLoginAnswer{login->login_id, login->qrcode_url, login->status, login->message});
}

Result<Json> StartWeixinLogin(const Module& m, const http::Request& r, const User& user) {
  auto found = WeixinChannel(m, r, user);
  if (!found) return Fail(found.error());
  // The names refer into found, so found has to live until the bot's call has returned.
  auto& [channel, bot] = *found;
  return LoginAnswer(bot->StartLogin(r.ctx, channel));
}

Result<Json> PollWeixinLogin(const Module& m, const http::Request& r, const User& user) {
  auto found = WeixinChannel(m, r, user);
  if (!found) return Fail(found.error());
  auto& [channel, bot] = *found;
  // The code is optional: an empty body or one without verify_code gives "", which is passed to
  // the bot as it is.
  const std::string code = StringValue(BodyMap(r), "verify_code");
  return LoginAnswer(bot->PollLogin(r.ctx, channel, r.Param("login_id"), code));
}

Result<Json> StartFeishuInstall(const Module& m, const http::Request& r, const User& user) {
  return m.installer->Start(r, user);
}

Result<Json> PollFeishuInstall(const Module& m, const http::Request& r, const User& user) {
  return m.installer->Poll(r, user);
}

// A handler over the module record, in the form the route group takes.
template <class F>
auto Bound(const ModulePtr& m, F fn) {
  // Each handler holds its own share of the module, which therefore lives as long as any route
  // does. The context offered per call is ignored, because the module carries the one it was
  // registered with.
  return [m, fn](const ModuleContext&, http::Request& r, const User& user) { return fn(*m, r, user); };
}

}  // namespace

// Builds the module in dependent steps, then adds its start and stop hooks and its routes. The
// registry must exist before the lifecycle, which is given a reference to it, and the installer is
// given the module itself, so the module sits on the heap at a fixed address and must not be
// copied or replaced afterwards.
void Register(::orv::contract::Group group, const ModuleContext& ctx) {
  auto m = std::make_shared<Module>(Module{ctx, NewRegistry(ctx.Service<BotSlots>()), nullptr, nullptr});
  m->lifecycle = std::make_unique<Lifecycle>(*ctx.db, *m->registry, ctx.Service<secret::KeyCache>(), true);
  m->installer = std::make_unique<FeishuInstaller>(*m);
  // The hooks capture m by value, so the lifecycle is still there when stop runs at shutdown.
  group.AddLifecycle({.name = "channel.desktop-lifecycle",
                      .start = [m] { m->lifecycle->Start(); return Ok(); },
                      .stop = [m] { m->lifecycle->Stop(); }});
  group.AddLifecycle({.name = "channel.feishu-install",
                      .start = [m] { m->installer->Resume(); return Ok(); },
                      .stop = [m] { m->installer->Stop(); }});

  // Bound calls every function with module, request and user; these small wrappers fit the ones
  // that take no request or need a fixed Action.
  auto list = [](const Module& mod, http::Request&, const User& u) { return List(mod, u); };
  auto activate = [](const Module& mod, http::Request&, const User& u) { return Activate(mod, u); };
  auto deactivate = [](const Module& mod, http::Request&, const User& u) { return Deactivate(mod, u); };
  auto connect = [](const Module& mod, http::Request& r, const User& u) {
    return ChannelAction(mod, r, u, Action::kConnect);
  };
  auto disconnect = [](const Module& mod, http::Request& r, const User& u) {
    return ChannelAction(mod, r, u, Action::kDisconnect);
  };
  group.Get("/channels", Access::kSignedIn, Bound(m, list))
      .Does("List", "The caller's IM channels, credentials masked")
      .AnswersList<ChannelAnswer>();
  group.Post("/channels/activate-current-user", Access::kSignedIn, Bound(m, activate))
      .Does("Activate", "Connects every enabled channel of the caller")
      .TakesNothing()
      .Answers<ActivateAnswer>();
  group.Post("/channels/deactivate-current-user", Access::kSignedIn, Bound(m, deactivate))
      .Does("Deactivate", "Disconnects every channel of the caller")
      .TakesNothing()
      .Answers<record::Success>();
  // An empty body is let through to Create, where it reads as {} and its missing channel_type is
  // refused by AdapterOf with the same words as declared here.
  group.Post("/channels", Access::kSignedIn, Bound(m, Create))
      .Does("Create", "Creates an IM channel (a bot and its credentials)")
      .Takes<ChannelBody>()
      .TakesEmptyBody()
      .RefusesBodyWith(std::string(kUnsupportedType))
      .Answers<ChannelAnswer>()
      .Fails(404, kNoSuchRole);
  group.Post("/channels/feishu/install", Access::kSignedIn, Bound(m, StartFeishuInstall))
      .Does("StartFeishuInstall", "Starts making a Feishu bot app by scanning a code: the code's link")
      .Takes<FeishuInstallStartBody>()
      .RefusesBodyWith("请求参数格式错误")
      .Answers<FeishuInstallStartAnswer>()
      .Fails(404, kNoSuchRole)
      .Fails(502, "The Feishu registration service cannot be reached or answers no JSON");
  group.Post("/channels/feishu/install/{install_id}/poll", Access::kSignedIn, Bound(m, PollFeishuInstall))
      .Does("PollFeishuInstall", "Whether the scanned Feishu bot app is made yet, and its channel when it is")
      .TakesNothing()
      .Answers<FeishuInstallPollAnswer>();
  group.Put("/channels/{channel_id}", Access::kSignedIn, Bound(m, Update))
      .Does("Update", "Changes an IM channel")
      .Takes<ChannelBody>().Answers<ChannelAnswer>();
  group.Delete("/channels/{channel_id}", Access::kSignedIn, Bound(m, Delete))
      .Does("Delete", "Disconnects and deletes an IM channel")
      .Answers<record::Message>();
  group.Post("/channels/{channel_id}/connect", Access::kSignedIn, Bound(m, connect))
      .Does("Connect", "Connects an IM channel's bot")
      .TakesNothing()
      .Answers<record::Message>();
  group.Post("/channels/{channel_id}/disconnect", Access::kSignedIn, Bound(m, disconnect))
      .Does("Disconnect", "Disconnects an IM channel's bot")
      .TakesNothing()
      .Answers<record::Message>();
  group.Post("/channels/{channel_id}/weixin/login", Access::kSignedIn, Bound(m, StartWeixinLogin))
      .Does("StartWeixinLogin", "Starts a Weixin bot login: the QR code to scan")
      .TakesNothing()
      .Answers<WeixinLoginAnswer>()
      .Fails(502, "The Weixin platform cannot be reached or answers no QR code");
  // The body may be empty because verify_code is only sent when there is one to pass on.
  group.Post("/channels/{channel_id}/weixin/login/{login_id}/poll", Access::kSignedIn, Bound(m, PollWeixinLogin))
      .Does("PollWeixinLogin", "The state of a Weixin bot login (waiting, scanned, confirmed, expired)")
      .Takes<WeixinLoginPollBody>()
      .TakesEmptyBody()
      .Answers<WeixinLoginAnswer>()
      .Fails(502, "The Weixin platform cannot be reached");
  group.Get("/channels/{channel_id}/allowed-senders", Access::kSignedIn, Bound(m, GetAllowedSenders))
      .Does("AllowedSenders", "The senders whose messages run tools without the owner's approval")
      .Answers<AllowedSendersAnswer>();
  group.Put("/channels/{channel_id}/allowed-senders", Access::kSignedIn, Bound(m, PutAllowedSenders))
      .Does("SetAllowedSenders", "Replaces a channel's allowed senders")
      .Takes<AllowedSendersBody>()
      .Answers<AllowedSendersAnswer>();
}

}  // namespace orv::agent::channel
