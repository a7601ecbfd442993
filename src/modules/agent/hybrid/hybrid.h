#pragma once
// The link to the remote platform (hybrid mode): a server of this same system on which the
// user also has an account. In hybrid mode the user's model calls go through the platform's AI
// gateway with a key the platform issues, and the speech-service credentials come from the
// platform in a sealed envelope.
//
// Callers pass the user's remote authorisation: the ready "Authorization" value (a bearer
// token) that the platform accepts for the user, e.g. auth::HybridRemoteAuthorization.
//
// Settings ([sys] of default.ini, each over a build setting):
//   remote_platform_url        the platform's API address (auth::RemotePlatformURL)
//   ai_gateway_url             the platform's OpenAI-compatible gateway address
//   voice_envelope_passphrase  the envelope passphrase; without it and without a built-in one,
//                              a random one kept in EnvelopePassphrasePath()
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/settings.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::agent::hybrid {

// Hybrid mode is on: the remote platform address is set.
bool Enabled(const config::Settings& settings);

// The AI gateway address ready for chat-completions calls: trimmed, without trailing "/",
// "/v1" appended unless it ends in "/v1" or "/chat/completions" (any case). Empty when unset.
std::string AIBaseURL(const config::Settings& settings);

// The current user's AI gateway key, asked of the platform on every call (never cached). The
// request has no time limit of its own; ctx ends it.
Result<std::string> ResolveAIKey(const config::Settings& settings, const ContextPtr& ctx,
                                 std::string_view authorization);

// The sealed form in which the platform hands out voice credentials: payload = URL-safe
// base64 without padding of nonce(12) | AES-256-GCM ciphertext | tag(16), under the key
// SHA-256(passphrase).
struct VoiceConfigEnvelope {
  std::string version;
  std::string payload;
};
inline constexpr std::string_view kEnvelopeVersion = "v1";

// The passphrase the platform and its desktops share: the [sys] setting, else the build
// setting, else the content of EnvelopePassphrasePath(), made with a random passphrase on
// first use. A platform and its desktops must be given the same value.
Result<std::string> EnvelopePassphrase(const config::Settings& settings);
// <StaticDir>/conf/voice_envelope.key, mode 0600.
std::string EnvelopePassphrasePath();

// A fresh random nonce per call, so two seals of one plaintext differ.
Result<VoiceConfigEnvelope> EncryptVoiceConfig(std::string_view passphrase, std::string_view plaintext);
Result<std::string> DecryptVoiceConfig(std::string_view passphrase, const VoiceConfigEnvelope& envelope);

// Voice credentials fetched from the platform, per authorisation, fresh for ten minutes. A
// service of the module context (orv::contract::Services); fetches run outside its lock, so two
// concurrent misses both fetch and the later store wins.
class VoiceCredentialCache {
 public:
  static constexpr std::chrono::minutes kLifetime{10};

  VoiceCredentialCache() = default;
  explicit VoiceCredentialCache(ElapsedClock clock) : clock_(std::move(clock)) {}

  // URL-safe base64 without padding of SHA-256 of the trimmed authorisation.
  static std::string KeyOf(std::string_view authorization);

  std::optional<std::string> Fresh(const std::string& key) const;
  void Store(const std::string& key, std::string plaintext);

 private:
  struct Entry {
    std::string plaintext;
    ElapsedClock::TimePoint expiry;
  };
  ElapsedClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The user's voice credentials (the plaintext the platform sealed): from the cache unless
// refresh is set, else fetched from the platform (15 s limit, at most 8 MiB read), opened and
// cached. Failures are never cached.
Result<std::string> ResolveVoiceCredentials(const config::Settings& settings, VoiceCredentialCache& cache,
                                            const ContextPtr& ctx, std::string_view authorization, bool refresh);

}  // namespace orv::agent::hybrid
