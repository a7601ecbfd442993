// The rules of one pushed item, its time, and the relay address rule.
#include "modules/agent/session/push_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/json/json.h"

namespace orv::agent::session {
namespace {

// Holds just the three fields an item cannot do without, so a case built from it fails for the one
// thing it changes.
Json Valid() { return Json{{"platform", "qq"}, {"sender_name", "张三"}, {"text", "你好"}}; }

// Takes its base by value, so calls can be nested and no case alters another's item.
Json With(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

Json Without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

// Repeats a whole string, which a character of several bytes needs; std::string's fill constructor
// repeats a single char.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PushItem, TheFirstFailingRuleGivesTheReason) {
  struct Case {
    std::string name;
    Json item;
    std::string reason;
  };
  // "source" stands in for a blank platform, so that case has to blank both. The last case breaks
  // two rules at once to fix which reason is given.
  const Case cases[] = {
      {"no platform", Without(Valid(), "platform"), "缺少 platform"},
      {"blank platform, blank source", With(With(Valid(), "platform", " "), "source", ""), "缺少 platform"},
      {"platform over 32 bytes", With(Valid(), "platform", std::string(33, 'p')), "platform 过长"},
      {"unknown conversation type", With(Valid(), "conversation_type", "channel"),
       "conversation_type 只支持 group 或 private"},
      {"no sender name", Without(Valid(), "sender_name"), "缺少 sender_name"},
      {"blank text", With(Valid(), "text", "  \n"), "消息内容不能为空"},
      {"50001 characters", With(Valid(), "text", Repeat("字", 50001)), "消息内容超过 50000 字"},
      {"a time with a fraction", With(Valid(), "sent_at", 1700000000.5), "sent_at 时间格式错误"},
      {"a time as an object", With(Valid(), "sent_at", Json::object()), "sent_at 时间格式错误"},
      {"a time as words", With(Valid(), "sent_at", "yesterday"), "sent_at 时间格式错误"},
      {"platform reasons come before sender reasons", Without(Without(Valid(), "platform"), "sender_name"),
       "缺少 platform"},
  };
  for (const auto& c : cases) {
    auto m = NormalizePushedMessage(c.item);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message, c.reason) << c.name;
  }
  // Both limits include their last value. The text limit counts characters, not bytes: 50000 of
  // these take 150000 bytes in UTF-8 and still pass, while the platform limit counts bytes.
  EXPECT_TRUE(NormalizePushedMessage(With(Valid(), "text", Repeat("字", 50000))));
  EXPECT_TRUE(NormalizePushedMessage(With(Valid(), "platform", std::string(32, 'p'))));
}

TEST(PushItem, AlternativeKeysNamesAndTheStoredText) {
  struct Case {
    Json item;
    std::string platform;
    std::string type;
    std::string text;
  };
  // The platform is trimmed and lowercased, and a blank one gives way to "source". "p2p" and a
  // missing type both mean private, "Chat_Group" means group. Known platforms appear under their
  // Chinese names, an unknown one as given, and a group without a name gets a general word for it.
  // "weixin" keeps its own key but shows the same name as "wechat".
  const Case cases[] = {
      {Json{{"platform", " WeChat "}, {"sender_name", "张三"}, {"text", "在吗"}}, "wechat", "private", "微信的张三：在吗"},
      {Json{{"platform", ""}, {"source", "LARK"}, {"chat_type", "p2p"}, {"sender_name", "李四"}, {"content", "好"}},
       "lark", "private", "飞书的李四：好"},
      {Json{{"platform", "slackish"}, {"conversation_type", "Chat_Group"}, {"chat_name", "研发"}, {"sender_name", "王五"},
            {"text", " 上线 "}},
       "slackish", "group", "slackish的研发的王五：上线"},
      {Json{{"platform", "weixin"}, {"chat_type", "group"}, {"sender_name", "赵六"}, {"text", "散会"}}, "weixin", "group",
       "微信群聊的赵六：散会"},
  };
  for (const auto& c : cases) {
    auto m = NormalizePushedMessage(c.item);
    ASSERT_TRUE(m) << json::Dump(c.item);
    EXPECT_EQ(m->platform, c.platform);
    EXPECT_EQ(m->conversation_type, c.type);
    EXPECT_EQ(FormatPushedText(*m), c.text);
  }
  // A key that is present but blank does not hide its alternative: " " gives way to "m9" and "" to
  // "c1".
  auto ids = NormalizePushedMessage(
      Json{{"platform", "qq"}, {"sender_name", "a"}, {"text", "b"}, {"external_message_id", " "}, {"message_id", "m9"},
           {"conversation_id", ""}, {"chat_id", "c1"}});
  EXPECT_EQ(ids->external_id, "m9");
  EXPECT_EQ(ids->conversation_id, "c1");
}

TEST(PushItem, TimesFollowTheNumberAndTextRules) {
  // ParsePushTime takes a pointer so that an absent field can be told from a value; the null
  // pointer is tried further down.
  auto at = [](const Json& v) { return ParsePushTime(&v); };
  // Expects a parsed time near the present: whole nanoseconds in 64 bits reach only to the year
  // 2262.
  auto nanos_of = [](const std::optional<PushTime>& t) { return t->unix_seconds * 1'000'000'000 + t->nanos; };
  // Up to 100000000000 a number counts seconds, above it milliseconds.
  EXPECT_EQ(nanos_of(at(100'000'000'001)), 100'000'000'001LL * 1'000'000);
  EXPECT_EQ(at(1'700'000'000)->unix_seconds, 1'700'000'000);
  EXPECT_EQ(nanos_of(at(1'700'000'000'123)), 1'700'000'000'123LL * 1'000'000);
  // Digits in a string follow the same rule as a number.
  EXPECT_EQ(at("1700000000")->unix_seconds, 1'700'000'000);
  EXPECT_EQ(nanos_of(at("2026-03-04T05:06:07.250Z")), Time::Parse("2026-03-04T05:06:07.25Z")->UnixNano());
  EXPECT_EQ(at("2026-03-04T05:06:07.250Z")->db_text, "2026-03-04 05:06:07.25+00:00");
  // Eight hours ahead of UTC, so the instant falls on the evening before, at 21:06:07. The stored
  // text below still keeps the sender's clock and offset.
  EXPECT_EQ(at("2026-03-04T05:06:07+08:00")->unix_seconds, Time::Parse("2026-03-03T21:06:07Z")->Unix());
  EXPECT_EQ(at("2026-03-04T05:06:07+08:00")->db_text, "2026-03-04 05:06:07+08:00");

  // Forms without a zone are local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2 is March.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  // Leaves it to mktime to find out whether daylight saving applies on that day.
  tm.tm_isdst = -1;
  const int64_t local = std::mktime(&tm);
  EXPECT_EQ(at("2026-03-04 05:06")->unix_seconds, local);
  EXPECT_EQ(at("2026-03-04 05:06:09")->unix_seconds, local + 9);

  const Time now_time = Time::Now();
  const int64_t now = now_time.Unix();
  const Json null_value = nullptr;
  const Json blank = "  ";
  // An absent field, null and blank text all mean the present moment. The cast gives the three
  // list entries one type, without which the loop would not compile.
  for (const Json* v : {static_cast<const Json*>(nullptr), &null_value, &blank}) {
    auto t = ParsePushTime(v);
    ASSERT_TRUE(t);
    // Allows for the clock moving on between the two readings.
    EXPECT_LE(std::abs(t->unix_seconds - now), 5);
    EXPECT_EQ(t->offset_seconds, now_time.offset_seconds);
  }
  // Past Time's span (2262) a time is still kept, as far as the stored text writes years: the
  // greatest integers and texts whose offset moves them out of the year 9999 (or before 0) are
  // refused, never wrapped around.
  EXPECT_EQ(at("2300-01-01T00:00:00Z")->db_text, "2300-01-01 00:00:00+00:00");
  // The last value still read as seconds; one more would be milliseconds.
  EXPECT_EQ(at("100000000000")->unix_seconds, 100'000'000'000);
  EXPECT_TRUE(at("9999-12-31 12:00"));
  // 23:30 at an offset of -01:00 is already 00:30 UTC in the year 10000, and 00:30 at +01:00 is
  // 23:30 UTC on the day before the year 0 begins.
  for (const Json& far : {Json(INT64_MAX), Json(INT64_MIN), Json("-9223372036854775808"),
                          Json("9999-12-31T23:30:00-01:00"), Json("0000-01-01T00:30:00+01:00")}) {
    EXPECT_FALSE(at(far)) << json::Dump(far);
  }
  // Negative numbers are times before 1970, so -1 is no error mark.
  EXPECT_EQ(at(-1)->unix_seconds, -1);
  // A date without a time, a month 13, and values that are neither text nor whole numbers are
  // refused instead of being replaced by the present.
  for (const Json& bad : {Json("2026-03-04"), Json("2026-13-04 05:06"), Json(true), Json::array(), Json(1.5)}) {
    EXPECT_FALSE(at(bad)) << json::Dump(bad);
  }
}

TEST(PushItem, DecodingTheBodyShapes) {
  // A list gives its elements and an object with a "messages" list gives that list. When
  // "messages" is null or absent, the object itself is the one item; any other shape is an error.
  EXPECT_EQ(DecodePushedMessages(R"([{"a":1},{"b":2}])")->size(), 2u);
  EXPECT_EQ(DecodePushedMessages(R"({"messages":[{"a":1}]})")->size(), 1u);
  EXPECT_EQ(DecodePushedMessages(R"({"messages":null,"platform":"qq"})")->size(), 1u);
  EXPECT_EQ(DecodePushedMessages(R"({"platform":"qq"})")->front()["platform"], "qq");
  EXPECT_EQ(DecodePushedMessages(R"({"messages":"x"})").error().message, "消息格式错误");
  EXPECT_EQ(DecodePushedMessages("42").error().message, "消息格式错误");
}

TEST(PushItem, TheExternalKeySeparatesItsParts) {
  EXPECT_EQ(PushExternalKey("s1", "qq", "m1").size(), 64u);
  // Joined without a separator, both would read "qqm1", and two different messages would count as
  // one.
  EXPECT_NE(PushExternalKey("s1", "qq", "m1"), PushExternalKey("s1", "q", "qm1"));
  // The session is part of the key, so the same message may be stored once in each of two
  // sessions.
  EXPECT_NE(PushExternalKey("s1", "qq", "m1"), PushExternalKey("s2", "qq", "m1"));
}

TEST(PushRelayAddress, OnlyAddressesOfThisMachine) {
  struct Case {
    std::string given;
    std::string result;  // or the error
    bool ok;
  };
  // An empty address passes. Spaces around it and the fragment go, the scheme is lowercased, and
  // the host's spelling and the query stay. The host is compared as a whole: a name that merely
  // begins with "localhost" fails, and in front of an "@" stands user information, not the host.
  // The entire 127 range counts as this machine, but of the IPv6 addresses here only ::1 does.
  const Case cases[] = {
      {"", "", true},
      {"  http://127.0.0.1:5031/api/v1/push/messages  ", "http://127.0.0.1:5031/api/v1/push/messages", true},
      {"HTTPS://LocalHost:9/x?y=1#z", "https://LocalHost:9/x?y=1", true},
      {"http://127.8.9.10", "http://127.8.9.10", true},
      {"http://[::1]:5031/s", "http://[::1]:5031/s", true},
      {"http://10.0.0.2:5031/s", "SSE 地址仅支持本机地址", false},
      {"http://[::2]/s", "SSE 地址仅支持本机地址", false},
      {"http://localhost.example.com/s", "SSE 地址仅支持本机地址", false},
      {"http://127.0.0.1@evil.example/s", "SSE 地址仅支持本机地址", false},
      {"ws://127.0.0.1/s", "SSE 地址格式错误", false},
      {"/relative/path", "SSE 地址格式错误", false},
      {"http:///nohost", "SSE 地址格式错误", false},
      {"http://127.0.0.1:port/s", "SSE 地址格式错误", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeRelayURL(c.given);
    // Stops the test on a mismatch, because the next line reads the value or the error according
    // to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.given;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.result) << c.given;
  }
}

}  // namespace
}  // namespace orv::agent::session
