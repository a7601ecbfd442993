#include "platform/core/confined_internal.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/core/siphash.h"

namespace orv::confined {

namespace {

std::string RandomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Never short for 8 bytes once the pool is ready; the name only has to be unlikely taken.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// 8-4-4-4-12 hex digits.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s.substr(i, 1))) return false;
  }
  return true;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::string_view kRemovingPrefix = ".removing-";
constexpr std::string_view kStagingPrefix = ".install-";
constexpr size_t kSuffixDigits = 16;
// The last hex digits of a transient name's suffix check the ones before them: a name is the
// kit's only with the check that the kit computed, so a user's ".draft.tmp-0123456789abcdef" (an
// editor's, a checkout's, a shell's) is a file like any other, listed, served and never swept.
constexpr size_t kCheckDigits = 8;

struct TransientKey {
  std::atomic<uint64_t> k0, k1;
  TransientKey() {
    const SipKey own = RandomSipKey();
    k0 = own.k0;
    k1 = own.k1;
  }
};

TransientKey& Key() {
  static TransientKey key;
  return key;
}

// The check of a transient name's random digits: 32 bits of their keyed hash.
std::string CheckDigits(std::string_view random) {
  const SipKey key{Key().k0.load(std::memory_order_relaxed), Key().k1.load(std::memory_order_relaxed)};
  const auto hash = static_cast<uint32_t>(SipHash(key, random));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kCheckDigits, '0');
  for (size_t i = 0; i < kCheckDigits; ++i) out[kCheckDigits - 1 - i] = kHex[(hash >> (4 * i)) & 15];
  return out;
}

// Lower-case hex digits whose last kCheckDigits check the ones before them.
bool IsChecked(std::string_view digits) {
  if (digits.size() <= kCheckDigits || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return false;
  const size_t random = digits.size() - kCheckDigits;
  return digits.substr(random) == CheckDigits(digits.substr(0, random));
}

// The suffix of a transient name: random digits and their check.
std::string CheckedSuffix(size_t digits = kSuffixDigits) {
  std::string random;
  while (random.size() < digits - kCheckDigits) random += RandomSuffix();
  random.resize(digits - kCheckDigits);
  return random + CheckDigits(random);
}

}  // namespace

void SetTransientKey(std::string_view key) {
  uint64_t words[2] = {};
  std::memcpy(words, key.data(), std::min(key.size(), sizeof words));
  Key().k0.store(words[0], std::memory_order_relaxed);
  Key().k1.store(words[1], std::memory_order_relaxed);
}

bool HasTransient(const std::vector<std::string>& elements) {
  for (const std::string& element : elements)
    if (IsTransient(element)) return true;
  return false;
}

bool IsTransient(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const size_t temp_size = kTemporaryMark.size() + kSuffixDigits;
  if (name.size() >= temp_size && name.substr(name.size() - temp_size, kTemporaryMark.size()) == kTemporaryMark &&
      IsChecked(name.substr(name.size() - kSuffixDigits)))
    return true;
  if (name.starts_with(kRemovingPrefix))
    return name.size() == kRemovingPrefix.size() + kSuffixDigits && IsChecked(name.substr(kRemovingPrefix.size()));
  if (!name.starts_with(kStagingPrefix) || !IsUuid(name.substr(kStagingPrefix.size()))) return false;
  std::string digits(name.substr(kStagingPrefix.size()));
  std::erase(digits, '-');
  return IsChecked(digits);
}

std::string StagingFolderName() {
  const std::string hex = CheckedSuffix(32);
  return std::string(kStagingPrefix) + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string TemporaryNameFor(std::string_view name) {
  const std::string suffix = std::string(kTemporaryMark) + CheckedSuffix();
  return name.size() + suffix.size() < 250 ? "." + std::string(name) + suffix : suffix;
}

std::string RemovingName() { return std::string(kRemovingPrefix) + CheckedSuffix(); }

}  // namespace orv::confined
