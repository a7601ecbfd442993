/*
 * Turns speech into text through an external recognition service, for a whole uploaded recording
 * or for live audio from a browser. Both ways follow one protocol: a full request with sequence 1,
 * a first answer that must carry code 0, then audio frames numbered from 2, the last one flagged.
 * An upload sends its frames before it reads further answers, while a live stream reads them on a
 * second thread as it sends. A live stream starts with a ticket that stores the configuration in
 * ASRTickets, and StreamASR takes it out again before it upgrades the connection. Bridge is the
 * state shared by the two threads of a stream.
 */
#include "modules/agent/voice/asr.h"

#include <condition_variable>
#include <thread>

#include "common/response/response.h"
#include "modules/agent/voice/volcano.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/http/multipart.h"
#include "platform/http/websocket.h"

namespace orv::agent::voice {

namespace {

constexpr std::string_view kNotConfigured = "语音识别尚未完成配置";
constexpr std::string_view kBadTicket = "语音识别连接凭证无效或已过期";

// The wait covers a single read, and a failed read and an unreadable answer both come back as a
// failure of the same result.
Result<ASRMessage> ReadAnswer(ASRConnection& conn, std::chrono::milliseconds wait) {
  auto incoming = conn.Read(wait);
  if (!incoming) return Fail(incoming.error());
  return ParseASRMessage(incoming->data);
}

}  // namespace

Result<std::string> SpeechToText(const contract::ModuleContext& ctx, const ContextPtr& cancel, std::string_view wav,
                                 const Config& c) {
  auto pcm = PcmFromWAV(wav);
  if (!pcm) return Fail(pcm.error());
  auto conn = DialASR(ctx, cancel, c);
  if (!conn) return Fail(conn.error());
  auto& service = **conn;
  if (auto sent = service.Send(ASRFullRequest(1)); !sent) return Fail(sent.error());
  auto first = ReadAnswer(service, kFirstAnswerLimit);
  if (!first) return Fail(first.error());
  if (first->code != 0) return Fail(ASRServiceError("ASR 初始化失败", first->code, first->message));

  int32_t sequence = 2;
  // The last flag goes on the frame that reaches the end of the data: 16000 bytes make frames of
  // 6400, 6400 and 3200 bytes with sequences 2, 3 and 4, and 12800 bytes make just two full ones.
  for (size_t offset = 0; offset < pcm->size(); offset += kUploadFrameBytes, ++sequence) {
    const bool last = offset + kUploadFrameBytes >= pcm->size();
    const std::string_view chunk = std::string_view(*pcm).substr(offset, kUploadFrameBytes);
    if (auto sent = service.Send(ASRAudioRequest(sequence, chunk, last)); !sent) return Fail(sent.error());
  }
  std::string text;
  while (true) {
    auto answer = ReadAnswer(service, kUploadReadLimit);
    if (!answer) return Fail(answer.error());
    if (answer->code != 0) return Fail(ASRServiceError("ASR 错误", answer->code, answer->message));
    // Each non-empty text replaces the one before instead of being appended, and a final answer
    // without text keeps the last one heard.
    if (!answer->text.empty()) text = answer->text;
    if (answer->final) return text;
  }
}

std::string ASRTickets::Create(int64_t user_id, Config config) {
  const std::string ticket = crypto::RandomUUID();
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  // Tickets that were never used are swept out here, so the map does not grow with abandoned ones
  // while new ones are issued.
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires_at < now; });
  tickets_[ticket] = Ticket{user_id, std::move(config), now + kLifetime};
  return ticket;
}

std::optional<ASRTickets::Ticket> ASRTickets::Take(std::string_view ticket) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) return std::nullopt;
  Ticket found = std::move(it->second);
  // Lookup and removal happen under the same lock, so two requests with one ticket cannot both get
  // it.
  tickets_.erase(it);
  // A ticket is refused from the exact moment of expiry: issued at second 0, it works at 59 but
  // not at 60.
  if (!(clock_.Now() < found.expires_at)) return std::nullopt;
  return found;
}

// Counts expired tickets too, until Create sweeps them or Take removes them.
size_t ASRTickets::Size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

