#pragma once
// The speech service's two calls: streamed synthesis over HTTPS (a sequence of JSON objects
// carrying Base64 PCM) and recognition over a WebSocket of gzip-compressed binary frames
// (their codecs are in wire.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/voice/config.h"
#include "modules/agent/voice/wire.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::agent::voice {

// The service's address: the [sys] setting "voice_service_url", else the build setting; https,
// or http to a loopback host (tests).
Result<std::string> ServiceURL(const config::Settings& settings);

// Synthesis: each decoded chunk of PCM (24 kHz, mono, 16-bit) goes to on_chunk as it arrives;
// an error from on_chunk ends the call with that error.
using ChunkConsumer = std::function<Result<>(std::string_view pcm)>;
Result<> StreamTextToSpeech(const contract::ModuleContext& ctx, const ContextPtr& cancel, const Config& c,
                            const VoiceItem& voice, std::string_view text, const ChunkConsumer& on_chunk);

// An open recognition connection: one writer and one reader at a time.
class ASRConnection {
 public:
  virtual ~ASRConnection() = default;
  virtual Result<> Send(std::string frame) = 0;
  // The next message from the service; fails when the connection ended, or nothing came
  // within the wait.
  struct Incoming {
    bool binary = false;
    std::string data;
  };
  virtual Result<Incoming> Read(std::chrono::milliseconds wait) = 0;
  virtual void Close() = 0;
};

inline constexpr std::chrono::seconds kASRHandshakeLimit{45};
Result<std::unique_ptr<ASRConnection>> DialASR(const contract::ModuleContext& ctx, const ContextPtr& cancel,
                                               const Config& c);

}  // namespace orv::agent::voice
