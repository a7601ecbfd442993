#pragma once
// SipHash-1-3: a keyed hash that nobody without the key can steer or predict, for hash tables
// that outside input fills and for checks only the key's holder can make.
//
//   const SipKey key = RandomSipKey();
//   uint64_t h = SipHash(key, "name");
#include <cstdint>
#include <string_view>

namespace orv {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

// A key from the system's random source.
SipKey RandomSipKey();

// Words are read in the machine's byte order: the values are for this machine's processes.
uint64_t SipHash(const SipKey& key, std::string_view bytes);

}  // namespace orv
