/*
 * Takes a callback request for one channel from raw body to answer. The channel's stored keys are
 * loaded first, an encrypted body is replaced by its plain object, and only then is the request
 * verified, so each later step reads the decrypted form. A verified request takes the first path
 * that fits: the challenge echo, the stop click, or a background task for the event. The first two
 * write their own answer and report true, which ends the request.
 */
#include "modules/agent/feishu/webhook.h"

#include <chrono>
#include <utility>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/secret/secret.h"
#include "modules/agent/feishu/handler.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/core/logf.h"

namespace orv::agent::feishu {

namespace {

// Serves as the AES block size too, which is also 16 bytes.
constexpr size_t kIVSize = 16;
constexpr std::string_view kRejected = "飞书回调校验失败";

// An empty member means that the channel has no such key set.
struct CallbackKeys {
  std::string verification_token;
  std::string encrypt_key;
};

// An empty first value fails even against an empty second one, so a missing token or signature
// cannot match.
bool SameSecret(std::string_view a, std::string_view b) { return !a.empty() && crypto::EqualConstantTime(a, b); }

// The token the event carries: inside "header" for schema 2.0 bodies, else at the top.
std::string EventToken(const Json& body) {
  if (!StringValue(body, "schema").empty()) return StringValue(ObjectOf(body, "header"), "token");
  return StringValue(body, "token");
}

bool Verified(const http::Request& r, const Json& body, bool decrypted, const CallbackKeys& keys) {
  if (keys.verification_token.empty() && keys.encrypt_key.empty()) return false;
  // A challenge is judged without the signature, since it leads to nothing but the echo. With no
  // verification token set, having decrypted under the channel's key is the proof.
  if (!StringValue(body, "challenge").empty()) {
    if (!keys.verification_token.empty()) return SameSecret(StringValue(body, "token"), keys.verification_token);
    return decrypted;
  }
  if (!keys.encrypt_key.empty()) {
    // The hash covers r.body as received, still encrypted if it came so, and not the decrypted
    // object in body.
    const std::string expected = EventSignature(r.Header("X-Lark-Request-Timestamp"), r.Header("X-Lark-Request-Nonce"),
                                                keys.encrypt_key, r.body);
    if (!SameSecret(r.Header("X-Lark-Signature"), expected)) return false;
  }
  // With both keys set, the signature and the token must both hold.
  if (!keys.verification_token.empty()) return SameSecret(EventToken(body), keys.verification_token);
  return true;
}

// A stop click: the action of the event, else the body's top-level one.
bool HandleCardAction(Handler& handler, http::ResponseWriter& w, int64_t channel_id, const Json& body,
                      const Json& event) {
  const Json& event_action = ObjectOf(event, "action");
  const Json& action = event_action.empty() ? ObjectOf(body, "action") : event_action;
  const Json* raw = FindMember(action, "value");
  const Json value = ActionValue(raw ? *raw : Json());
  // Any other action returns false with nothing written, so the request goes on as an ordinary
  // event.
  if (StringValue(value, "action") != "stop_agent") return false;
  auto [ok, message] = handler.StopAgentFromCardAction(channel_id, value);
  WriteCardActionToast(w, ok, message);
  // True even when the stop failed, because the toast has already answered the request.
  return true;
}

}  // namespace

Result<Json> DecryptEventBody(std::string_view encrypt_key, std::string_view encrypted) {
  auto bytes = crypto::DecodeBase64Std(encrypted);
  // The size test must precede the subtraction, which would wrap round for fewer than 16 bytes. 48
  // bytes pass (16 of IV, 32 of blocks); 40 fail, as 24 is no multiple of 16.
  if (!bytes || bytes->size() < kIVSize || (bytes->size() - kIVSize) % kIVSize != 0)
    return Fail("飞书回调密文无效", ErrorCode::kUnauthorized);
  const std::string_view all(*bytes);
  auto plain = crypto::AesCbc(crypto::Cipher::kDecrypt, crypto::Sha256(encrypt_key), all.substr(0, kIVSize),
                              all.substr(kIVSize));
  if (!plain) return Fail("飞书回调解密失败", ErrorCode::kUnauthorized);
  // Cutting at the outer braces drops whatever surrounds the JSON. For xx{"a":1}yy, first is 2 and
  // last is 8, so 7 characters are kept.
  const size_t first = plain->find('{');
  const size_t last = plain->rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first)
    return Fail("飞书回调解密失败", ErrorCode::kUnauthorized);
  auto object = json::Parse(std::string_view(*plain).substr(first, last - first + 1));
  if (!object || !object->is_object()) return Fail("飞书回调解密失败", ErrorCode::kUnauthorized);
  return std::move(*object);
}

