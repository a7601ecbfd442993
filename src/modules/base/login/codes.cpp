/*
 * Draws the e-mail codes and keeps them in a map until they are used, replaced, expired or guessed
 * wrong too often. Issue, Verify and Delete build the same key from purpose and address and work
 * under one mutex, so two requests cannot both use up one code.
 */
#include "modules/base/login/codes.h"

#include "common/response/response.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::base::login {

// Byte 137 gives '7', while 253 is skipped. A further block is drawn if skipping leaves too few
// digits. n must not be negative.
Result<std::string> RandomDigits(int n) {
  std::string out;
  out.reserve(n);
  while (static_cast<int>(out.size()) < n) {
    auto buf = crypto::RandomBytes(32);
    if (!buf) return Fail(buf.error());
    for (char c : *buf) {
      const auto b = static_cast<unsigned char>(c);
      // 250 is the largest multiple of 10 that fits a byte; higher values would favour 0-5.
      if (b >= 250) continue;
      out += static_cast<char>('0' + b % 10);
      if (static_cast<int>(out.size()) == n) break;
    }
  }
  return out;
}

std::string CodeStore::Key(std::string_view email, std::string_view purpose) {
  return std::string(purpose) + ":" + str::ToLower(str::Trim(email));
}

Result<std::string> CodeStore::Issue(std::string_view email, std::string_view purpose) {
  const std::string key = Key(email, purpose);
  std::lock_guard lock(mu_);
  const auto now = Now();
  // Sweeping here bounds the map without a timer.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiry < now; });
  if (auto it = entries_.find(key); it != entries_.end() && now - it->second.sent_at < kResendAfter)
    return Fail(response::HTTPError(429, "发送过于频繁，请60秒后再试"));
  auto code = RandomDigits(6);
  if (!code) return Fail(code.error());
  entries_[key] = Entry{*code, now + kLifetime, now, 0};
  return *code;
}

bool CodeStore::Verify(std::string_view email, std::string_view purpose, std::string_view code) {
  const std::string key = Key(email, purpose);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expiry < Now()) return false;
  if (str::Trim(code) == it->second.code) {
    entries_.erase(it);
    return true;
  }
  // The fifth wrong try removes the entry, so even the right code fails afterwards.
  if (++it->second.wrong_tries >= kMaxWrongTries) entries_.erase(it);
  return false;
}

void CodeStore::Delete(std::string_view email, std::string_view purpose) {
  std::lock_guard lock(mu_);
  entries_.erase(Key(email, purpose));
}


}  // namespace orv::base::login
