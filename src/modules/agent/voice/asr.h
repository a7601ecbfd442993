#pragma once
// Speech recognition: uploaded WAV recordings (POST "/voice/asr") and live browser audio
// bridged to the speech service (GET "/voice/asr/stream", opened with a one-use ticket).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/contract/context.h"
#include "common/identity/user.h"
#include "modules/agent/voice/config.h"
#include "modules/agent/voice/wire.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

inline constexpr size_t kMaxRecordingBytes = 20ull << 20;
inline constexpr size_t kUploadFrameBytes = 6400;  // 200 ms of 16 kHz 16-bit mono
inline constexpr std::chrono::seconds kUploadReadLimit{90};
// The wait for the service's first answer after the full request, in both ways.
inline constexpr std::chrono::seconds kFirstAnswerLimit{45};

// One recognition session for a recording: the last non-empty text, "" when nothing was heard.
Result<std::string> SpeechToText(const contract::ModuleContext& ctx, const ContextPtr& cancel, std::string_view wav,
                                 const Config& c);

// The one-use tickets that open a live stream, and the waits at a stream's end. A service of
// the module context; a test puts one on its own clock and waits in place.
class ASRTickets {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  struct Waits {
    std::chrono::milliseconds after_stop{15'000};   // for the final answer after "stop"
    std::chrono::milliseconds after_leave{2'000};   // after the browser left
  };
  struct Ticket {
    int64_t user_id = 0;
    Config config;
    ElapsedClock::TimePoint expires_at;
  };

  ASRTickets() = default;
  ASRTickets(ElapsedClock clock, Waits waits) : clock_(std::move(clock)), waits_(waits) {}

  // Drops the expired tickets and stores a new one for 60 seconds.
  std::string Create(int64_t user_id, Config config);
  // Removes the ticket whether it is valid or not; the ticket when it was there and unexpired.
  std::optional<Ticket> Take(std::string_view ticket);
  size_t Size() const;
  const Waits& waits() const { return waits_; }

 private:
  ElapsedClock clock_;
  Waits waits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ticket> tickets_;
};

Result<Json> RecognizeUpload(const contract::ModuleContext& ctx, http::Request& r, const identity::User& user);
Result<Json> CreateASRTicket(const contract::ModuleContext& ctx, http::Request& r, const identity::User& user);
void StreamASR(const contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace orv::agent::voice
