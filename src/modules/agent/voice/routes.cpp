// The voice routes and the speech settings' own routes.
#include "common/response/response.h"
#include "modules/agent/hybrid/hybrid.h"
#include "common/handler/body.h"
#include "common/record/json_text.h"
#include "common/secret/secret.h"
#include "modules/agent/voice/asr.h"
#include "modules/agent/voice/config.h"
#include "modules/agent/voice/tts.h"
#include "modules/agent/voice/voice.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

namespace {

using orv::contract::Access;
using orv::contract::FormField;
using orv::contract::ModuleContext;
using identity::User;

// 2 << 20 is 2,097,152 bytes. PutConfig cuts the body at this length before parsing, so JSON that
// runs past it loses its end and is answered as a malformed configuration.
constexpr size_t kMaxConfigBodyBytes = 2ull << 20;

// Describes the body for Takes<TTSRequest>() in Register and nothing else here. StreamTTS decodes
// the request through its own ReadBody, so a key changed here has to change there too.
struct TTSRequest {
  std::string session_id;
  std::string message_id;
};
BOOST_DESCRIBE_STRUCT(TTSRequest, (), (session_id, message_id))

struct TextAnswer {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(TextAnswer, (), (text))

struct TicketAnswer {
  std::string ticket;
};
BOOST_DESCRIBE_STRUCT(TicketAnswer, (), (ticket))

struct EnvelopeAnswer {
  std::string version;
  std::string payload;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAnswer, (), (version, payload))

Result<Json> Capabilities(const ModuleContext& ctx, http::Request&, const User&) {
  // Capability has no app_id or access_token field, so the credentials cannot reach an ordinary
  // signed-in user through this route.
  return record::ToJson(PublicConfig(LoadConfig(ctx)));
}

// The route itself admits every signed-in user, so the administrator check has to happen here,
// before the settings are loaded.
Result<Json> GetConfig(const ModuleContext& ctx, http::Request& r, const User& u) {
  if (!IsVoiceAdmin(u, r)) return Fail(response::Forbidden("仅管理员可查看语音配置"));
  return record::ToJson(AdminConfig(ctx, LoadConfig(ctx)));
}

// Checked before the body is read: a plain user learns 403, whatever the body holds.
Result<> MayChangeConfig(const ModuleContext&, const http::Request& r, const User* u) {
  // A null user is refused like a non-administrator, so the pointer is never dereferenced without
  // a caller.
  if (!u || !IsVoiceAdmin(*u, r)) return Fail(response::Forbidden("仅管理员可修改语音配置"));
  return Ok();
}

Result<Json> PutConfig(const ModuleContext& ctx, http::Request& r, const User& u) {
  // Only the first 2 MiB are read; a longer body does not decode.
  const std::string_view body = std::string_view(r.body).substr(0, kMaxConfigBodyBytes);
  // Repeats the check registered through ChecksCallerFirst, so the handler refuses a plain user
  // even when it is reached without that step.
  if (auto allowed = MayChangeConfig(ctx, r, &u); !allowed) return Fail(allowed.error());
  // The body replaces the whole configuration: an omitted key is empty, not kept.
  Config incoming;
  auto parsed = json::Parse(body);
  if (!parsed || !handler::Decode(*parsed, incoming)) return Fail(response::BadRequest("语音配置格式错误"));
  const bool hybrid = hybrid::Enabled(ctx.settings);
  auto saved = SaveConfig(ctx, u.id, [&](const Config& current) {
    // Works on a copy, leaving incoming as it was decoded; the values to keep come from current,
    // the configuration SaveConfig hands in, not from an earlier read.
    Config c = incoming;
    if (hybrid) {
      // In hybrid mode the credentials come from the remote side, so whatever the body holds for
      // them is dropped instead of stored.
      c.app_id.clear();
      c.access_token.clear();
    } else {
      // An empty or masked secret means "unchanged". An administrator who fetches the settings,
      // flips auto_play and sends back the mask as access_token keeps the stored token; it follows
      // that sending an empty string does not clear it.
      if (c.access_token.empty() || c.access_token == secret::kMask) c.access_token = current.access_token;
      if (str::TrimView(c.app_id).empty() || c.app_id == secret::kMask) c.app_id = current.app_id;
    }
    return c;
  });
  if (!saved) return Fail(response::HTTPError(500, saved.error().message));
  // Loaded again rather than echoed from the body, so the answer reflects the stored state, and it
  // passes through AdminConfig as in GetConfig.
  return record::ToJson(AdminConfig(ctx, LoadConfig(ctx)));
}

// Seals the stored app_id and access_token as one JSON text under the envelope passphrase. A
// missing passphrase or a failed encryption ends in a 500, never in an answer with the plain pair.
Result<Json> ClientCredentials(const ModuleContext& ctx, http::Request&, const User&) {
  const Config c = LoadConfig(ctx);
  auto passphrase = hybrid::EnvelopePassphrase(ctx.settings);
  if (!passphrase) return Fail(response::HTTPError(500, passphrase.error().message));
  auto sealed = hybrid::EncryptVoiceConfig(*passphrase,
                                           json::Dump(Json{{"app_id", c.app_id}, {"access_token", c.access_token}}));
  if (!sealed) return Fail(response::HTTPError(500, sealed.error().message));
  return record::ToJson(EnvelopeAnswer{sealed->version, sealed->payload});
}

}  // namespace

// Loads the settings on each call, so a saved change counts from the next call on.
bool ConversationRequiresWakeWord(const ModuleContext& ctx) { return LoadConfig(ctx).conversation_require_wake_word; }

void Register(contract::Group g, const ModuleContext&) {
  g.Get("/voice/capability", Access::kSignedIn, Capabilities)
      .Does("Capability", "Whether reading aloud and speech recognition are available")
      .Answers<Capability>();
  g.Get("/voice/config", Access::kSignedIn, GetConfig)
      .Does("Config", "The caller's voice settings")
      .Answers<Config>();
  g.Put("/voice/config", Access::kSignedIn, PutConfig)
      .Does("SetConfig", "Changes the caller's voice settings")
      .Takes<Config>()
      .RefusesBodyWith("语音配置格式错误")
      .ChecksCallerFirst(MayChangeConfig)
      .Answers<Config>();
  g.Get("/voice/client-credentials", Access::kSignedIn, ClientCredentials)
      .Does("ClientCredentials", "Sealed credentials for a client that speaks to the speech service itself")
      .Answers<EnvelopeAnswer>();
  g.Post("/voice/tts/stream", Access::kSignedIn, StreamTTS)
      .Does("SpeakStream", "A text read aloud, as raw audio while it is made")
      .Takes<TTSRequest>()
      .AnswersOther("audio/L16;rate=24000;channels=1", "raw PCM, 24 kHz mono 16-bit")
      .Fails(404, "The session or message to read aloud is not the caller's");
  g.Post("/voice/asr", Access::kSignedIn, RecognizeUpload)
      .Does("Recognize", "The text of a recorded WAV")
      .TakesForm({{"audio", FormField::kFile, true, "a 16 kHz mono 16-bit PCM WAV"}})
      .Answers<TextAnswer>();
  g.Post("/voice/asr/stream/tickets", Access::kSignedIn, CreateASRTicket)
      .Does("RecognitionTicket", "A one-use ticket to open the streaming recognition socket")
      .TakesNothing().Answers<TicketAnswer>();
  // Open because a browser's WebSocket API cannot set an Authorization header. The caller proves
  // the sign-in beforehand by fetching a ticket from the POST route above, which does require it.
  g.Get("/voice/asr/stream", Access::kOpen, StreamASR)
      .Does("RecognitionStream", "Streaming speech recognition over a WebSocket (the ticket signs in)")
      .AnswersOther("application/octet-stream", "a WebSocket: binary PCM in, JSON messages out")
      .Query({"ticket", "string", true, "the one-use ticket of POST /voice/asr/stream/tickets"})
      .Fails(403, "The ticket is missing, used already or expired");
}

}  // namespace orv::agent::voice
