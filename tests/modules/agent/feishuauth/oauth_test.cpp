/*
 * Checks the parts of an OAuth login: expiring one-time states, the default scope list, the
 * authorize URL and the base address in front of it. The state test owns the clock: OAuthStates
 * reads a local variable through a lambda, so changing that variable moves time. Create hands out
 * a state and Consume trades it back for the stored login, once. The URL test compares literal
 * text, because parameter order and escaping matter.
 */
#include "modules/agent/feishuauth/oauth.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::feishuauth {
namespace {

TEST(OAuthStatesTest, CreateAndConsume) {
  int64_t now = 1'700'000'000;
  OAuthStates states([&now] { return now; });
  auto a = states.Create("cli_1", "secret", "session_s1", "", 7);
  auto b = states.Create("cli_1", "secret", "session_s1", "im:chat", 7);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    // 43 characters are what 32 bytes take in base64url without padding.
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  auto first = states.Consume(*a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_id, "cli_1");
  EXPECT_EQ(first->token_cache_key, "session_s1");
  EXPECT_EQ(first->scopes, DefaultScopes());
  EXPECT_EQ(first->user_id, 7);
  EXPECT_EQ(first->expires_at, 1'700'000'600.0);
  EXPECT_FALSE(states.Consume(*a));  // once
  EXPECT_FALSE(states.Consume("never-issued"));

  now += 600;
  // b was made at 1'700'000'000 and expires at 1'700'000'600, which is exactly now: the last
  // second still counts.
  EXPECT_TRUE(states.Consume(*b));
  auto c = states.Create("cli_1", "secret", "k", "", 1);
  now += 601;
  EXPECT_FALSE(states.Consume(*c));  // expired, and gone
  // At this time c would be valid again, so a refusal shows that the expired Consume removed it.
  now -= 601;
  EXPECT_FALSE(states.Consume(*c));
}

TEST(OAuthStatesTest, DefaultScopes) {
  std::string scopes(DefaultScopes());
  std::set<std::string> distinct;
  size_t start = 0, count = 0;
  while (start < scopes.size()) {
    size_t blank = scopes.find(' ', start);
    // For the last scope blank is npos, so blank - start is a huge count, which substr cuts to the
    // rest of the string.
    distinct.insert(scopes.substr(start, blank - start));
    ++count;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  EXPECT_EQ(count, 165u);
  EXPECT_EQ(distinct.size(), 165u);
  EXPECT_TRUE(scopes.starts_with("approval:approval:readonly approval:instance:read"));
  EXPECT_TRUE(scopes.ends_with("wiki:wiki wiki:wiki:readonly"));
}

TEST(OAuthURLTest, Query) {
  const std::string url = OAuthURL("https://open.feishu.cn", "cli_1", "http://127.0.0.1:8005/api/agent/feishu/oauth/callback",
                                   "", "st-1");
  const std::string prefix = "https://open.feishu.cn/open-apis/authen/v1/authorize?";
  ASSERT_TRUE(url.starts_with(prefix));
  const std::string query = url.substr(prefix.size());
  EXPECT_TRUE(query.starts_with("app_id=cli_1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8005%2Fapi%2Fagent%2Ffeishu%2Foauth%2Fcallback"
                                "&response_type=code&scope=approval%3Aapproval%3Areadonly+approval%3Ainstance%3Aread+"))
      << query;
  EXPECT_TRUE(query.ends_with("wiki%3Awiki+wiki%3Awiki%3Areadonly&state=st-1")) << query;
  EXPECT_EQ(query.find(' '), std::string::npos);
  EXPECT_EQ(OAuthURL("http://127.0.0.1:9", "a b", "r", "x y", "s"),
            "http://127.0.0.1:9/open-apis/authen/v1/authorize?app_id=a+b&redirect_uri=r&response_type=code&scope=x+y&state=s");
}

TEST(OpenBaseURLTest, Setting) {
  config::Settings settings;
  EXPECT_EQ(OpenBaseURL(settings), "https://open.feishu.cn");
  // Outer blanks and the whole run of trailing slashes are dropped.
  settings.Sys.Extra["feishu_open_base_url"] = " http://127.0.0.1:5000// ";
  EXPECT_EQ(OpenBaseURL(settings), "http://127.0.0.1:5000");
}

}  // namespace
}  // namespace orv::feishuauth
