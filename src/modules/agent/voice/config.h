#pragma once
// The speech settings: the system-settings row "voice_service" (its access token sealed at
// rest), their normalisation, the built-in voice list, the views shown to users and
// administrators, and the effective settings of one speech request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "common/identity/user.h"
#include "platform/core/result.h"
#include "platform/db/record.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

inline constexpr std::string_view kSettingsKey = "voice_service";
inline constexpr std::string_view kDefaultTTSResource = "seed-tts-2.0";
inline constexpr std::string_view kMeetingHeader = "X-Vantrel-Meeting-Voice";
inline constexpr std::string_view kRemoteAuthorizationHeader = "X-Vantrel-Remote-Authorization";

struct VoiceItem {
  std::string id;  // the speech service's speaker; the key of merging
  std::string name;
  std::string description;
  std::string cluster;
  std::optional<std::string> demo_url;  // left out when empty
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(VoiceItem, (), (id, name, description, cluster, demo_url, enabled))
const db::RecordFields<VoiceItem>& Fields(const VoiceItem*);

struct Config {
  bool enabled = false;
  bool auto_play = false;
  bool asr_enabled = false;
  bool conversation_enabled = false;
  bool meeting_button_enabled = false;
  int64_t conversation_silence_ms = 0;
  bool conversation_interrupt = false;
  bool conversation_require_wake_word = false;
  std::string tts_resource_id;
  std::string app_id;
  std::string access_token;
  std::string default_voice_id;
  std::vector<VoiceItem> voices;
};
BOOST_DESCRIBE_STRUCT(Config, (), (enabled, auto_play, asr_enabled, conversation_enabled, meeting_button_enabled,
                                   conversation_silence_ms, conversation_interrupt, conversation_require_wake_word,
                                   tts_resource_id, app_id, access_token, default_voice_id, voices))
const db::RecordFields<Config>& Fields(const Config*);

// The public view of GET "/voice/capability".
struct Capability {
  bool feature_enabled = true;
  bool enabled = false;
  bool auto_play = false;
  bool asr_enabled = false;
  bool conversation_enabled = false;
  bool meeting_button_enabled = false;
  int64_t conversation_silence_ms = 0;
  bool conversation_interrupt = false;
  bool conversation_require_wake_word = false;
  std::string default_voice_id;
  std::vector<VoiceItem> voices;
};
BOOST_DESCRIBE_STRUCT(Capability, (), (feature_enabled, enabled, auto_play, asr_enabled, conversation_enabled,
                                       meeting_button_enabled, conversation_silence_ms, conversation_interrupt,
                                       conversation_require_wake_word, default_voice_id, voices))

// The decoded built-in list; the four fallback voices when it is empty or does not decode.
std::vector<VoiceItem> BundledDefaultVoices();
Config DefaultConfig();

// Base first, then extra; ids trimmed, blank ids dropped, a repeated id replacing the earlier
// entry in its place.
std::vector<VoiceItem> MergeVoices(const std::vector<VoiceItem>& base, const std::vector<VoiceItem>& extra);
void NormalizeConfig(Config& c);

// The stored settings: the defaults (not normalised) without a row or when it cannot be read.
Config LoadConfig(const contract::ModuleContext& ctx);
// Writes the configuration that make answers from the stored one, in one transaction.
Result<> SaveConfig(const contract::ModuleContext& ctx, int64_t user_id,
                    const std::function<Config(const Config& current)>& make);

Capability PublicConfig(const Config& c);
Config AdminConfig(const contract::ModuleContext& ctx, Config c);

// The requested voice, else the default one, else the first; empty with no voices at all.
VoiceItem ConfiguredVoice(std::string_view voice_id, const Config& c);

// The settings one speech request works with: remote credentials in hybrid mode, and the
// meeting header's switches.
Result<Config> EffectiveConfig(const contract::ModuleContext& ctx, const http::Request& r);

// Voice on, with credentials (synthesis); recognition also needs asr_enabled.
bool SpeechReady(const Config& c);
bool RecognitionReady(const Config& c);

// An active "admin" role, or a remote-platform token in "Authorization".
bool IsVoiceAdmin(const identity::User& u, const http::Request& r);

}  // namespace orv::agent::voice
