#pragma once
// A stand-in for the speech service on a loopback port, speaking both of its calls:
//   POST /api/v3/tts/unidirectional  answers the scripted JSON objects (Base64 PCM in "data"),
//                                    each written in two pieces, or a scripted status; it may
//                                    stall after its first object until the client leaves.
//   GET  /api/v3/sauc/bigmodel       a WebSocket of gzip frames: refuses a handshake missing
//                                    one of the five headers, answers the full request (type 9,
//                                    or a type 15 error), an interim text per audio frame when
//                                    asked, and the final answer after the last frame unless
//                                    told to hold it back.
// Every synthesis request and every decoded recognition frame is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/gzip.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/json/json.h"

namespace orv::fakes {

class SpeechService {
 public:
  struct SynthesisCall {
    std::vector<std::pair<std::string, std::string>> headers;
    Json body;
  };
  struct SynthesisScript {
    int status = 200;
    std::string error_body;
    std::vector<Json> objects;
    bool stall_after_first = false;  // hold the answer open after the first object
    std::string raw_body;            // sent as it is in place of the objects when not empty
  };
  // One frame the client sent, decoded.
  struct Frame {
    int type = 0;
    int flags = 0;
    int32_t sequence = 0;
    std::string payload;  // decompressed
  };
  struct RecognitionScript {
    int32_t init_error_code = 0;  // non-zero: the full request is answered with a type 15 frame
    std::string init_error_message;
    bool interim_per_audio = false;  // "interim <n>" after each audio frame
    std::optional<std::string> final_text = "你好世界";  // nullopt: no final answer
  };

