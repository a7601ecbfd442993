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
// The last hex digits of a transient name check the whole name before them: a name is the
// kit's only with the check that the kit computed for it, so a user's
// ".draft.tmp-0123456789abcdef" (an editor's, a checkout's, a shell's), or a suffix the kit made
// copied onto another name, is a file like any other, listed, served and never swept.
constexpr size_t kCheckDigits = 8;
constexpr size_t kUuidDigits = 36;  // of a staging name, dashes counted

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

// The check of a transient name: 32 bits of the keyed hash of the whole name before it, so a
// check seen on one name makes no other name the kit's.
std::string CheckDigits(std::string_view head) {
  const SipKey key{Key().k0.load(std::memory_order_relaxed), Key().k1.load(std::memory_order_relaxed)};
  const auto hash = static_cast<uint32_t>(SipHash(key, head));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kCheckDigits, '0');
  for (size_t i = 0; i < kCheckDigits; ++i) out[kCheckDigits - 1 - i] = kHex[(hash >> (4 * i)) & 15];
  return out;
}

// A name whose last kCheckDigits check all of it before them, and whose digits (its last
// `digits` characters but dashes) are lower-case hex.
bool IsChecked(std::string_view name, size_t digits) {
  if (name.size() < digits || digits <= kCheckDigits) return false;
  for (const char c : name.substr(name.size() - digits))
    if (c != '-' && !(('0' <= c && c <= '9') || ('a' <= c && c <= 'f'))) return false;
  const size_t head = name.size() - kCheckDigits;
  return name.substr(head) == CheckDigits(name.substr(0, head));
}

// Random lower-case hex digits.
std::string RandomDigits(size_t count) {
  std::string random;
  while (random.size() < count) random += RandomSuffix();
  random.resize(count);
  return random;
}

// head followed by random digits and the check of all of it.
std::string Checked(std::string head, size_t digits = kSuffixDigits) {
  head += RandomDigits(digits - kCheckDigits);
  return head + CheckDigits(head);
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
      IsChecked(name, kSuffixDigits))
    return true;
  if (name.starts_with(kRemovingPrefix))
    return name.size() == kRemovingPrefix.size() + kSuffixDigits && IsChecked(name, kSuffixDigits);
  return name.starts_with(kStagingPrefix) && IsUuid(name.substr(kStagingPrefix.size())) &&
         IsChecked(name, kUuidDigits);
}

std::string StagingFolderName() {
  // The uuid's last group (12 digits) ends with the check: 8-4-4-4 random, then 4 and the check.
  const std::string hex = RandomDigits(28);
  const std::string head = std::string(kStagingPrefix) + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                           hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20, 4);
  return head + CheckDigits(head);
}

std::string TemporaryNameFor(std::string_view name) {
  const std::string head = std::string(name.size() + kTemporaryMark.size() + kSuffixDigits < 250 ? "." + std::string(name) : "") +
                           std::string(kTemporaryMark);
  return Checked(head);
}

std::string RemovingName() { return Checked(std::string(kRemovingPrefix)); }

}  // namespace orv::confined
