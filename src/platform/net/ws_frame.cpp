#include "platform/net/ws_frame.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::net::ws {

namespace {

constexpr size_t kMaxControlPayload = 125;

uint64_t BigEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

bool IsControl(Opcode op) { return static_cast<uint8_t>(op) & 0x8; }

bool IsKnown(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// The codes a close frame may carry: the defined ones and those of applications.
bool IsValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

struct FrameDecoder::Header {
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  size_t size = 0;     // of the header itself
  uint64_t length = 0;  // of the payload
};

size_t FrameDecoder::Decode(std::string_view bytes, FrameSink& sink) {
  size_t used = 0;
  while (!stopped_) {
    std::string_view rest = bytes.substr(used);
    auto header = ReadHeader(rest);
    if (!header || rest.size() - header->size < header->length) break;
    used += header->size + header->length;
    if (!Deliver(*header, rest.substr(header->size, header->length), sink)) stopped_ = true;
  }
  return used;
}

std::optional<FrameDecoder::Header> FrameDecoder::ReadHeader(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto first = static_cast<uint8_t>(bytes[0]);
  auto second = static_cast<uint8_t>(bytes[1]);
  auto refuse = [this](uint16_t close_code, std::string text) -> std::optional<Header> {
    Refuse(close_code, std::move(text));
    return std::nullopt;
  };
  Header h;
  h.fin = first & 0x80;
  h.opcode = static_cast<Opcode>(first & 0x0F);
  h.length = second & 0x7F;
  h.size = h.length == 126 ? 4 : h.length == 127 ? 10 : 2;
  if (first & 0x70) return refuse(kCloseProtocolError, "a frame with reserved bits set");
  if (!IsKnown(first & 0x0F))
    return refuse(kCloseProtocolError, fmt::format("a frame of unknown opcode {}", first & 0x0F));
  if (second & 0x80) return refuse(kCloseProtocolError, "a masked frame from the server");
  if (IsControl(h.opcode) && (!h.fin || h.length > kMaxControlPayload))
    return refuse(kCloseProtocolError, "a fragmented or oversized control frame");
  if (bytes.size() < h.size) return std::nullopt;
  if (h.size == 4) {
    h.length = BigEndian(bytes.substr(2, 2));
    if (h.length < 126) return refuse(kCloseProtocolError, "a frame length longer than needed");
  } else if (h.size == 10) {
    h.length = BigEndian(bytes.substr(2, 8));
    if (h.length >> 63 || h.length <= 0xFFFF)
      return refuse(kCloseProtocolError, "a frame length out of its form");
  }
  if (!IsControl(h.opcode)) {
    size_t so_far = h.opcode == Opcode::kContinuation ? partial_.size() : 0;  // never past the cap
    if (h.length > max_message_bytes_ - so_far)
      return refuse(kCloseTooBig, fmt::format("a message larger than {} bytes", max_message_bytes_));
  }
  return h;
}

bool FrameDecoder::Deliver(const Header& header, std::string_view payload, FrameSink& sink) {
  switch (header.opcode) {
    case Opcode::kPing:
      return sink.OnControl(Control::kPing, payload);
    case Opcode::kPong:
      return sink.OnControl(Control::kPong, payload);
    case Opcode::kClose: {
      if (payload.empty()) {
        sink.OnClose(kCloseNoStatus, {});
        return false;  // nothing counts after the close
      }
      if (payload.size() == 1) return Refuse(kCloseProtocolError, "a close frame with half a code");
      auto code = static_cast<uint16_t>(BigEndian(payload.substr(0, 2)));
      if (!IsValidCloseCode(code)) return Refuse(kCloseProtocolError, fmt::format("a close frame with code {}", code));
      std::string_view reason = payload.substr(2);
      if (!str::IsValidUTF8(reason)) return Refuse(kCloseInvalidText, "a close reason that is not UTF-8");
      sink.OnClose(code, reason);
      return false;  // nothing counts after the close
    }
    case Opcode::kText:
    case Opcode::kBinary: {
      if (in_message_) return Refuse(kCloseProtocolError, "a new message inside a fragmented one");
      Kind kind = header.opcode == Opcode::kText ? Kind::kText : Kind::kBinary;
      if (header.fin) return Finish(kind, std::string(payload), sink);
      in_message_ = true;
      partial_kind_ = kind;
      partial_.assign(payload);
      return true;
    }
    case Opcode::kContinuation:
      if (!in_message_) return Refuse(kCloseProtocolError, "a continuation frame outside a message");
      partial_.append(payload);
      if (!header.fin) return true;
      in_message_ = false;
      return Finish(partial_kind_, std::exchange(partial_, {}), sink);
  }
  return Refuse(kCloseProtocolError, "a frame of unknown opcode");  // not reached: ReadHeader checked it
}

bool FrameDecoder::Finish(Kind kind, std::string data, FrameSink& sink) {
  if (kind == Kind::kText && !str::IsValidUTF8(data)) return Refuse(kCloseInvalidText, "a text message that is not UTF-8");
  return sink.OnMessage(Message{kind, std::move(data)});
}

bool FrameDecoder::Refuse(uint16_t close_code, std::string text) {
  fault_ = FrameFault{close_code, std::move(text)};
  stopped_ = true;
  return false;
}

void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, std::array<uint8_t, 4> mask) {
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else {
    int length_bytes = n <= 0xFFFF ? 2 : 8;
    out.push_back(static_cast<char>(0x80 | (length_bytes == 2 ? 126 : 127)));
    for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return payload;
}

std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha1(), nullptr);
  return crypto::Base64Std(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
}

}  // namespace orv::net::ws