// The configuration is checked before the form is parsed, so an unconfigured service is reported
// without reading the recording. Failures on the way are answered as bad requests, including those
// of the speech service.
Result<Json> RecognizeUpload(const contract::ModuleContext& ctx, http::Request& r, const identity::User&) {
  auto config = EffectiveConfig(ctx, r);
  if (!config) return Fail(response::BadRequest(config.error().message));
  if (!RecognitionReady(*config)) return Fail(response::BadRequest(std::string(kNotConfigured)));
  auto form = http::ParseMultipart(r, kMaxRecordingBytes);
  if (!form) return Fail(response::BadRequest("音频文件过大或格式错误"));
  const http::UploadedFile* audio = (*form)->File("audio");
  if (!audio) return Fail(response::BadRequest("缺少录音文件"));
  auto bytes = audio->ReadAll();
  if (!bytes) return Fail(response::BadRequest("读取录音失败"));
  // A longer recording is cut to the limit and still recognized.
  if (bytes->size() > kMaxRecordingBytes) bytes->resize(kMaxRecordingBytes);
  auto text = SpeechToText(ctx, r.ctx, *bytes, *config);
  if (!text) return Fail(response::BadRequest("语音识别失败: " + text.error().message));
  return Json{{"text", *text}};
}

Result<Json> CreateASRTicket(const contract::ModuleContext& ctx, http::Request& r, const identity::User& user) {
  auto config = EffectiveConfig(ctx, r);
  if (!config) return Fail(response::BadRequest(config.error().message));
  if (!RecognitionReady(*config)) return Fail(response::BadRequest(std::string(kNotConfigured)));
  // The ticket keeps the configuration as resolved from this request's headers, so the stream
  // request needs nothing but the ticket.
  return Json{{"ticket", ctx.Service<ASRTickets>().Create(user.id, std::move(*config))}};
}

namespace {

// One live stream: the browser's socket (written by two tasks, so behind one lock) and the
// reader task's done signal.
class Bridge {
 public:
  explicit Bridge(std::unique_ptr<http::WebSocket> browser) : browser_(std::move(browser)) {}

  // Returns false when the write failed, which ReadService takes as the sign to stop.
  bool Send(const Json& message) {
    std::lock_guard lock(write_mu_);
    return browser_->WriteText(json::Dump(message)).has_value();
  }
  bool SendError(std::string_view text) { return Send(Json{{"type", "error"}, {"message", text}}); }

  http::WebSocket& browser() { return *browser_; }

  void MarkDone() {
    std::lock_guard lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  }
  // True when the reader finished within the wait.
  bool WaitDone(std::chrono::milliseconds wait) {
    std::unique_lock lock(done_mu_);
    // The predicate covers a reader that finished before the wait began as well as spurious
    // wake-ups; done_ is never reset, so later waits return at once.
    return done_cv_.wait_for(lock, wait, [&] { return done_; });
  }

