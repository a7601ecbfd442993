/*
 * Converts long-connection frames to and from protobuf bytes by hand and takes over connection
 * settings from a JSON object. Encoding appends to a string and has no failure path; decoding
 * moves a cursor that checks lengths before it advances, and a bad read ends the whole decode with
 * an error naming the part that broke. A header is a message nested in the frame, so each is built
 * or read as a byte string of its own.
 */
#include "modules/agent/feishu/wire.h"

#include <fmt/format.h>

#include "modules/agent/feishu/texts.h"

namespace orv::agent::feishu {

namespace {

// --- protobuf, by hand: varints and length-delimited fields ---

void PutVarint(std::string& out, uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow: 300
  // becomes AC 02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The key is written as one raw byte, field number << 3 | wire type, which holds only for fields
// up to 15. 0x2A is field 5 with wire type 2.
void PutBytes(std::string& out, uint8_t key, std::string_view bytes) {
  out.push_back(static_cast<char>(key));
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Keeps at <= in.size(), so in.size() - at cannot wrap below zero. The views it hands out point
// into the input, so callers copy what must outlive it.
struct Reader {
  std::string_view in;
  size_t at = 0;

  bool Done() const { return at >= in.size(); }
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    // Shifts 0 to 63 allow ten bytes; a tenth byte that still announces another one fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) return std::nullopt;
      const auto b = static_cast<uint8_t>(in[at++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> Bytes() {
    auto n = Varint();
    // The length is compared with what is left rather than added to at, so a huge value cannot
    // overflow past the check.
    if (!n || *n > in.size() - at) return std::nullopt;
    auto out = in.substr(at, *n);
    at += *n;
    return out;
  }
  // Skips a field of an unknown number by its wire type.
  bool Skip(uint64_t wire_type) {
    // Wire types 1 and 5 are fixed widths of 8 and 4 bytes. Groups (3 and 4) and undefined types
    // have no length to skip by, so they fail.
    switch (wire_type) {
      case 0: return Varint().has_value();
      case 1: if (in.size() - at < 8) return false; at += 8; return true;
      case 2: return Bytes().has_value();
      case 5: if (in.size() - at < 4) return false; at += 4; return true;
      default: return false;
    }
  }
};

Error Malformed(std::string_view what) { return Error{0, fmt::format("飞书长连接帧格式错误: {}", what), ErrorCode::kInvalid}; }

// Key and value may come in either order and a repeated one overwrites the earlier. Both must be
// present, but either may be empty.
Result<std::pair<std::string, std::string>> DecodeHeader(std::string_view bytes) {
  Reader r{bytes};
  std::pair<std::string, std::string> header;
  bool has_key = false, has_value = false;
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return Fail(Malformed("header tag"));
    const uint64_t field = *tag >> 3, wire = *tag & 7;
    if ((field == 1 || field == 2) && wire == 2) {
      auto text = r.Bytes();
      if (!text) return Fail(Malformed("header length"));
      (field == 1 ? header.first : header.second) = std::string(*text);
      (field == 1 ? has_key : has_value) = true;
    } else if (!r.Skip(wire)) {
      return Fail(Malformed("header field"));
    }
  }
  if (!has_key || !has_value) return Fail(Malformed("header without key or value"));
  return header;
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

std::string EncodeFrame(const Frame& frame) {
  std::string out;
  out.push_back(0x08);
  PutVarint(out, frame.seq_id);
  out.push_back(0x10);
  PutVarint(out, frame.log_id);
  out.push_back(0x18);
  // Widening to int64_t first sign-extends a negative number to ten bytes, as protobuf does for
  // int32; DecodeFrame's casts bring it back.
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.service)));
  out.push_back(0x20);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.method)));
  for (const auto& [key, value] : frame.headers) {
    std::string header;
    PutBytes(header, 0x0A, key);
    PutBytes(header, 0x12, value);
    PutBytes(out, 0x2A, header);
  }
  // Presence decides, not content: an optional holding "" is written with length 0 and stays
  // distinct from an unset one.
  if (frame.payload_encoding) PutBytes(out, 0x32, *frame.payload_encoding);
  if (frame.payload_type) PutBytes(out, 0x3A, *frame.payload_type);
  if (frame.payload) PutBytes(out, 0x42, *frame.payload);
  if (frame.log_id_new) PutBytes(out, 0x4A, *frame.log_id_new);
  return out;
}

Result<Frame> DecodeFrame(std::string_view bytes) {
  Reader r{bytes};
  Frame frame;
  unsigned seen = 0;
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return Fail(Malformed("tag"));
    const uint64_t field = *tag >> 3, wire = *tag & 7;
    // A known number with the wrong wire type falls through to Skip, so it does not count as seen.
    if (field >= 1 && field <= 4 && wire == 0) {
      auto v = r.Varint();
      if (!v) return Fail(Malformed("varint"));
      if (field == 1) frame.seq_id = *v;
      if (field == 2) frame.log_id = *v;
      if (field == 3) frame.service = static_cast<int32_t>(static_cast<int64_t>(*v));
      if (field == 4) frame.method = static_cast<int32_t>(static_cast<int64_t>(*v));
      seen |= 1u << field;
    } else if (field >= 5 && field <= 9 && wire == 2) {
      auto b = r.Bytes();
      if (!b) return Fail(Malformed("length"));
      switch (field) {
        case 5: {
          auto header = DecodeHeader(*b);
          if (!header) return Fail(header.error());
          frame.headers.push_back(std::move(*header));
          break;
        }
        case 6: frame.payload_encoding = std::string(*b); break;
        case 7: frame.payload_type = std::string(*b); break;
        case 8: frame.payload = std::string(*b); break;
        default: frame.log_id_new = std::string(*b); break;
      }
    } else if (!r.Skip(wire)) {
      return Fail(Malformed("field"));
    }
  }
  // 0x1E is bits 1 to 4. A field sent as 0 counts as present, since the bit records arrival and
  // not the value.
  if ((seen & 0x1E) != 0x1E) return Fail(Malformed("required field missing"));
  return frame;
}

void LinkConfig::Apply(const Json& c) {
  if (!c.is_object()) return;
  // Each setting is judged alone, so one missing or out-of-range wait does not keep the others
  // from being applied.
  auto wait = [&](const char* key, int64_t shortest, int64_t& into) {
    auto it = c.find(key);
    if (it == c.end() || !it->is_number()) return;
    const int64_t seconds = IntValue(*it);
    if (seconds >= shortest && seconds <= kLongestWait) into = seconds;
  };
  wait("PingInterval", 1, ping_interval);
  wait("ReconnectInterval", 1, reconnect_interval);
  wait("ReconnectNonce", 0, reconnect_nonce);
  if (auto it = c.find("ReconnectCount"); it != c.end() && it->is_number()) reconnect_count = IntValue(*it);
}

}  // namespace orv::agent::feishu