std::string EventSignature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                           std::string_view body) {
  std::string joined;
  joined.reserve(timestamp.size() + nonce.size() + encrypt_key.size() + body.size());
  // The parts are joined without separators, and their order is part of the signature.
  joined.append(timestamp).append(nonce).append(encrypt_key).append(body);
  return crypto::Sha256Hex(joined);
}

bool WriteChallengeOrOK(http::ResponseWriter& w, const Json& body) {
  const std::string challenge = StringValue(body, "challenge");
  if (challenge.empty()) return false;
  response::WriteJSON(w, 200, Json{{"challenge", challenge}});
  return true;
}

void WriteCardActionToast(http::ResponseWriter& w, bool ok, std::string_view message) {
  response::WriteJSON(w, 200, Json{{"toast", {{"type", ok ? "success" : "error"}, {"content", std::string(message)}}}});
}

void Webhook(const ::orv::contract::ModuleContext& ctx, Manager& manager, http::ResponseWriter& w,
             const http::Request& r, int64_t channel_id) {
  // The type is in the condition, so the id of another kind of channel is answered as not found; a
  // failed query gets the same answer.
  auto channel = db::Query(*ctx.db, model::ChannelModel())
                     .Where("id = ? AND channel_type = ?", {db::V(channel_id), db::V("feishu")})
                     .Take();
  if (!channel || !*channel) return response::WriteError(w, response::NotFound("渠道不存在"));
  // A config that cannot be opened becomes {}, which leaves both keys empty and ends in a 401.
  const Json config =
      model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), (**channel).config_json).value_or(Json::object());
  const CallbackKeys keys{StringValue(config, "verification_token"), StringValue(config, "encrypt_key")};

  Json body = auth::ParseBody(r).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  bool decrypted = false;
  // The encrypt key is needed before anything can be read; afterwards token, challenge and event
  // all come from the plain object.
  if (const std::string encrypted = StringValue(body, "encrypt"); !encrypted.empty()) {
    if (keys.encrypt_key.empty()) return response::WriteError(w, response::Unauthorized(std::string(kRejected)));
    auto plain = DecryptEventBody(keys.encrypt_key, encrypted);
    if (!plain) return response::WriteError(w, response::Unauthorized(std::string(kRejected)));
    body = std::move(*plain);
    decrypted = true;
  }
  if (!Verified(r, body, decrypted, keys)) {
    log::Printf("[Feishu] 回调校验失败 channel_id={}", channel_id);
    return response::WriteError(w, response::Unauthorized(std::string(kRejected)));
  }
  if (WriteChallengeOrOK(w, body)) return;

  const Json header = ObjectOf(body, "header");
  const Json event = ObjectOf(body, "event");
  Handler handler(ctx, manager, manager.NewService());
  // Stop clicks are handled before the answer goes out, because their toast is that answer.
  if (HandleCardAction(handler, w, channel_id, body, event)) return;

  EventPayload payload{.schema = StringValue(body, "schema"), .header = header, .event = event};
  // The task can outlive this call, so it owns its payload and builds its own Handler, using
  // nothing of the request or the local handler. ctx and manager are held by reference and must
  // outlive it.
  manager.Spawn([&ctx, &manager, channel_id, payload = std::move(payload)]() mutable {
    // Stamped when the task starts running, not when the request came in.
    payload.received_at = std::chrono::system_clock::now();
    Handler background(ctx, manager, manager.NewService());
    (void)background.HandleEvent(manager.base(), channel_id, payload);
  });
  // Sent without waiting for the task, so "success" means accepted; a later failure of the event
  // cannot change it.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("success");
}

}  // namespace orv::agent::feishu
