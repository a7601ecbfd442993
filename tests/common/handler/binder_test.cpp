#include <gtest/gtest.h>

#include "common/handler/body.h"
#include "support/described_record.h"

namespace orv::handler {
namespace {

using test::Sample;

const Binder<Sample>& SampleBinder() {
  using S = Sample;
  static const auto b = Binder<S>::Of(AsId(&S::owner_id), &S::count, &S::enabled, &S::title, &S::state,
                                      &S::parent_id, &S::done_at, &S::options_json, &S::kind);
  return b;
}

TEST(BinderOf, ColumnsAreTheMembersGiven) {
  EXPECT_EQ(SampleBinder().Columns(), (std::vector<std::string>{"owner_id", "count", "enabled", "title", "state",
                                                                "parent_id", "done_at", "options_json", "kind"}));
}

TEST(BinderOf, ReadsEachMemberByItsTypeUnderItsJsonName) {
  const Time t = Time::Parse("2024-05-06T07:08:09Z").value();
  struct Case {
    std::string body;
    bool ok;
    std::function<void(const Sample&)> check;
  } cases[] = {
      {R"({})", true, [](const Sample& s) { EXPECT_EQ(s.count, 7); EXPECT_EQ(s.title, "kept"); }},
      {R"({"count": -2, "enabled": false, "title": "t", "state": "done"})", true,
       [](const Sample& s) {
         EXPECT_EQ(s.count, -2);
         EXPECT_FALSE(s.enabled);
         EXPECT_EQ(s.title, "t");
         EXPECT_EQ(s.state, "done");
       }},
      {R"({"owner_id": 5, "parent_id": 9, "done_at": "2024-05-06T07:08:09Z"})", true,
       [&](const Sample& s) {
         EXPECT_EQ(s.owner_id, 5);
         EXPECT_EQ(s.parent_id, 9);
         EXPECT_EQ(s.done_at, t);
       }},
      // null leaves a plain member and clears an optional one
      {R"({"title": null, "count": null, "parent_id": null, "done_at": null})", true,
       [](const Sample& s) {
         EXPECT_EQ(s.title, "kept");
         EXPECT_EQ(s.count, 7);
         EXPECT_FALSE(s.parent_id);
         EXPECT_FALSE(s.done_at);
       }},
      // JSON text members take the text under the member's JSON name; renamed members likewise
      {R"({"options": "{\"a\":1}", "type": "group", "options_json": "ignored", "kind": "ignored"})", true,
       [](const Sample& s) {
         EXPECT_EQ(s.options_json, R"({"a":1})");
         EXPECT_EQ(s.kind, "group");
       }},
      {R"({"secret": "s", "ratio": 3})", true, [](const Sample& s) { EXPECT_EQ(s.secret, ""); }},  // not listed
      {R"({"owner_id": -1})", false, nullptr},
      {R"({"parent_id": -1})", false, nullptr},
      {R"({"count": 1.5})", false, nullptr},
      {R"({"count": "1"})", false, nullptr},
      {R"({"enabled": 1})", false, nullptr},
      {R"({"title": 3})", false, nullptr},
      {R"({"done_at": "yesterday"})", false, nullptr},
      {R"([])", false, nullptr},
  };
  for (const auto& c : cases) {
    Sample s;
    s.title = "kept";
    s.parent_id = 1;
    s.done_at = t;
    auto done = SampleBinder().Apply(Json::parse(c.body), s);
    EXPECT_EQ(done.has_value(), c.ok) << c.body;
    if (!done) {
      EXPECT_EQ(done.error().status, 400) << c.body;
    } else if (c.check) {
      c.check(s);
    }
  }
}

}  // namespace
}  // namespace orv::handler
