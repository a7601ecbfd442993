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
#include "platform/crypto/gzip.h"
#include "platform/http/middleware.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/net/websocket.h"

namespace orv::agent::voice {

namespace {

constexpr std::string_view kSynthesisPath = "/api/v3/tts/unidirectional";
constexpr std::string_view kRecognitionPath = "/api/v3/sauc/bigmodel";
constexpr std::string_view kRecognitionResource = "volc.bigasr.sauc.duration";
constexpr std::string_view kNoExplanation = "服务端未返回错误说明";
constexpr size_t kErrorBodyBytes = 64 * 1024;
// One JSON object of the synthesis answer held while it arrives; audio comes in many.
constexpr size_t kMaxSynthesisObjectBytes = 32ull << 20;

// The I/O threads of the recognition connections, made on first use.
class VoiceIo {
 public:
  net::IoThreads& Threads() {
    std::lock_guard lock(mu_);
    if (!io_) io_ = std::make_unique<net::IoThreads>(2);
    return *io_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<net::IoThreads> io_;
};

std::string Explanation(std::string_view message) {
  std::string m = str::Trim(message);
  return m.empty() ? std::string(kNoExplanation) : m;
}

// Splits the synthesis answer into its JSON objects as the bytes arrive.
class ObjectStream {
 public:
  // Hands each whole object to on_object; stops at the first failure.
  Result<> Feed(std::string_view bytes, const std::function<Result<>(std::string_view)>& on_object) {
    for (char ch : bytes) {
      if (depth_ == 0) {
        if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
        if (ch != '{') return Fail(fmt::format("invalid character '{}' looking for beginning of value", ch));
      }
      pending_.push_back(ch);
      if (pending_.size() > kMaxSynthesisObjectBytes) return Fail("object too large");
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (ch == '\\') escaped_ = true;
        else if (ch == '"') in_string_ = false;
        continue;
      }
      if (ch == '"') in_string_ = true;
      else if (ch == '{' || ch == '[') ++depth_;
      else if ((ch == '}' || ch == ']') && --depth_ == 0) {
        std::string object;
        object.swap(pending_);
        if (auto ok = on_object(object); !ok) return ok;
      }
    }
    return Ok();
  }
  // Something of an object was left unfinished.
  bool Partial() const { return !pending_.empty(); }