  SpeechService() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake speech service: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~SpeechService() {
    Release();
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // Base64 PCM answer objects with the given code.
  static Json AudioObject(const std::string& pcm, int64_t code = 0) {
    return Json{{"code", code}, {"message", ""}, {"data", crypto::Base64Std(pcm)}};
  }

  void ScriptSynthesis(SynthesisScript s) {
    std::lock_guard lock(mu_);
    synthesis_ = std::move(s);
  }
  void ScriptRecognition(RecognitionScript s) {
    std::lock_guard lock(mu_);
    recognition_ = std::move(s);
  }
  // Ends a stalled synthesis answer.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<SynthesisCall> SynthesisCalls() const {
    std::lock_guard lock(mu_);
    return synthesis_calls_;
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::vector<std::pair<std::string, std::string>>> Handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }
  // Waits (up to 20 s) until a frame matching pred was received.
  template <class Pred>
  bool WaitForFrame(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& f : frames_)
        if (pred(f)) return true;
      return false;
    });
  }
  // Waits (up to 20 s) until a stalled synthesis saw its client leave.
  bool WaitForAbandonedSynthesis() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return abandoned_; });
  }

  // A frame as the service writes it.
  static std::string ServiceFrame(int type, int flags, int32_t sequence, const Json& payload, int32_t code = 0) {
    std::string body = crypto::GzipBytes(payload.is_null() ? std::string() : json::Dump(payload));
    std::string f{0x11, static_cast<char>(type << 4 | flags), 0x11, 0x00};
    if (flags & 1) f += BE32(static_cast<uint32_t>(sequence));
    if (type == 11) f += BE32(static_cast<uint32_t>(sequence));
    if (type == 15) f += BE32(static_cast<uint32_t>(code));
    f += BE32(static_cast<uint32_t>(body.size()));
    return f + body;
  }
  static std::string BE32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }

 private:
  static constexpr const char* kHandshakeHeaders[] = {"X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Connect-Id",
                                                       "X-Api-Access-Key", "X-Api-App-Key"};

  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST" && r.path == "/api/v3/tts/unidirectional") return Synthesize(w, r);
    if (r.method == "GET" && r.path == "/api/v3/sauc/bigmodel") return Recognize(w, r);
    http::NotFound(w);
  }

  void Synthesize(http::ResponseWriter& w, http::Request& r) {
    SynthesisScript script;
    {
      std::lock_guard lock(mu_);
      auto body = json::Parse(r.body);
      synthesis_calls_.push_back({r.headers.All(), body ? *body : Json()});
      script = synthesis_;
    }
    if (script.status != 200) {
      w.WriteHeader(script.status);
      w.Write(script.error_body);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    if (!script.raw_body.empty()) {
      w.Write(script.raw_body);
      return;
    }
    for (size_t i = 0; i < script.objects.size(); ++i) {
      const std::string text = json::Dump(script.objects[i]) + "\n";
      const size_t half = text.size() / 2;
      if (!w.Write(text.substr(0, half)) || !w.Flush()) return;
      if (!w.Write(text.substr(half)) || !w.Flush()) return;
      if (i == 0 && script.stall_after_first) {
        std::unique_lock lock(mu_);
        // The request's end wakes no one here, so look at it now and then.
        for (int i = 0; i < 200 && !released_ && !r.ctx->Done(); ++i) cv_.wait_for(lock, std::chrono::milliseconds(100));
        abandoned_ = r.ctx->Done();
        cv_.notify_all();
        return;
      }
    }
  }

  static std::optional<Frame> Decode(std::string_view data) {
    if (data.size() < 12) return std::nullopt;
    Frame f;
    f.type = static_cast<uint8_t>(data[1]) >> 4;
    f.flags = static_cast<uint8_t>(data[1]) & 0x0F;
    auto be = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24 |
             static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8 | static_cast<uint8_t>(data[at + 3]);
    };
    f.sequence = static_cast<int32_t>(be(4));
    const uint32_t size = be(8);
    if (data.size() != 12 + static_cast<size_t>(size)) return std::nullopt;
    auto plain = crypto::GunzipBytes(data.substr(12));
    if (!plain) return std::nullopt;
    f.payload = std::move(*plain);
    return f;
  }

  void Recognize(http::ResponseWriter& w, http::Request& r) {
    for (const char* name : kHandshakeHeaders) {
      if (r.Header(name).empty()) {
        w.WriteHeader(401);
        w.Write("missing " + std::string(name));
        return;
      }
    }
    RecognitionScript script;
    {
      std::lock_guard lock(mu_);
      handshakes_.push_back(r.headers.All());
      script = recognition_;
    }
    auto upgraded = http::Upgrade(w, r);
    if (!upgraded) return;
    auto& ws = **upgraded;
    int audio_frames = 0;
    while (true) {
      auto message = ws.Read();
      if (!message) return;
      auto frame = Decode(message->data);
      {
        std::lock_guard lock(mu_);
        if (frame) frames_.push_back(*frame);
        cv_.notify_all();
      }
      if (!frame) continue;
      if (frame->type == 1) {
        if (script.init_error_code != 0) {
          (void)ws.WriteBinary(ServiceFrame(15, 0, 0, Json{{"message", script.init_error_message}}, script.init_error_code));
        } else {
          (void)ws.WriteBinary(ServiceFrame(9, 1, 1, Json{{"code", 0}, {"result", {{"text", ""}}}}));
        }
        continue;
      }
      ++audio_frames;
      const bool last = (frame->flags & 2) != 0;
      if (!last && script.interim_per_audio)
        (void)ws.WriteBinary(ServiceFrame(9, 1, frame->sequence,
                                          Json{{"result", {{"text", "interim " + std::to_string(audio_frames)}}}}));
      if (last && script.final_text)
        (void)ws.WriteBinary(ServiceFrame(9, 3, frame->sequence, Json{{"result", {{"text", *script.final_text}}}}));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SynthesisScript synthesis_;
  RecognitionScript recognition_;
  bool released_ = false;
  bool abandoned_ = false;
  std::vector<SynthesisCall> synthesis_calls_;
  std::vector<Frame> frames_;
  std::vector<std::vector<std::pair<std::string, std::string>>> handshakes_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
