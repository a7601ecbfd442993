#pragma once
// What the open platform sends on the event long connection, read by hand: the frames (two
// small protobuf messages) and the connection settings of the endpoint's answer and of each
// pong. Pure codecs: nothing here does I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishu {

// One frame of the long connection. Fields 1 to 4 are always written.
struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;  // 0 control, 1 data
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;
  std::optional<std::string> log_id_new;

  // The first header of the key, "" when there is none.
  std::string Header(std::string_view key) const;
};

std::string EncodeFrame(const Frame& frame);
// Any field order; unknown fields skipped by wire type; a length past the end, or a frame
// without fields 1 to 4, fails.
Result<Frame> DecodeFrame(std::string_view bytes);

// The platform's connection settings, in seconds.
struct LinkConfig {
  // The longest wait the platform may ask for; the shortest is 1 s (the nonce may be 0).
  static constexpr int64_t kLongestWait = 3600;

  int64_t ping_interval = 120;
  int64_t reconnect_count = -1;  // -1: no end
  int64_t reconnect_interval = 120;
  int64_t reconnect_nonce = 30;
  // A ClientConfig object's numbers replace ours: the count any number, the waits only within
  // their bounds (a value outside them keeps the current one).
  void Apply(const Json& client_config);
};

}  // namespace orv::agent::feishu
