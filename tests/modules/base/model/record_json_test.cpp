/*
 * Checks how a described record becomes JSON, using the Sample record from the test support code.
 * One test fixes the full set and order of keys; the other sets a single member on a new Sample in
 * each case and compares just that key, so a failure points to one kind of member.
 */
#include <gtest/gtest.h>

#include "common/record/json_text.h"
#include "support/described_record.h"

namespace orv::base::model {
namespace {

using test::Sample;
using record::ToJson;

// Lists keys in the order the object holds them, which is what makes the comparisons of order
// below possible.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// main_part is missing from the list because it is unset. The secret member has no key, and the
// search of the whole text shows that its value does not appear elsewhere either.
TEST(RecordToJson, MembersInDeclaredOrderUnderTheirJsonNames) {
  Sample s;
  s.secret = "hidden";
  Json j = ToJson(s);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "created_at", "updated_at", "count", "owner_id", "enabled",
                                               "ratio", "title", "state", "parent_id", "done_at", "due", "options",
                                               "tags", "payload", "type", "parts"}));
  EXPECT_FALSE(j.dump().contains("hidden"));
}

// Text columns holding JSON never make the conversion fail. An object or array column with empty,
// broken or wrongly shaped text gives {} or [], while a free value column keeps text that is not
// JSON as a string and gives null when empty.
TEST(RecordToJson, EachMemberKind) {
  const Time t = Time::Parse("2024-05-06T07:08:09.5Z").value();
  struct Case {
    std::string name;
    // Changes one member of a new Sample. Cases with an empty body test the default value instead.
    std::function<void(Sample&)> set;
    std::string key;
    Json want;
  } cases[] = {
      {"int", [](Sample& s) { s.count = -3; }, "count", -3},
      {"bool", [](Sample& s) { s.enabled = false; }, "enabled", false},
      {"real", [](Sample& s) { s.ratio = 0.25; }, "ratio", 0.25},
      {"text", [](Sample& s) { s.title = "ä\"b"; }, "title", "ä\"b"},
      {"enum-like text", [](Sample& s) { s.state = "done"; }, "state", "done"},
      {"optional int absent", [](Sample&) {}, "parent_id", nullptr},
      {"optional int", [](Sample& s) { s.parent_id = 0; }, "parent_id", 0},
      {"optional time absent", [](Sample&) {}, "done_at", nullptr},
      {"optional time", [&](Sample& s) { s.done_at = t; }, "done_at", "2024-05-06T07:08:09.5Z"},
      {"zero time", [](Sample&) {}, "due", "0001-01-01T00:00:00Z"},
      {"time", [&](Sample& s) { s.due = t; }, "due", "2024-05-06T07:08:09.5Z"},
      {"object text", [](Sample& s) { s.options_json = R"({"b":1,"a":[2]})"; }, "options", Json::parse(R"({"a":[2],"b":1})")},
      {"object text empty", [](Sample&) {}, "options", Json::object()},
      {"object text not an object", [](Sample& s) { s.options_json = "[1]"; }, "options", Json::object()},
      {"object text invalid", [](Sample& s) { s.options_json = "{"; }, "options", Json::object()},
      {"array text", [](Sample& s) { s.tags_json = R"(["x","y"])"; }, "tags", Json::array({"x", "y"})},
      {"array text empty", [](Sample&) {}, "tags", Json::array()},
      {"array text not a list", [](Sample& s) { s.tags_json = "{}"; }, "tags", Json::array()},
      {"value text", [](Sample& s) { s.payload = "42"; }, "payload", 42},
      {"value text empty", [](Sample&) {}, "payload", nullptr},
      {"value text not JSON", [](Sample& s) { s.payload = "plain words"; }, "payload", "plain words"},
      {"renamed", [](Sample& s) { s.kind = "group"; }, "type", "group"},
      {"relation list", [](Sample& s) { s.parts = {{1, "a"}, {2, "b"}}; }, "parts",
       Json::parse(R"([{"id":1,"label":"a"},{"id":2,"label":"b"}])")},
      {"relation present", [](Sample& s) { s.main_part = std::make_shared<test::Part>(test::Part{3, "c"}); },
       "main_part", Json::parse(R"({"id":3,"label":"c"})")},
  };
  for (const auto& c : cases) {
    Sample s;
    c.set(s);
    Json j = ToJson(s);
    // Must come before the lookup: j[c.key] would add a missing key as null, and the cases that
    // expect null would then pass without the member.
    ASSERT_TRUE(j.contains(c.key)) << c.name;
    // Compares the printed text, which is stricter than comparing values: 42 and 42.0 are equal as
    // numbers but print differently. The options case stores "b" before "a" and expects "a" first,
    // so the order in the stored text does not show.
    EXPECT_EQ(json::Dump(j[c.key]), json::Dump(c.want)) << c.name;
  }
  EXPECT_FALSE(ToJson(Sample{}).contains("main_part"));  // an absent relation is left out
  Sample with_part;
  // Even a part with default values counts as present, and its key comes after all the others.
  with_part.main_part = std::make_shared<test::Part>();
  EXPECT_EQ(Keys(ToJson(with_part)).back(), "main_part");
}

}  // namespace
}  // namespace orv::base::model
