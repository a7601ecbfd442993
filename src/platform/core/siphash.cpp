/*
 * Absorbs a byte string into four 64-bit words keyed with k0 and k1, one mixing round for each
 * eight-byte word and three more at the end, then folds the four into one 64-bit hash.
 */
#include "platform/core/siphash.h"

#include <bit>
#include <cstring>
#include <random>

namespace orv {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void Take(uint64_t word) {
    v3 ^= word;
    Round();
    v0 ^= word;
  }
};

}  // namespace

SipKey RandomSipKey() {
  std::random_device device;
  auto word = [&] { return (static_cast<uint64_t>(device()) << 32) | device(); };
  return {word(), word()};
}

uint64_t SipHash(const SipKey& key, std::string_view bytes) {
  SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
             0x7465646279746573ULL ^ key.k1};
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    s.Take(word);
  }
  uint64_t last = 0;
  if (whole < bytes.size()) std::memcpy(&last, bytes.data() + whole, bytes.size() - whole);
  // The length modulo 256 goes into the top byte, so "abc" and "abc" plus a zero byte, which leave
  // the same tail bytes, still differ there: 3 against 4.
  s.Take(last | (static_cast<uint64_t>(bytes.size()) << 56));
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orv
