/*
 * Checks that GunzipBytes returns what GzipBytes packed, and that text which is not gzip, cut
 * short, empty or too large when unpacked is refused.
 */
#include "platform/crypto/gzip.h"

#include <gtest/gtest.h>

namespace orv::crypto {
namespace {

TEST(Gzip, RoundTripsAndRefusesWhatIsNoGzip) {
  const std::string big(100'000, 'a');
  for (const std::string& plain : {std::string(), std::string("你好"), big, std::string("\0\x01\xff", 3)}) {
    const std::string gz = GzipBytes(plain);
    // A 10-byte header and an 8-byte trailer surround even empty content.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    auto back = GunzipBytes(gz);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // Two members one after the other read as one content.
  auto joined = GunzipBytes(GzipBytes("ab") + GzipBytes("cd"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "abcd");

  const std::string gz = GzipBytes(big);
  EXPECT_FALSE(GunzipBytes("plain text"));
  EXPECT_FALSE(GunzipBytes(gz.substr(0, gz.size() / 2))) << "cut short";
  // The cap applies to the unpacked size, 100'000 bytes here, not to the small input.
  EXPECT_FALSE(GunzipBytes(gz, 1000)) << "grows past the cap";
  EXPECT_FALSE(GunzipBytes(""));
}

}  // namespace
}  // namespace orv::crypto
