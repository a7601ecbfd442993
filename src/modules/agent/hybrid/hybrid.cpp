/*
 * Fetches what a user needs from the remote platform, sending the authorisation the caller passes.
 * For model calls it shapes the gateway address and asks for the user's key. For voice it looks in
 * the cache first, then fetches an envelope, opens it with the shared passphrase and caches the
 * plaintext under a hash of the authorisation. Both requests fail before being sent when no
 * platform address is set, and a voice result is stored only after it has been decrypted.
 */
#include "modules/agent/hybrid/hybrid.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "common/auth/auth.h"
#include "config/paths.h"
#include "config/private_file.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::agent::hybrid {
namespace {

constexpr std::string_view kNoRemoteAddress = "远程平台地址未配置";
constexpr auto kVoiceRequestTimeout = std::chrono::seconds(15);
constexpr size_t kMaxVoiceAnswerBytes = 8 << 20;
constexpr size_t kGeneratedPassphraseBytes = 32;

std::string WithoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A [sys] setting trimmed, else the build setting trimmed.
std::string SysOrBuild(const config::Settings& settings, const std::string& key, std::string_view built_in) {
  // A blank setting counts as unset here and falls back to the build value, unlike in AIBaseURL,
  // where a present but empty one wins.
  std::string value = str::Trim(settings.Sys.Setting(key));
  return value.empty() ? str::Trim(built_in) : value;
}

// Hashing gives the 32 bytes AES-256 needs, whatever the length of the passphrase.
std::string EnvelopeKey(std::string_view passphrase) { return crypto::Sha256(passphrase); }

// A failed answer in one line: the first of "message", "detail", "error" with a text, else
// the status line.
std::string RemoteErrorMessage(const httpclient::Response& resp) {
  const std::string status_line = fmt::format("{} {}", resp.status, http::StatusText(resp.status));
  auto body = json::Parse(resp.body);
  if (!body || !body->is_object()) return status_line;
  for (const char* key : {"message", "detail", "error"}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    // A member that is not text, such as a list of errors under "detail", is shown as its JSON. A
    // blank one is passed over: an empty "message" with "detail" set to "no access" gives "no
    // access".
    std::string text = str::Trim(it->is_string() ? it->get<std::string>() : json::Dump(*it));
    if (!text.empty() && text != "<nil>") return text;
  }
  return status_line;
}

// GET of a platform route for the voice credentials; the body of a successful answer.
Result<std::string> RemoteVoiceRequest(const config::Settings& settings, const ContextPtr& ctx, std::string_view path,
                                       std::string_view authorization) {
  const std::string base = auth::RemotePlatformURL(settings);
  if (base.empty()) return Fail(std::string(kNoRemoteAddress));
  httpclient::Request req;
  req.url = base + std::string(path);
  req.headers = {{"Authorization", str::Trim(authorization)}};
  req.timeout = kVoiceRequestTimeout;
  req.max_body_bytes = kMaxVoiceAnswerBytes;
  req.ctx = ctx;
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(Wrap("请求远程语音配置失败", resp.error()));
  // The platform's own explanation is carried into the error, so the caller can show why the
  // request was refused.
  if (resp->status >= 300) return Fail("请求远程语音配置失败: " + RemoteErrorMessage(*resp), ErrorCode::kIO);
  return std::move(resp->body);
}

Result<VoiceConfigEnvelope> ParseEnvelope(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("an envelope is a JSON object", ErrorCode::kInvalid);
  VoiceConfigEnvelope envelope;
  for (auto [key, field] : {std::pair{"version", &envelope.version}, std::pair{"payload", &envelope.payload}}) {
    auto it = parsed->find(key);
    // A missing or null member leaves its field empty instead of failing here; an empty version is
    // then refused by DecryptVoiceConfig.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("envelope member \"{}\" is not text", key), ErrorCode::kInvalid);
    *field = it->get<std::string>();
  }
  return envelope;
}

}  // namespace

bool Enabled(const config::Settings& settings) { return !auth::RemotePlatformURL(settings).empty(); }

std::string AIBaseURL(const config::Settings& settings) {
  // Like the remote platform address, a present setting wins even when empty.
  const auto& extra = settings.Sys.Extra;
  auto it = extra.find("ai_gateway_url");
  // Blanks go before slashes, since a trailing blank would hide the slash from the loop:
  // "host/api/ " becomes "host/api".
  std::string url = WithoutTrailingSlashes(str::Trim(it != extra.end() ? it->second : build::kAIGatewayURL));
  if (url.empty()) return url;
  // Lower case serves the comparison alone and the address keeps its own spelling: "host/V1/"
  // gives "host/V1", while "host/api" gives "host/api/v1".
  const std::string lower = str::ToLower(url);
  if (lower.ends_with("/v1") || lower.ends_with("/chat/completions")) return url;
  return url + "/v1";
}

Result<std::string> ResolveAIKey(const config::Settings& settings, const ContextPtr& ctx,
                                 std::string_view authorization) {
  const std::string base = auth::RemotePlatformURL(settings);
  if (base.empty()) return Fail(std::string(kNoRemoteAddress));
  httpclient::Request req;
  req.url = base + "/api/agent/newapi/syncdata";
  req.headers = {{"Authorization", std::string(authorization)}};
  req.timeout = std::chrono::milliseconds(0);  // the caller's context ends it
  req.ctx = ctx;
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(Wrap("获取远程 AI Token 失败", resp.error()));
  if (resp->status >= 300) return Fail(fmt::format("获取远程 AI Token 失败: HTTP {}", resp->status), ErrorCode::kIO);
  auto body = json::Parse(resp->body);
  if (!body) return Fail(Wrap("解析远程 AI Token 失败", body.error()));
  std::string key;
  // An answer of another shape, without "data" or with a blank key, leaves the key empty and ends
  // in the one error below.
  if (body->is_object()) {
    auto data = body->find("data");
    if (data != body->end() && data->is_object()) key = str::Trim(json::GetString(*data, "newapi_token_key"));
  }
  if (key.empty()) return Fail("远程平台未返回当前用户的 AI Token", ErrorCode::kIO);
  return key;
}

