/*
 * Checks how query text, path parameters and JSON bodies become typed values, and how answers are
 * wrapped, on requests built by hand without a server. Query values that cannot be used fall back
 * to a default, while a bad path parameter or body is an error with status 400.
 */
#include <gtest/gtest.h>

#include "common/auth/request.h"
#include "common/response/envelope.h"

namespace orv::auth {
namespace {

http::Request WithQuery(std::string query) {
  http::Request r;
  r.raw_query = std::move(query);
  return r;
}

// The offset is (page - 1) * size, so page 3 of 50 starts at 100. A size of 0 or less becomes 20
// and one above 1000 becomes 1000. Encoded blanks around a number are dropped: "%202%20" is 2.
TEST(Paging, QueryValuesAreClamped) {
  struct Case {
    const char* query;
    int page, size;
    int64_t offset;
  } cases[] = {
      {"", 1, 20, 0},
      {"page=3&page_size=50", 3, 50, 100},
      {"page=0", 1, 20, 0},
      {"page=-2&page_size=0", 1, 20, 0},
      {"page_size=5000", 1, 1000, 0},
      {"page_size=-3", 1, 20, 0},
      {"page=abc&page_size=1.5", 1, 20, 0},
      {"page=%202%20&page_size=+10", 2, 10, 10},
  };
  for (const auto& c : cases) {
    Page p = PageParams(WithQuery(c.query));
    EXPECT_EQ(p.page, c.page) << c.query;
    EXPECT_EQ(p.page_size, c.size) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
  // Rounds up: 45 rows at 20 a page fill two pages and start a third.
  EXPECT_EQ(Pages(45, 20), 3);
  EXPECT_EQ(Pages(40, 20), 2);
  EXPECT_EQ(Pages(0, 20), 0);
}

TEST(Paging, IntQueryKeepsZeroAndNegatives) {
  // The last value does not fit in 32 bits and must come through whole. Text and an empty value
  // give the default, just like a missing key.
  auto r = WithQuery("a=0&b=-7&c=x&d=&e=99999999999");
  EXPECT_EQ(IntQuery(r, "a", 5), 0);
  EXPECT_EQ(IntQuery(r, "b", 5), -7);
  EXPECT_EQ(IntQuery(r, "c", 5), 5);
  EXPECT_EQ(IntQuery(r, "d", 5), 5);
  EXPECT_EQ(IntQuery(r, "e", 5), 99999999999);
  EXPECT_EQ(IntQuery(r, "missing", 5), 5);
}

TEST(PathParams, OnlyUnsignedDecimalNumbers) {
  http::Request r;
  // The last value is 2^64 - 1, the largest that 64 unsigned bits hold; one more is refused below.
  for (const char* good : {"0", "42", "18446744073709551615"}) {
    r.params["id"] = good;
    auto v = PathID(r, "id");
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(std::to_string(*v), good);
  }
  for (const char* bad : {"", "-1", "+1", "1a", "abc", " 1", "18446744073709551616", "0x10"}) {
    r.params["id"] = bad;
    auto v = PathID(r, "id");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().status, 400);
    EXPECT_EQ(v.error().message, "路径参数错误");
  }
}

TEST(Bodies, ObjectsOnlyAndTypedMembers) {
  http::Request r;
  // "[]", "\"x\"" and "null" are valid JSON but no objects, so they are refused like broken text.
  for (const char* bad : {"", "[]", "\"x\"", "{", "null"}) {
    r.body = bad;
    auto b = DecodeJSONBody(r);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().status, 400);
    EXPECT_EQ(b.error().message, "请求参数错误");
  }
  r.body = R"({"s":"x","n":null,"i":5,"b":true,"wrong":1})";
  auto body = DecodeJSONBody(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(*BodyString(*body, "s"), "x");
  // Null and absent both read as empty text, while a number in place of text is an error.
  EXPECT_EQ(*BodyString(*body, "n"), "");
  EXPECT_EQ(*BodyString(*body, "absent"), "");
  EXPECT_FALSE(BodyString(*body, "wrong"));
  // The first star takes the result, which may be an error; the second takes the value, which may
  // be absent.
  EXPECT_EQ(**BodyInt(*body, "i"), 5);
  EXPECT_FALSE(BodyInt(*body, "s"));
  EXPECT_TRUE(**BodyBool(*body, "b"));
  // Null is no error here: the result is good but holds no value, unlike false.
  EXPECT_FALSE(*BodyBool(*body, "n"));
}

TEST(Envelopes, DataOnlyWhenGivenAndPagesComputed) {
  EXPECT_EQ(json::Dump(response::ApiResponse(true, "操作成功")), R"({"success":true,"message":"操作成功"})");
  // An empty array still counts as given data, so the member is written.
  EXPECT_EQ(json::Dump(response::ApiResponse(false, "x", Json::array())), R"({"success":false,"message":"x","data":[]})");
  EXPECT_EQ(json::Dump(response::PageResponse(Json::array(), 45, 2, 20)),
            R"({"items":[],"total":45,"page":2,"page_size":20,"pages":3})");
}

}  // namespace
}  // namespace orv::auth
