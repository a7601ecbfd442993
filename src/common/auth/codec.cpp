/*
 * Turns bytes into Base64 text and back, and hashes them into hexadecimal text. One encoder serves
 * both alphabets, and both URL decoders end in the same table lookup; the padded form first checks
 * and strips its "=" signs. Malformed text gives nullopt, while empty text decodes to an empty
 * string.
 */
#include "common/auth/codec.h"

#include <openssl/sha.h>

#include <array>

namespace orv::auth {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, which unpadded output does
  // not fill.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte fills two characters: "A" (0x41) shifted to 0x410000 gives 16 and 16, so "QQ", or
  // "QQ==" with padding.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// Decodes unpadded text of the URL alphabet; lengths of 1 mod 4 cannot occur.
std::optional<std::string> DecodeRawURL(std::string_view in) {
  // -1 marks bytes outside the alphabet, "=" included, so padding that reaches this decoder is
  // refused.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kURL[k])] = k;
    return t;
  }();
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Older bits may be shifted out of the 32-bit accumulator; they were written already, as fewer
    // than 8 stay pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string Base64URLRaw(std::string_view bytes) { return Encode(bytes, kURL, false); }

std::optional<std::string> DecodeBase64URLRaw(std::string_view text) { return DecodeRawURL(text); }

std::optional<std::string> DecodeBase64URLPadded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // At most two "=" were stripped, so one still here is a third or stands inside the text.
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  // "xx==" and "xxx=" are the only padded endings; "x===" is no valid group.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return DecodeRawURL(body);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace orv::auth
