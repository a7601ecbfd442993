/*
 * Tests how a cached user access token is found and judged still valid. Token files are written
 * under a temporary folder, then read back with a time passed in as a number, so no test depends
 * on the clock. ReadCachedUserToken handles one file, and UserAccessToken tries the session's
 * file, then the open id's.
 */
#include "modules/agent/feishuapi/user_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "modules/agent/feishuauth/token_cache.h"
#include "support/test_support.h"

namespace orv::agent::feishuapi {
namespace {

class UserTokenTest : public ::testing::Test {
 protected:
  // Points LOCALAPPDATA at the temporary folder, so the real cache is not touched. data_ must be
  // declared before env_, which takes its path.
  UserTokenTest() : env_("LOCALAPPDATA", data_.path().c_str()) {}

  void Cache(const std::string& key, const std::string& text) {
    ::orv::test::WriteFile(feishuauth::TokenCachePath("cli_a1", key), text);
  }

  test::TempDir data_;
  test::ScopedEnv env_;
  secret::KeyCache keys_;
};

TEST_F(UserTokenTest, ExpiryMargin) {
  constexpr int64_t T = 1'700'000'000;
  Cache("session_s1", R"({"access_token": "u-1", "cached_at": 1700000000, "expires_in": 7200})");
  // A token counts as expired 300 s early: 7200 - 300 = 6900, so 6899 s after caching it still
  // works and at 6900 s it does not.
  EXPECT_TRUE(ReadCachedUserToken("cli_a1", "session_s1", T + 6899));
  EXPECT_FALSE(ReadCachedUserToken("cli_a1", "session_s1", T + 6900));
  // Without "expires_in" (or with 0) a file stays valid whatever its age.
  Cache("ou_forever", R"({"access_token": "u-2", "cached_at": 1})");
  EXPECT_TRUE(ReadCachedUserToken("cli_a1", "ou_forever", T * 2));
  Cache("broken", "not json");
  EXPECT_FALSE(ReadCachedUserToken("cli_a1", "broken", T));
  EXPECT_FALSE(ReadCachedUserToken("cli_a1", "", T));
  EXPECT_FALSE(ReadCachedUserToken("", "session_s1", T));
  // The folder is the owner's alone.
  struct stat st{};
  const auto folder = std::filesystem::path(feishuauth::TokenCachePath("cli_a1", "x")).parent_path();
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserTokenTest, SessionKeyThenOpenID) {
  constexpr int64_t T = 1'700'000'000;
  Cache("session_s1", R"({"access_token": "u-session", "cached_at": 1700000000, "expires_in": 7200})");
  Cache("ou_x", R"({"access_token": "u-open", "cached_at": 1700000000, "expires_in": 7200})");
  EXPECT_EQ(UserAccessToken(keys_, "cli_a1", "s1", "ou_x", T), "u-session");
  // An expired session token falls back to the open id's.
  EXPECT_EQ(UserAccessToken(keys_, "cli_a1", "s1", "ou_x", T + 6900), "");
  Cache("session_s1", R"({"access_token": "u-old", "cached_at": 1600000000, "expires_in": 7200})");
  // Now just the session's token is old, so the open id's is used.
  EXPECT_EQ(UserAccessToken(keys_, "cli_a1", "s1", "ou_x", T), "u-open");
  // Never the app-wide file without a key.
  Cache("", R"({"access_token": "u-app-wide"})");
  EXPECT_EQ(UserAccessToken(keys_, "cli_a1", "s2", "", T), "");
  // A sealed token opens with the data key.
  Cache("session_s3", R"({"access_token": ")" + *secret::Seal(keys_, "u-sealed") + R"("})");
  EXPECT_EQ(UserAccessToken(keys_, "cli_a1", "s3", "", T), "u-sealed");
}

}  // namespace
}  // namespace orv::agent::feishuapi