 private:
  std::string pending_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

Json SynthesisBody(const VoiceItem& voice, std::string_view text) {
  return Json{{"user", {{"uid", crypto::RandomUUID()}}},
              {"req_params",
               {{"text", text},
                {"speaker", voice.id},
                {"speed_ratio", 1.0},
                {"volume_ratio", 0.5},
                {"audio_params", {{"format", "pcm"}, {"sample_rate", 24000}}}}}};
}

// One synthesis object: its audio to the consumer.
Result<> TakeSynthesisObject(std::string_view text, const ChunkConsumer& on_chunk, bool& delivered) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object())
    return Fail("解析火山语音流失败: " + (parsed ? std::string("json: cannot unmarshal into object") : parsed.error().message));
  const Json& o = *parsed;
  int64_t code = 0;
  if (auto it = o.find("code"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("解析火山语音流失败: json: cannot unmarshal code");
    code = it->get<int64_t>();
  }
  auto member_text = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto message = member_text("message");
  auto data = member_text("data");
  if (!message || !data) return Fail("解析火山语音流失败: json: cannot unmarshal string member");
  if (code != 0 && code != 20000000) return Fail(fmt::format("火山语音合成失败 ({})：{}", code, Explanation(*message)));
  const std::string b64 = str::Trim(*data);
  if (b64.empty()) return Ok();
  auto pcm = crypto::DecodeBase64Std(b64);
  if (!pcm) return Fail("解析火山音频数据失败: illegal base64 data");
  if (pcm->empty()) return Ok();
  delivered = true;
  return on_chunk(*pcm);
}

// A recognition connection on the network kit's WebSocket client: messages queue until read.
class KitConnection : public ASRConnection {
 public:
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
    conn_->Abort();
    // A reader waiting now ends at once rather than when the I/O thread reports the end.
    std::lock_guard lock(inbox_->mu);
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
  ObjectStream objects;
  req.on_headers = [&](const httpclient::Response& head) { status = head.status; };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      error_body.append(piece.substr(0, kErrorBodyBytes - error_body.size()));
      error_body_full = error_body.size() >= kErrorBodyBytes;
      return !error_body_full;
    }
    auto fed = objects.Feed(piece, [&](std::string_view object) { return TakeSynthesisObject(object, on_chunk, delivered); });
    if (!fed) stopped = fed.error();
    return fed.has_value();
  };
  auto resp = httpclient::Do(req);
  if (stopped) return Fail(*stopped);
  if (!resp && !error_body_full) return Fail(resp.error());
  if (resp) status = resp->status;
  if (status < 200 || status > 299)
    return Fail(fmt::format("火山语音合成请求失败 ({})：{}", status, str::Trim(error_body)));
  if (objects.Partial()) return Fail("解析火山语音流失败: unexpected EOF");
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
  options.headers = {{"X-Api-Resource-Id", std::string(kRecognitionResource)},
                     {"X-Api-Request-Id", crypto::RandomUUID()},
                     {"X-Api-Connect-Id", crypto::RandomUUID()},
                     {"X-Api-Access-Key", c.access_token},
                     {"X-Api-App-Key", c.app_id}};
  auto inbox = std::make_shared<KitConnection::Inbox>();
  net::ws::Handlers handlers;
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

std::string ASRPacket(const uint8_t (&header)[4], int32_t sequence, std::string_view payload) {
  const std::string compressed = crypto::GzipBytes(payload);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string frame(reinterpret_cast<const char*>(header), 4);
  frame += be32(static_cast<uint32_t>(sequence));
  frame += be32(static_cast<uint32_t>(compressed.size()));
  frame += compressed;
  return frame;
}

std::string ASRFullRequest(int32_t sequence) {
  static constexpr uint8_t kHeader[4] = {0x11, 0x11, 0x11, 0x00};
  const Json request{{"user", {{"uid", "vantrel"}}},
                     {"audio", {{"format", "pcm"}, {"codec", "raw"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}}},
                     {"request",
                      {{"model_name", "bigmodel"},
                       {"enable_itn", true},
                       {"enable_punc", true},
                       {"enable_ddc", true},
                       {"show_utterances", true}}}};
  return ASRPacket(kHeader, sequence, json::Dump(request));
}

std::string ASRAudioRequest(int32_t sequence, std::string_view pcm, bool last) {
  static constexpr uint8_t kAudio[4] = {0x11, 0x21, 0x01, 0x00};
  static constexpr uint8_t kLastAudio[4] = {0x11, 0x23, 0x01, 0x00};
  return last ? ASRPacket(kLastAudio, -sequence, pcm) : ASRPacket(kAudio, sequence, pcm);
}

namespace {

uint32_t ReadBE32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// A JSON value as text: a string as it is, anything else as JSON, null as nothing.
std::string FrameValueText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

// The first member present, not null and not blank, trimmed.
std::string FirstASRMessage(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    std::string text = str::Trim(FrameValueText(*it));
    if (!text.empty()) return text;
  }
  return "";
}

// A number cut toward zero; 0 for anything else.
int64_t MapInt(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace

Result<ASRMessage> ParseASRMessage(std::string_view frame) {
  if (frame.size() < 4) return Fail("ASR 返回包过短");
  const size_t header = (static_cast<uint8_t>(frame[0]) & 0x0F) * 4u;
  if (header < 4 || header > frame.size()) return Fail("ASR 返回包头错误");
  const uint8_t type = static_cast<uint8_t>(frame[1]) >> 4;
  const uint8_t flags = static_cast<uint8_t>(frame[1]) & 0x0F;
  const uint8_t serialisation = static_cast<uint8_t>(frame[2]) >> 4;
  const uint8_t compression = static_cast<uint8_t>(frame[2]) & 0x0F;
  ASRMessage out;
  out.final = (flags & 0x2) != 0;

  std::string_view rest = frame.substr(header);
  if ((flags & 0x1) && rest.size() >= 4) rest.remove_prefix(4);  // sequence number
  if ((flags & 0x4) && rest.size() >= 4) rest.remove_prefix(4);  // event number
  switch (type) {
    case 9:
      if (rest.size() < 4) return Fail("ASR 完整响应缺少长度字段");
      rest.remove_prefix(4);
      break;
    case 11:
      if (rest.size() < 4) return Fail("ASR 确认响应缺少序列号");
      rest.remove_prefix(4);
      if (rest.size() >= 4) rest.remove_prefix(4);
      break;
    case 15:
      if (rest.size() < 8) return Fail("ASR 错误响应格式不完整");
      out.code = static_cast<int32_t>(ReadBE32(rest));
      rest.remove_prefix(8);
      break;
    default:
      break;
  }
  std::string payload(rest);
  if (compression == 1) {
    auto plain = crypto::GunzipBytes(payload);
    if (!plain) return Fail(plain.error());
    payload = std::move(*plain);
  }
  if (serialisation == 1 && !payload.empty()) {
    auto parsed = json::Parse(payload);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into object");
    const Json& o = *parsed;
    if (out.code == 0) out.code = MapInt(o, "code");
    out.message = FirstASRMessage(o, {"message", "error", "payload_msg"});
    if (auto result = o.find("result"); result != o.end() && result->is_object()) {
      if (auto text = result->find("text"); text != result->end()) out.text = str::Trim(FrameValueText(*text));
    }
  }
  return out;
}

Error ASRServiceError(std::string_view prefix, int64_t code, std::string_view message) {
  return Error{0, fmt::format("{} ({}): {}", prefix, code, Explanation(message)), ErrorCode::kIO};
}

}  // namespace orv::agent::voice
