/*
 * Builds the voice settings that the speech calls and the settings answers work from. Stored
 * settings are laid over built-in defaults and normalized, both on loading and before saving, so
 * the voice list and the silence limit keep their rules either way. EffectiveConfig adds what
 * depends on a request: remote credentials in hybrid mode and the switches a meeting turns on.
 * PublicConfig and AdminConfig derive views that do not reveal the access token, and SpeechReady
 * and RecognitionReady decide whether a configuration can be used.
 */
#include "modules/agent/voice/config.h"

#include "common/auth/auth.h"
#include "common/handler/body.h"
#include "common/record/json_text.h"
#include "common/secret/secret.h"
#include "common/settings_group/store.h"
#include "common/settings_group/system_config.h"
#include "modules/agent/hybrid/hybrid.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::voice {

// Yields the JSON text of the built-in voices, which BundledDefaultVoices expects to be an array
// of voice objects.
std::string_view EmbeddedVoicesText();

namespace {

constexpr int64_t kDefaultSilenceMS = 1800;
constexpr int64_t kMinSilenceMS = 500;
constexpr int64_t kMaxSilenceMS = 5000;
constexpr std::string_view kCluster = "volcano_tts";

// Used when the embedded list is unreadable or empty, so there are always some voices to offer.
std::vector<VoiceItem> FallbackVoices() {
  auto item = [](const char* id, const char* name, const char* description) {
    return VoiceItem{id, name, description, std::string(kCluster), std::nullopt, true};
  };
  return {item("zh_female_tianmeixiaoyuan_moon_bigtts", "甜美校园", "自然女声"),
          item("zh_female_meilinvyou_saturn_bigtts", "魅力女友", "温柔女声"),
          item("zh_male_naiqimengwa_mars_bigtts", "奶气萌娃", "活泼男声"),
          item("zh_male_yunzhou_mars_bigtts", "云舟", "沉稳男声")};
}

}  // namespace

const db::RecordFields<VoiceItem>& Fields(const VoiceItem*) {
  // omit_absent works together with NormalizeConfig, which turns an empty demo_url into an absent
  // one.
  static const db::RecordFields<VoiceItem> f = {
      {&VoiceItem::id, {.doc = "the speech service's speaker id; entries merge by it"}},
      {&VoiceItem::cluster, {.doc = "kept and shown; the speech calls do not use it"}},
      {&VoiceItem::demo_url, {.omit_absent = true, .doc = "a sample recording"}},
  };
  return f;
}

const db::RecordFields<Config>& Fields(const Config*) {
  static const db::RecordFields<Config> f = {
      {&Config::conversation_silence_ms, {.doc = "milliseconds of silence that end an utterance, 500 to 5000"}},
      {&Config::access_token, {.doc = "the speech service's access token; answered as \"********\""}},
      {&Config::default_voice_id, {.doc = "empty: the first voice"}},
      {&Config::voices, {.doc = "merged with the built-in list, which always comes first"}},
  };
  return f;
}

std::vector<VoiceItem> BundledDefaultVoices() {
  auto parsed = json::Parse(EmbeddedVoicesText());
  std::vector<VoiceItem> voices;
  if (parsed && parsed->is_array()) {
    for (const auto& entry : *parsed) {
      VoiceItem v;
      // One entry that does not decode discards the whole embedded list in favour of the fallback,
      // so a partial list is never served.
      if (!handler::Decode(entry, v)) return FallbackVoices();
      voices.push_back(std::move(v));
    }
  }
  return voices.empty() ? FallbackVoices() : voices;
}

Config DefaultConfig() {
  Config c;
  c.auto_play = true;
  c.asr_enabled = true;
  c.conversation_enabled = true;
  c.conversation_silence_ms = kDefaultSilenceMS;
  c.conversation_interrupt = true;
  c.tts_resource_id = std::string(kDefaultTTSResource);
  c.voices = BundledDefaultVoices();
  return c;
}

