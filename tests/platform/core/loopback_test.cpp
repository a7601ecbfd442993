/*
 * Checks which strings count as the local machine: a bare address, a host with an optional port,
 * and a URL that is either encrypted or stays local. Accepted and refused strings stand side by
 * side, with look-alike names among the refused.
 */
#include "platform/core/loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(Loopback, AddressesOfTheLoopbackInterface) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  // A name or an address with a port is refused here, though the host check below takes both.
  for (const char* no : {"10.0.0.1", "192.168.1.2", "::2", "::ffff:10.0.0.1", "localhost", "", "127.0.0.1:80"})
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
}

TEST(Loopback, HostsWithAndWithoutPort) {
  for (std::string host : {"127.0.0.1", "127.0.0.1:8006", "127.3.4.5", "localhost", "localhost:8006", "LOCALHOST",
                           "[::1]:8006", "[::1]", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  // The address must fill the whole host: 127.evil.com begins like one but is a name that DNS may
  // point anywhere.
  for (std::string host : {"", "10.0.0.1:8006", "evil.com", "localhost.evil.com", "127.0.0.1.evil.com",
                           "127.evil.com", "[::2]:80", "[::1]x", "[::1", "sub.localhost"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

TEST(Loopback, AddressesASecretMayGoTo) {
  for (std::string url : {"https://open.example.com/x", "HTTPS://a.example", "http://127.0.0.1:9/x", "http://localhost",
                          "HTTP://[::1]:80/p?q", "http://evil.example@127.0.0.1/"})
    EXPECT_TRUE(IsSecureOrLoopbackURL(url)) << url;
  for (std::string url : {"http://example.com", "http://127.0.0.1@evil.example/", "http://127.0.0.1.evil.example",
                          "https://", "http://", "ftp://127.0.0.1", "127.0.0.1", "ws://127.0.0.1", ""})
    EXPECT_FALSE(IsSecureOrLoopbackURL(url)) << url;
  // The extra arguments name the secure and the plain scheme; without them ws is refused above
  // even for a loopback address.
  EXPECT_TRUE(IsSecureOrLoopbackURL("wss://ws.example.com", "wss", "ws"));
  EXPECT_TRUE(IsSecureOrLoopbackURL("ws://localhost:81/ws", "wss", "ws"));
  EXPECT_FALSE(IsSecureOrLoopbackURL("ws://ws.example.com", "wss", "ws"));
}

}  // namespace
}  // namespace orv
