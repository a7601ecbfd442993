/*
 * Speaks to the speech service in both directions. StreamTextToSpeech posts a text over HTTP, cuts
 * the streamed answer into JSON objects and hands their decoded audio to the caller's consumer as
 * it arrives. DialASR opens a WebSocket and wraps it in KitConnection, where the I/O threads'
 * handlers fill an inbox that Read empties under the same mutex. Both take their address from
 * ServiceURL and send the credentials of the Config they are given, so the caller has to pass the
 * effective settings.
 */
#include "modules/agent/voice/volcano.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "build_settings.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/middleware.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/net/websocket.h"

namespace orv::agent::voice {

namespace {

constexpr std::string_view kSynthesisPath = "/api/v3/tts/unidirectional";
constexpr std::string_view kRecognitionPath = "/api/v3/sauc/bigmodel";
constexpr std::string_view kRecognitionResource = "volc.bigasr.sauc.duration";
constexpr size_t kErrorBodyBytes = 64 * 1024;

// The I/O threads of the recognition connections, made on first use.
class VoiceIo {
 public:
  net::IoThreads& Threads() {
    std::lock_guard lock(mu_);
    // Created under the lock, so two first callers cannot start two sets of threads. io_ is not
    // replaced afterwards, which keeps the returned reference valid once the lock is released.
    if (!io_) io_ = std::make_unique<net::IoThreads>(2);
    return *io_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<net::IoThreads> io_;
};

Json SynthesisBody(const VoiceItem& voice, std::string_view text) {
  // The uid is a fresh random UUID for each request and tells the service nothing about which user
  // is listening.
  return Json{{"user", {{"uid", crypto::RandomUUID()}}},
              {"req_params",
               {{"text", text},
                {"speaker", voice.id},
                {"speed_ratio", 1.0},
                {"volume_ratio", 0.5},
                {"audio_params", {{"format", "pcm"}, {"sample_rate", 24000}}}}}};
}

// A recognition connection on the network kit's WebSocket client: messages queue until read.
class KitConnection : public ASRConnection {
 public:
  // Shared between the connection object and the network handlers, which hold their own
  // shared_ptr: a late callback still finds a live inbox after the KitConnection is destroyed.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Incoming> queue;
    std::optional<Error> ended;
  };

  KitConnection(std::shared_ptr<Inbox> inbox, std::shared_ptr<net::ws::Connection> conn)
      : inbox_(std::move(inbox)), conn_(std::move(conn)) {}
  ~KitConnection() override { Close(); }

  Result<> Send(std::string frame) override { return conn_->Send(std::move(frame), net::ws::Kind::kBinary); }

  Result<Incoming> Read(std::chrono::milliseconds wait) override {
    std::unique_lock lock(inbox_->mu);
    inbox_->cv.wait_for(lock, wait, [&] { return !inbox_->queue.empty() || inbox_->ended; });
    // Queued messages come before the end state, so results that arrived just ahead of a
    // disconnect are still delivered. Once the queue is empty, each further Read returns the
    // stored error at once.
    if (!inbox_->queue.empty()) {
      Incoming next = std::move(inbox_->queue.front());
      inbox_->queue.pop_front();
      return next;
    }
    if (inbox_->ended) return Fail(*inbox_->ended);
    return Fail("read: i/o timeout", ErrorCode::kIO);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    (void)conn_->Close();
    // Runs before the inbox is locked: on_closed takes the same non-recursive mutex, so holding it
    // across these calls could deadlock.
    conn_->Abort();
    // A reader waiting now ends at once rather than when the I/O thread reports the end.
    std::lock_guard lock(inbox_->mu);
    // The first reason wins, here and in on_closed, so an earlier network error is not overwritten
    // by the local close.
    if (!inbox_->ended) inbox_->ended = Error{0, "use of closed network connection", ErrorCode::kIO};
    inbox_->cv.notify_all();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<net::ws::Connection> conn_;
  bool closed_ = false;
};

}  // namespace

Result<std::string> ServiceURL(const config::Settings& settings) {
  const std::string url = settings.Sys.ServiceAddress("voice_service_url", build::kVoiceServiceURL);
  // Both callers send the access token in headers, so a plain-text address is accepted only when
  // it stays on this machine.
  if (IsSecureOrLoopbackURL(url)) return url;
  return Fail("语音服务地址无效: 需为 https 地址", ErrorCode::kInvalid);
}

Result<> StreamTextToSpeech(const contract::ModuleContext& ctx, const ContextPtr& cancel, const Config& c,
                            const VoiceItem& voice, std::string_view text, const ChunkConsumer& on_chunk) {
  auto base = ServiceURL(ctx.settings);
  if (!base) return Fail(base.error());
  std::string resource = str::Trim(c.tts_resource_id);
  if (resource.empty()) resource = std::string(kDefaultTTSResource);

  httpclient::Request req;
  req.method = "POST";
  req.url = *base + std::string(kSynthesisPath);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Api-App-Id", c.app_id},
                 {"X-Api-Access-Key", c.access_token},
                 {"X-Api-Resource-Id", resource},
                 {"X-Api-Request-Id", crypto::RandomUUID()}};
  req.body = json::Dump(SynthesisBody(voice, text));
  req.timeout = std::chrono::milliseconds(0);
  req.ctx = cancel;