// Later entries win but keep the earlier position: a base of a, b and an extra list of b, c give
// a, b, c, with b taken from the extra list. Entries whose id is blank after trimming are dropped.
std::vector<VoiceItem> MergeVoices(const std::vector<VoiceItem>& base, const std::vector<VoiceItem>& extra) {
  std::vector<VoiceItem> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto* list : {&base, &extra}) {
    // Copied by value because the id is trimmed and the entry then moved, while the callers' lists
    // are const.
    for (VoiceItem v : *list) {
      v.id = str::Trim(v.id);
      if (v.id.empty()) continue;
      if (auto it = at.find(v.id); it != at.end()) {
        out[it->second] = std::move(v);
        continue;
      }
      // The index is recorded before the push, when out.size() is still the position the voice
      // will take, and before the move empties v.id.
      at.emplace(v.id, out.size());
      out.push_back(std::move(v));
    }
  }
  return out;
}

void NormalizeConfig(Config& c) {
  // Merging comes first, since the default voice below is taken from the front of the merged list.
  // Built-in voices missing from a stored list come back here, so they cannot be removed by
  // saving.
  c.voices = MergeVoices(BundledDefaultVoices(), c.voices);
  for (auto& v : c.voices) {
    // Voices cannot be switched off one by one: a stored false is overwritten.
    v.enabled = true;
    if (v.demo_url && v.demo_url->empty()) v.demo_url.reset();
  }
  if (c.default_voice_id.empty() && !c.voices.empty()) c.default_voice_id = c.voices.front().id;
  // Zero means unset and becomes 1800; without this line the clamp would turn it into 500. Other
  // values are pulled to the nearest bound, so 300 gives 500 and 9000 gives 5000.
  if (c.conversation_silence_ms == 0) c.conversation_silence_ms = kDefaultSilenceMS;
  c.conversation_silence_ms = std::clamp(c.conversation_silence_ms, kMinSilenceMS, kMaxSilenceMS);
  if (str::TrimView(c.tts_resource_id).empty()) c.tts_resource_id = std::string(kDefaultTTSResource);
}

namespace {

// The stored group over the defaults: whatever decodes overrides them; a member of another type
// keeps its default.
Config ConfigOf(const std::optional<Json>& stored) {
  Config c = DefaultConfig();
  // Without a stored group the defaults are returned as they are and NormalizeConfig does not fill
  // in a default voice; ConfiguredVoice copes with that by falling back to the first one.
  if (!stored) return c;
  handler::DecodeLoose(*stored, c);
  NormalizeConfig(c);
  return c;
}

}  // namespace

Config LoadConfig(const contract::ModuleContext& ctx) {
  auto stored = settings_group::LoadStoredGroup(ctx.Service<secret::KeyCache>(), *ctx.db, kSettingsKey);
  // A failed load is treated like an empty store, so callers get the defaults and no error.
  return ConfigOf(stored ? *stored : std::nullopt);
}

Result<> SaveConfig(const contract::ModuleContext& ctx, int64_t user_id,
                    const std::function<Config(const Config& current)>& make) {
  auto& keys = ctx.Service<secret::KeyCache>();
  return settings_group::WriteGroup(
      *ctx.db, kSettingsKey, user_id,
      [&](const std::optional<settings_group::SystemConfig>& row) -> Result<std::string> {
        // make receives the decoded settings of the row that is about to be replaced, so it can
        // carry over members it does not mean to change.
        const Config current =
            ConfigOf(row ? std::optional<Json>(settings_group::OpenStored(keys, kSettingsKey, row->value_json))
                         : std::nullopt);
        Config c = make(current);
        // Normalizing before sealing means that the stored text already satisfies the limits,
        // whatever make returned.
        NormalizeConfig(c);
        return settings_group::SealForStorage(keys, kSettingsKey, record::ToJson(c));
      });
}

// The switches depend on each other: nothing is on unless the feature is enabled, and conversation
// and the meeting button also need recognition. With enabled true and asr_enabled false,
// conversation_enabled comes out false even if stored as true. The credentials have no place in
// this view and are not copied.
Capability PublicConfig(const Config& c) {
  Capability p;
  p.enabled = c.enabled;
  p.auto_play = c.enabled && c.auto_play;
  p.asr_enabled = c.enabled && c.asr_enabled;
  p.conversation_enabled = p.asr_enabled && c.conversation_enabled;
  p.meeting_button_enabled = p.asr_enabled && c.meeting_button_enabled;
  p.conversation_silence_ms = c.conversation_silence_ms;
  p.conversation_interrupt = c.conversation_interrupt;
  p.conversation_require_wake_word = c.conversation_require_wake_word;
  p.default_voice_id = c.default_voice_id;
  p.voices = c.voices;
  return p;
}

