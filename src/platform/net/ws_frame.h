#pragma once
// The WebSocket framing of the client's side, apart from any socket: the decoder of the
// server's frames and the encoder of the client's (masked) ones, and the keys of the upgrade.
// The connection (websocket.cpp) feeds the decoder whatever the stream gives, so every
// message already received is handed out in one pass.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::net::ws {

enum class Kind { kText, kBinary };
enum class Control { kPing, kPong };

struct Message {
  Kind kind = Kind::kText;
  std::string data;  // the whole message: its fragments joined
};

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes this side sends or reads specially.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // a close frame without a code (never sent)
inline constexpr uint16_t kCloseInvalidText = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// What the decoder hands out, in the order of the frames. A handler that returns false stops
// the decoding after its frame (the connection is over).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool OnMessage(Message message) = 0;
  virtual bool OnControl(Control kind, std::string_view payload) = 0;
  // The other side's close: its code (kCloseNoStatus when it gave none) and reason.
  virtual bool OnClose(uint16_t code, std::string_view reason) = 0;
};

// Why the server's frames were refused, and the close code to answer with.
struct FrameFault {
  uint16_t close_code = kCloseProtocolError;
  std::string text;
};

// Decodes the frames a server sends: unmasked, control frames possibly between the fragments
// of a message, text checked as UTF-8 once whole, every message at most max_message_bytes
// (refused from its frame header on, before its payload is in).
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Hands out every whole frame at the front of bytes and returns how many bytes they took;
  // the rest is the start of a frame, to be given again with what follows it. After a fault
  // (Fault()), a close frame, or a handler's false, it takes nothing more.
  size_t Decode(std::string_view bytes, FrameSink& sink);

  const std::optional<FrameFault>& Fault() const { return fault_; }

 private:
  struct Header;
  // The frame header at the front of bytes: nullopt while incomplete; a refused one sets fault_.
  std::optional<Header> ReadHeader(std::string_view bytes);
  bool Deliver(const Header& header, std::string_view payload, FrameSink& sink);
  bool Finish(Kind kind, std::string data, FrameSink& sink);
  bool Refuse(uint16_t close_code, std::string text);

  size_t max_message_bytes_;
  bool in_message_ = false;  // a fragmented message is under way
  Kind partial_kind_ = Kind::kText;
  std::string partial_;      // its fragments so far
  bool stopped_ = false;
  std::optional<FrameFault> fault_;
};

// One client frame (FIN set), its payload masked with mask, appended to out.
void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, std::array<uint8_t, 4> mask);

// The payload of a close frame: the code and the reason (cut to fit a control frame).
std::string ClosePayload(uint16_t code, std::string_view reason);

// The Sec-WebSocket-Accept a server must answer to the key of an upgrade request.
std::string AcceptKey(std::string_view key);

}  // namespace orv::net::ws
