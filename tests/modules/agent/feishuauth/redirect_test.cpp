/*
 * Checks how the OAuth callback address is put together: a base given to URI() is used if it is
 * not blank, otherwise the address last set by Configure, or the initial one. Either way the fixed
 * callback path is appended. The last test runs Configure against parallel URI() calls, which must
 * return one complete address or the other.
 */
#include "modules/agent/feishuauth/redirect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orv::feishuauth {
namespace {

const std::string kCallback = "/api/agent/feishu/oauth/callback";

// The address before the server assembly sets it.
TEST(RedirectTest, InitialAddress) {
  RedirectAddress address;
  EXPECT_EQ(address.URI(""), "http://127.0.0.1:8005" + kCallback);
  EXPECT_EQ(address.URI("   "), "http://127.0.0.1:8005" + kCallback);
}

TEST(RedirectTest, BaseGiven) {
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {
      {"  https://example.test//  ", "https://example.test" + kCallback},
      {"http://host:9000", "http://host:9000" + kCallback},
      {"http://host:9000/", "http://host:9000" + kCallback},
      {"http://host/prefix/", "http://host/prefix" + kCallback},
      {"\thttp://h\n", "http://h" + kCallback},
  };
  RedirectAddress address;
  // An address unlike any of the bases, so that falling back to it by mistake would show.
  address.Configure("192.168.1.5", 9);
  for (const auto& c : cases) EXPECT_EQ(address.URI(c.base), c.want) << c.base;
}

TEST(RedirectTest, Configure) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "http://127.0.0.1:8005"},
      {"", 8006, "http://127.0.0.1:8006"},
      {"   ", -1, "http://127.0.0.1:8005"},
      {"::", 8006, "http://127.0.0.1:8006"},
      {"[::]", 8006, "http://127.0.0.1:8006"},
      {" 0.0.0.0 ", 9000, "http://127.0.0.1:9000"},
      {"::1", 8006, "http://[::1]:8006"},
      {"[::1]", 8006, "http://[::1]:8006"},
      {"[[::1]]", 8006, "http://[::1]:8006"},
      {"fe80::1%eth0", 80, "http://[fe80::1%eth0]:80"},
      {"localhost", 9000, "http://localhost:9000"},
      {"127.0.0.1", 8005, "http://127.0.0.1:8005"},
      {"192.168.1.5", 1, "http://192.168.1.5:1"},
  };
  RedirectAddress address;
  for (const auto& c : cases) {
    address.Configure(c.host, c.port);
    EXPECT_EQ(address.URI(), c.want + kCallback) << c.host << " " << c.port;
    // A given base still wins over the configured address.
    EXPECT_EQ(address.URI("http://other"), "http://other" + kCallback);
  }
}

TEST(RedirectTest, ConcurrentReadsSeeWholeAddresses) {
  const std::string a = "http://127.0.0.1:8101" + kCallback;
  const std::string b = "http://[::1]:8102" + kCallback;
  RedirectAddress address;
  // Must come before the threads start: the initial address on port 8005 would count as bad.
  address.Configure("127.0.0.1", 8101);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        std::string got = address.URI();
        if (got != a && got != b) bad = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 2000; ++n) {
      if (n % 2) address.Configure("127.0.0.1", 8101);
      else address.Configure("::1", 8102);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace orv::feishuauth
