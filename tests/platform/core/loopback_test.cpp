#include "platform/core/loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(Loopback, AddressesOfTheLoopbackInterface) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  for (const char* no : {"10.0.0.1", "192.168.1.2", "::2", "::ffff:10.0.0.1", "localhost", "", "127.0.0.1:80"})
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
}

TEST(Loopback, HostsWithAndWithoutPort) {
  for (std::string host : {"127.0.0.1", "127.0.0.1:8006", "127.3.4.5", "localhost", "localhost:8006", "LOCALHOST",
                           "[::1]:8006", "[::1]", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (std::string host : {"", "10.0.0.1:8006", "evil.com", "localhost.evil.com", "127.0.0.1.evil.com",
                           "127.evil.com", "[::2]:80", "[::1]x", "[::1", "sub.localhost"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace orv
