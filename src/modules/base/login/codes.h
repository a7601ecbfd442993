#pragma once
// Six-digit e-mail codes held in memory, one per purpose and address; the store is a service of
// the module context.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/result.h"

namespace orv::base::login {

inline constexpr std::string_view kPurposeRegister = "register";
inline constexpr std::string_view kPurposePasswordReset = "password_reset";

class CodeStore {
 public:
  explicit CodeStore(ElapsedClock clock = ElapsedClock()) : clock_(std::move(clock)) {}
  static constexpr auto kLifetime = std::chrono::minutes(5);
  static constexpr auto kResendAfter = std::chrono::seconds(60);
  static constexpr int kMaxWrongTries = 5;

  // A new code, replacing any earlier one; 429 while the last one is under 60 seconds old.
  Result<std::string> Issue(std::string_view email, std::string_view purpose);
  // Whether the code is right; a right code is used up, and so is one after five wrong tries.
  bool Verify(std::string_view email, std::string_view purpose, std::string_view code);
  void Delete(std::string_view email, std::string_view purpose);

 private:
  struct Entry {
    std::string code;
    ElapsedClock::TimePoint expiry;
    ElapsedClock::TimePoint sent_at;
    int wrong_tries = 0;
  };
  static std::string Key(std::string_view email, std::string_view purpose);
  ElapsedClock::TimePoint Now() const { return clock_.Now(); }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  ElapsedClock clock_;
};

// n decimal digits from the secure random source, each uniformly drawn.
Result<std::string> RandomDigits(int n);

}  // namespace orv::base::login