std::string EnvelopePassphrasePath() { return paths::Join(paths::StaticDir(), "conf/voice_envelope.key"); }

Result<std::string> EnvelopePassphrase(const config::Settings& settings) {
  std::string configured = SysOrBuild(settings, "voice_envelope_passphrase", build::kVoiceEnvelopePassphrase);
  if (!configured.empty()) return configured;
  const std::string path = EnvelopePassphrasePath();
  // The 32 random bytes are stored as 43 base64url characters, text that the trimming below cannot
  // shorten, as it could raw bytes that happen to be blanks.
  auto stored = paths::ReadOrCreatePrivateFile(path, [] () -> Result<std::string> {
    auto bytes = crypto::RandomBytes(kGeneratedPassphraseBytes);
    if (!bytes) return Fail(bytes.error());
    return crypto::Base64URLRaw(*bytes);
  });
  if (!stored) return Fail(stored.error());
  std::string passphrase = str::Trim(*stored);
  // The untrimmed copy is no longer needed once the trimmed one exists, so the secret does not
  // linger in it.
  crypto::Wipe(*stored);
  // An empty file is an error; going on would derive the envelope key from empty text.
  if (passphrase.empty()) return Fail(fmt::format("voice envelope passphrase file {} is empty", path));
  return passphrase;
}

Result<VoiceConfigEnvelope> EncryptVoiceConfig(std::string_view passphrase, std::string_view plaintext) {
  auto sealed = crypto::SealAesGcm(EnvelopeKey(passphrase), plaintext);
  if (!sealed) return Fail(sealed.error());
  // The sealed bytes already carry nonce and tag, so the payload alone is enough for
  // DecryptVoiceConfig, given the same passphrase.
  return VoiceConfigEnvelope{std::string(kEnvelopeVersion), crypto::Base64URLRaw(*sealed)};
}

Result<std::string> DecryptVoiceConfig(std::string_view passphrase, const VoiceConfigEnvelope& envelope) {
  // Checked before decoding, because the version decides how the payload is to be read.
  if (envelope.version != kEnvelopeVersion) return Fail("不支持的语音配置版本", ErrorCode::kInvalid);
  auto raw = crypto::DecodeBase64URLRaw(str::Trim(envelope.payload));
  if (!raw) return Fail("语音配置解码失败: illegal base64 data", ErrorCode::kInvalid);
  // Anything shorter than the nonce cannot be split: "AAAA" decodes to 3 bytes and is refused
  // here. A wrong passphrase or altered payload passes this check and fails on the tag in
  // OpenAesGcm.
  if (raw->size() < crypto::kGcmNonceSize) return Fail("语音配置密文无效", ErrorCode::kInvalid);
  auto plain = crypto::OpenAesGcm(EnvelopeKey(passphrase), *raw);
  if (!plain) return Fail(Wrap("语音配置解密失败", plain.error()));
  return plain;
}

std::string VoiceCredentialCache::KeyOf(std::string_view authorization) {
  // Trimming makes the same token with stray blanks hit the same entry, and hashing keeps the
  // token itself out of the map.
  return crypto::Base64URLRaw(crypto::Sha256(str::Trim(authorization)));
}

std::optional<std::string> VoiceCredentialCache::Fresh(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The expiry instant itself is already stale: an entry stored at minute 0 is a miss at exactly
  // minute 10.
  if (it == entries_.end() || !(clock_.Now() < it->second.expiry)) return std::nullopt;
  return it->second.plaintext;
}

void VoiceCredentialCache::Store(const std::string& key, std::string plaintext) {
  // Read before locking, so a wait for the lock shortens the entry's life instead of extending it.
  const auto expiry = clock_.Now() + kLifetime;
  std::lock_guard lock(mu_);
  entries_[key] = Entry{std::move(plaintext), expiry};
}

Result<std::string> ResolveVoiceCredentials(const config::Settings& settings, VoiceCredentialCache& cache,
                                            const ContextPtr& ctx, std::string_view authorization, bool refresh) {
  const std::string trimmed = str::Trim(authorization);
  // Refused before the key is made; otherwise callers without a credential would share one cache
  // entry.
  if (trimmed.empty()) return Fail("缺少远程登录凭证", ErrorCode::kUnauthorized);
  const std::string key = VoiceCredentialCache::KeyOf(trimmed);
  if (!refresh) {
    // A hit needs neither the platform address nor the passphrase. With refresh set only this
    // lookup is skipped; the new result still replaces the entry.
    if (auto cached = cache.Fresh(key)) return std::move(*cached);
  }
  auto body = RemoteVoiceRequest(settings, ctx, "/api/agent/voice/client-credentials", trimmed);
  if (!body) return Fail(body.error());
  auto envelope = ParseEnvelope(*body);
  if (!envelope) return Fail(Wrap("解析远程语音配置失败", envelope.error()));
  auto passphrase = EnvelopePassphrase(settings);
  if (!passphrase) return Fail(passphrase.error());
  auto plain = DecryptVoiceConfig(*passphrase, *envelope);
  if (!plain) return Fail(plain.error());
  // Stores a copy, since the plaintext is also returned. Each failure above has returned by now,
  // so an earlier entry is left untouched by it.
  cache.Store(key, *plain);
  return plain;
}

}  // namespace orv::agent::hybrid