  int status = 0;
  std::string error_body;
  bool error_body_full = false;
  bool delivered = false;
  std::optional<Error> stopped;  // the failure that ended the answer early
  SynthesisObjects objects;
  // The status is needed while the body is still arriving, before Do returns: it decides whether a
  // piece is audio or error text. Without headers it stays 0 and counts as a failure.
  req.on_headers = [&](const httpclient::Response& head) { status = head.status; };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      // With 60,000 bytes held, a 10,000-byte piece adds only 5,536 and reaches the 65,536 limit.
      // The size never exceeds that limit, so the subtraction cannot wrap; a full buffer stops the
      // transfer.
      error_body.append(piece.substr(0, kErrorBodyBytes - error_body.size()));
      error_body_full = error_body.size() >= kErrorBodyBytes;
      return !error_body_full;
    }
    auto fed = objects.Feed(piece, [&](std::string_view object) -> Result<> {
      auto pcm = SynthesisAudio(object);
      if (!pcm) return Fail(pcm.error());
      // An object without audio is skipped, so it neither counts as delivered nor reaches the
      // consumer, which would take it as the start of the sound.
      if (pcm->empty()) return Ok();
      delivered = true;
      return on_chunk(*pcm);
    });
    if (!fed) stopped = fed.error();
    return fed.has_value();
  };
  auto resp = httpclient::Do(req);
  // Checked before resp, because stopping the transfer from on_body may make Do fail as well, and
  // the stored error names the real cause.
  if (stopped) return Fail(*stopped);
  // A transfer cut short because the error text was full is no network failure; it falls through
  // to the message with the HTTP status that on_headers recorded.
  if (!resp && !error_body_full) return Fail(resp.error());
  if (resp) status = resp->status;
  if (status < 200 || status > 299)
    return Fail(fmt::format("火山语音合成请求失败 ({})：{}", status, str::Trim(error_body)));
  if (objects.Partial()) return Fail("解析火山语音流失败: unexpected EOF");
  // A successful status without any audio is still an error. Otherwise StreamTTS would commit an
  // empty recording to the cache.
  if (!delivered) return Fail("火山语音服务未返回音频，请检查当前音色是否已开通并与资源 ID 匹配");
  return Ok();
}

Result<std::unique_ptr<ASRConnection>> DialASR(const contract::ModuleContext& ctx, const ContextPtr& cancel,
                                               const Config& c) {
  auto base = ServiceURL(ctx.settings);
  if (!base) return Fail(base.error());
  // https gives wss, http gives ws.
  const std::string url = "ws" + base->substr(4) + std::string(kRecognitionPath);

  net::ws::Options options;
  options.connect_timeout = kASRHandshakeLimit;
  // The handshake carries the same credentials as synthesis, but app_id travels as X-Api-App-Key
  // here and as X-Api-App-Id there. The resource is a constant; tts_resource_id has no effect on
  // recognition.
  options.headers = {{"X-Api-Resource-Id", std::string(kRecognitionResource)},
                     {"X-Api-Request-Id", crypto::RandomUUID()},
                     {"X-Api-Connect-Id", crypto::RandomUUID()},
                     {"X-Api-Access-Key", c.access_token},
                     {"X-Api-App-Key", c.app_id}};
  auto inbox = std::make_shared<KitConnection::Inbox>();
  net::ws::Handlers handlers;
  // The handlers capture the inbox, not the connection object, which does not exist until Dial has
  // succeeded. Messages that arrive in between wait in the queue.
  handlers.on_message = [inbox](net::ws::Message m) {
    std::lock_guard lock(inbox->mu);
    inbox->queue.push_back({m.kind == net::ws::Kind::kBinary, std::move(m.data)});
    inbox->cv.notify_all();
  };
  handlers.on_closed = [inbox](const Error& e) {
    std::lock_guard lock(inbox->mu);
    if (!inbox->ended) inbox->ended = e;
    inbox->cv.notify_all();
  };
  auto conn = net::ws::Connection::Dial(ctx.Service<VoiceIo>().Threads(), cancel, url, std::move(options),
                                        std::move(handlers));
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<ASRConnection>(std::make_unique<KitConnection>(inbox, std::move(*conn)));
}

}  // namespace orv::agent::voice