// Works on its own copy, so the caller's credentials stay intact. In hybrid mode both credentials
// are blanked, because EffectiveConfig replaces the stored ones there; otherwise a token is
// masked, and a blank one stays blank so that it shows as not set.
Config AdminConfig(const contract::ModuleContext& ctx, Config c) {
  if (hybrid::Enabled(ctx.settings)) {
    c.app_id.clear();
    c.access_token.clear();
  } else if (!str::TrimView(c.access_token).empty()) {
    c.access_token = std::string(secret::kMask);
  }
  return c;
}

// Tries the requested id, then the configured default, then the first voice, so an unknown id
// still speaks. An empty voice comes back just when the list is empty.
VoiceItem ConfiguredVoice(std::string_view voice_id, const Config& c) {
  const std::string wanted = str::Trim(voice_id);
  for (const auto& v : c.voices)
    if (v.id == wanted) return v;
  for (const auto& v : c.voices)
    if (v.id == c.default_voice_id) return v;
  return c.voices.empty() ? VoiceItem{} : c.voices.front();
}

namespace {

// The trimmed member, "" when absent or null; a member of another type fails.
Result<std::string> CredentialMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  // The message names the type found and the key but not the value, which keeps credentials out of
  // error texts.
  if (!it->is_string()) return Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into " + key);
  return str::Trim(it->get_ref<const std::string&>());
}

Result<> ApplyRemoteCredentials(const contract::ModuleContext& ctx, const http::Request& r, Config& c) {
  const std::string authorization = str::Trim(r.Header(kRemoteAuthorizationHeader));
  auto plain = hybrid::ResolveVoiceCredentials(ctx.settings, ctx.Service<hybrid::VoiceCredentialCache>(), r.ctx,
                                               authorization, false);
  // A failed lookup ends here with its own message; the prefix added by bad marks the failures in
  // reading the returned text.
  if (!plain) return Fail(plain.error());
  auto bad = [](const std::string& why) { return Fail("解析远程语音凭据失败: " + why); };
  auto parsed = json::Parse(*plain);
  if (!parsed) return bad(parsed.error().message);
  if (!parsed->is_object()) return bad("json: cannot unmarshal " + std::string(parsed->type_name()) + " into credentials");
  auto app_id = CredentialMember(*parsed, "app_id");
  if (!app_id) return bad(app_id.error().message);
  auto token = CredentialMember(*parsed, "access_token");
  if (!token) return bad(token.error().message);
  // Both members are written after both have been read, so a failure never leaves a remote app id
  // beside a stored token.
  c.app_id = std::move(*app_id);
  c.access_token = std::move(*token);
  return Ok();
}

}  // namespace

Result<Config> EffectiveConfig(const contract::ModuleContext& ctx, const http::Request& r) {
  Config c = LoadConfig(ctx);
  if (hybrid::Enabled(ctx.settings)) {
    // A failure is returned rather than passed over, so hybrid mode never falls back to the
    // locally stored credentials.
    if (auto ok = ApplyRemoteCredentials(ctx, r, c); !ok) return Fail(ok.error());
  }
  // A meeting turns the switches on for this request without changing the stored settings. The
  // credentials are not touched, so SpeechReady can still be false.
  if (r.Header(kMeetingHeader) == "1") {
    c.enabled = true;
    c.auto_play = true;
    c.asr_enabled = true;
    c.conversation_enabled = true;
  }
  return c;
}

// Credentials made of spaces count as missing, hence the trimming.
bool SpeechReady(const Config& c) {
  return c.enabled && !str::TrimView(c.app_id).empty() && !str::TrimView(c.access_token).empty();
}

bool RecognitionReady(const Config& c) { return SpeechReady(c) && c.asr_enabled; }

// Either condition is enough: an administrator account, or an Authorization header recognized as a
// hybrid one.
bool IsVoiceAdmin(const identity::User& u, const http::Request& r) {
  return auth::IsAdmin(u) || auth::IsHybridAuthorization(r.Header("Authorization"));
}

}  // namespace orv::agent::voice
