#pragma once
// A real server with two users, their sessions and the memory service over the server's own
// module context, in a fixed local time zone.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "modules/agent/memory/core/memory.h"
#include "modules/agent/session/records_fixture.h"

namespace orv::test {

// Sets TZ for the life of the object and makes the C library read it again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class MemoryTest : public SessionRoutesTest {
 protected:
  const orv::contract::ModuleContext& Ctx() { return server_.server().Context(); }
  agent::memory::Service Svc() { return agent::memory::Service(Ctx()); }

  // A new entry of the user; the test fails when it is refused.
  Json Entry(int64_t user_id, agent::memory::NewEntry entry) {
    auto v = Svc().Create(user_id, entry);
    EXPECT_TRUE(v) << entry.content << ": " << v.error().message;
    return v.value_or(Json::object());
  }
  int64_t EntryId(int64_t user_id, const std::string& content, const std::string& date = "") {
    return Entry(user_id, {.content = content, .memory_date = date})["id"].get<int64_t>();
  }

  // Eight hours east of UTC all year: a local day differs from the UTC day between 00:00 and
  // 08:00.
  ScopedTimeZone tz_{"CST-8"};
};

}  // namespace orv::test