 private:
  std::unique_ptr<http::WebSocket> browser_;
  std::mutex write_mu_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Reads the service's answers and passes their texts to the browser until the final one.
void ReadService(ASRConnection& service, const ContextPtr& bridge_ctx, Bridge& bridge) {
  while (true) {
    // The long limit leaves the ending of this read to finish in Bridged, which closes the
    // connection.
    auto incoming = service.Read(std::chrono::hours(24));
    if (!incoming) {
      // A read that fails after the context was cancelled belongs to the normal shutdown, so the
      // browser gets no error for it.
      if (!bridge_ctx->Done()) bridge.SendError("语音识别连接中断: " + incoming.error().message);
      break;
    }
    if (!incoming->binary) continue;
    auto answer = ParseASRMessage(incoming->data);
    if (!answer) {
      bridge.SendError(answer.error().message);
      break;
    }
    if (answer->code != 0) {
      bridge.SendError(ASRServiceError("语音识别失败", answer->code, answer->message).message);
      break;
    }
    // An empty interim text is dropped, but an empty final answer is still sent so that the
    // browser learns the stream has ended.
    if (!answer->text.empty() || answer->final) {
      if (!bridge.Send(Json{{"type", "result"}, {"text", answer->text}, {"final", answer->final}})) break;
    }
    if (answer->final) break;
  }
  // Every way out of the loop is a break and so passes here; a return inside it would leave
  // WaitDone waiting for its full limit.
  bridge.MarkDone();
}

// Matches a text frame such as {"type":"stop"}; malformed JSON and other types are simply not a
// stop.
bool IsStop(const http::WsMessage& m) {
  if (m.binary) return false;
  auto parsed = json::Parse(m.data);
  if (!parsed || !parsed->is_object()) return false;
  auto type = parsed->find("type");
  return type != parsed->end() && type->is_string() && type->get<std::string>() == "stop";
}

// From the upgrade to the end of the stream.
void Bridged(const contract::ModuleContext& ctx, const ContextPtr& request_ctx, Bridge& bridge, const Config& c) {
  const ASRTickets::Waits waits = ctx.Service<ASRTickets>().waits();
  auto dialled = DialASR(ctx, request_ctx, c);
  if (!dialled) {
    bridge.SendError("连接语音识别服务失败: " + dialled.error().message);
    return;
  }
  std::unique_ptr<ASRConnection> service = std::move(*dialled);
  // The handshake runs on this thread before the reader exists, so plain returns are still
  // possible and no one else reads from the service. The browser is told "ready" once the service
  // has accepted the request.
  if (auto sent = service->Send(ASRFullRequest(1)); !sent) {
    bridge.SendError("初始化语音识别失败: " + sent.error().message);
    return;
  }
  auto first = service->Read(kFirstAnswerLimit);
  if (!first) {
    bridge.SendError("读取语音识别初始化响应失败: " + first.error().message);
    return;
  }
  auto parsed = ParseASRMessage(first->data);
  if (!parsed) {
    bridge.SendError(parsed.error().message);
    return;
  }
  if (parsed->code != 0) {
    bridge.SendError(ASRServiceError("语音识别初始化失败", parsed->code, parsed->message).message);
    return;
  }
  if (!bridge.Send(Json{{"type", "ready"}, {"sample_rate", 16000}})) return;

  auto bridge_ctx = Context::WithCancel(request_ctx);
  // The lambda refers to locals of this function, and destroying a joinable std::thread terminates
  // the process, so every return from here on must go through finish.
  std::thread reader([&] { ReadService(*service, bridge_ctx, bridge); });
  auto finish = [&] {
    // Cancelling comes before closing so that the reader sees the cancelled context when its read
    // breaks off; joining comes last, as the reader still uses the connection and the bridge.
    bridge_ctx->Cancel();
    service->Close();
    reader.join();
  };

  int32_t sequence = 2;
  while (true) {
    auto message = bridge.browser().Read();
    if (!message) {
      (void)service->Send(ASRAudioRequest(sequence, "", true));
      // The browser is gone, but the closing frame was sent and the reader gets a short while, 2
      // seconds by default, to receive the final answer; the outcome no longer matters.
      bridge.WaitDone(waits.after_leave);
      return finish();
    }
    if (IsStop(*message)) break;
    // Other text frames and empty audio are skipped without using up a sequence number.
    if (!message->binary || message->data.empty()) continue;
    if (auto sent = service->Send(ASRAudioRequest(sequence, message->data, false)); !sent) {
      bridge.SendError("发送音频分片失败: " + sent.error().message);
      return finish();
    }
    ++sequence;
  }
  if (auto sent = service->Send(ASRAudioRequest(sequence, "", true)); !sent)
    bridge.SendError("结束语音识别失败: " + sent.error().message);
  // Returns at once when the reader has already finished; otherwise the final answer has 15
  // seconds by default.
  if (!bridge.WaitDone(waits.after_stop)) bridge.SendError("等待最终识别结果超时");
  finish();
}

}  // namespace

void StreamASR(const contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  // The ticket is used up before the remaining checks, so a failed upgrade needs a new one.
  auto ticket = ctx.Service<ASRTickets>().Take(str::Trim(r.Query("ticket")));
  if (!ticket) return response::WriteError(w, response::Forbidden(std::string(kBadTicket)));
  if (!RecognitionReady(ticket->config))
    return response::WriteError(w, response::BadRequest(std::string(kNotConfigured)));
  auto upgraded = http::Upgrade(w, r, false);
  if (!upgraded) {
    // Just an HTTP error is answered on the response writer; after any other upgrade failure
    // nothing more is written.
    if (upgraded.error().IsHTTP()) response::WriteError(w, upgraded.error());
    return;
  }
  Bridge bridge(std::move(*upgraded));
  Bridged(ctx, r.ctx, bridge, ticket->config);
  // Bridged has joined its reader by now, so nothing else writes to the socket when it closes.
  bridge.browser().Close();
}

}  // namespace orv::agent::voice
