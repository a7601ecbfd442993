// One description of an answer or body type drives three things: the body reader
// (handler::Decode), the writer (record::ToJson) and the API document's schema (record::Schema).
// These tests hold the three to each other.
#include <gtest/gtest.h>

#include "common/handler/body.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/record/schema.h"
#include "platform/json/json.h"
#include "support/described_record.h"

namespace orv::handler {
namespace {

struct Step {
  std::string name;
  int32_t tries = 0;
};
BOOST_DESCRIBE_STRUCT(Step, (), (name, tries))

// A member of every kind an answer or body uses.
struct Plan {
  std::string mode;                  // one of a few words
  std::optional<std::string> label;  // left out while absent
  std::optional<int64_t> parent_id;  // null while absent
  bool enabled = false;
  double ratio = 0;
  Time due;
  std::vector<std::string> tags;
  std::vector<int64_t> ids;
  Step first;
  std::vector<Step> steps;
  Json extra;                        // handed through as it is
  std::string settings_json;         // JSON text, an object in JSON
  std::string secret;                // never written, never read
};
BOOST_DESCRIBE_STRUCT(Plan, (),
                      (mode, label, parent_id, enabled, ratio, due, tags, ids, first, steps, extra, settings_json, secret))

const db::RecordFields<Plan>& Fields(const Plan*) {
  static const db::RecordFields<Plan> f = {
      {&Plan::mode, {.doc = "how the plan runs", .values = {"auto", "manual"}, .required = true}},
      {&Plan::label, {.omit_absent = true}},
      {&Plan::settings_json, {.json = db::JsonAs::kObject}},
      {&Plan::secret, {.json = db::JsonAs::kHidden}},
  };
  return f;
}

Json Parsed(std::string_view text) { return json::Parse(text).value(); }

TEST(Described, ABodyDecodedThenWrittenGivesTheSameJson) {
  const char* samples[] = {
      R"({"mode":"auto","label":"x","parent_id":4,"enabled":true,"ratio":0.5,"due":"2024-05-06T07:08:09Z",)"
      R"("tags":["a","b"],"ids":[1,2],"first":{"name":"s","tries":2},"steps":[{"name":"t","tries":0}],)"
      R"("extra":{"k":[1,{"z":null}]},"settings":{"a":1}})",
      // absent optionals: the label left out, the parent null; empty lists and objects stay
      R"({"mode":"manual","parent_id":null,"enabled":false,"ratio":0,"due":"2024-05-06T07:08:09Z","tags":[],)"
      R"("ids":[],"first":{"name":"","tries":0},"steps":[],"extra":"text","settings":{}})",
  };
  for (const char* text : samples) {
    Plan p;
    ASSERT_TRUE(Decode(Parsed(text), p)) << text;
    EXPECT_EQ(json::Dump(json::SortedKeys(record::ToJson(p))), json::Dump(Parsed(text))) << text;
  }
}

TEST(Described, TheWriterKeepsDeclaredOrderAndLeavesOutHiddenAndOmittedMembers) {
  Plan p;
  p.mode = "auto";
  p.secret = "s3cret";
  p.extra = nullptr;
  EXPECT_EQ(json::Dump(record::ToJson(p)),
            R"({"mode":"auto","parent_id":null,"enabled":false,"ratio":0,"due":"0001-01-01T00:00:00Z","tags":[],)"
            R"("ids":[],"first":{"name":"","tries":0},"steps":[],"extra":null,"settings":{}})");
}

TEST(Described, BodiesOfTheWrongShapeAreRefusedAndUnknownOrHiddenMembersIgnored) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"([])", false},
      {R"({"mode":1})", false},
      {R"({"tags":"a"})", false},
      {R"({"tags":[1]})", false},
      {R"({"first":[]})", false},
      {R"({"first":{"tries":"2"}})", false},
      {R"({"first":{"tries":3000000000}})", false},  // beyond the member's integer
      {R"({"first":{"tries":2.0},"parent_id":1e3})", true},  // integers as JSON Schema counts them
      {R"({"first":{"tries":2.5}})", false},
      {R"({"parent_id":9.3e18})", false},  // past a 64-bit integer
      {R"({"settings":[1]})", false},                // an object member
      {R"({"due":"yesterday"})", false},
      {R"({"unknown":1,"secret":"x"})", true},
  };
  for (const auto& c : cases) {
    Plan p;
    EXPECT_EQ(static_cast<bool>(Decode(Parsed(c.body), p)), c.ok) << c.body;
    EXPECT_EQ(p.secret, "") << c.body;
  }
  // null leaves a plain member and clears an optional one
  Plan p;
  p.mode = "kept";
  p.parent_id = 3;
  ASSERT_TRUE(Decode(Parsed(R"({"mode":null,"parent_id":null})"), p));
  EXPECT_EQ(p.mode, "kept");
  EXPECT_FALSE(p.parent_id);
}

// The routes that take what they can of a body: a member of another type is passed over (a
// "true" text is no switch), null and unknown members change nothing, and anything but an
// object reads as empty.
TEST(Described, ALooseBodyKeepsWhatItCanRead) {
  struct Case {
    const char* body;
    const char* written;
  } cases[] = {
      {R"({"mode":"auto","enabled":"true","ratio":"1","tags":["a",1],"first":{"name":"s","tries":"2"}})",
       R"({"mode":"auto","enabled":false,"ratio":0,"tags":[],"first":{"name":"","tries":0}})"},
      {R"({"mode":null,"enabled":true,"ratio":2.5,"tags":["a"],"extra":{"k":1}})",
       R"({"mode":"kept","enabled":true,"ratio":2.5,"tags":["a"],"first":{"name":"","tries":0}})"},
      {R"(["mode","auto"])", R"({"mode":"kept","enabled":false,"ratio":0,"tags":[],"first":{"name":"","tries":0}})"},
      {R"("text")", R"({"mode":"kept","enabled":false,"ratio":0,"tags":[],"first":{"name":"","tries":0}})"},
  };
  for (const auto& c : cases) {
    Plan p;
    p.mode = "kept";
    DecodeLoose(Parsed(c.body), p);
    Json written = record::ToJson(p);
    Json picked = Json::object();
    for (const char* key : {"mode", "enabled", "ratio", "tags", "first"}) picked[key] = written[key];
    EXPECT_EQ(json::Dump(picked), c.written) << c.body;
    if (std::string_view(c.body).find("extra") != std::string_view::npos) {
      EXPECT_EQ(p.extra, Parsed(R"({"k":1})"));
    }
  }
}

TEST(Described, TheSchemaNamesEveryWrittenMemberWithItsTypeValuesAndMeaning) {
  record::Components components;
  Json ref = record::SchemaRef<Plan>(components, record::Purpose::kAnswer);
  const std::string name = record::SchemaName<Plan>();
  EXPECT_EQ(ref, Json({{"$ref", "#/components/schemas/" + name}}));
  const Json& s = components.at(name);

  std::vector<std::string> keys;
  for (const auto& [k, v] : s["properties"].items()) keys.push_back(k);
  Plan p;
  p.label = "x";
  std::vector<std::string> written;
  const Json answer = record::ToJson(p);
  for (const auto& [k, v] : answer.items()) written.push_back(k);
  EXPECT_EQ(keys, written);  // the same members in the same order as the writer's

  const Json& props = s["properties"];
  EXPECT_EQ(json::SortedKeys(props["mode"]), Parsed(R"({"type":"string","enum":["auto","manual"],"description":"how the plan runs"})"));
  EXPECT_EQ(json::SortedKeys(props["tags"]), Parsed(R"({"type":"array","items":{"type":"string"}})"));
  EXPECT_EQ(props["first"]["$ref"], "#/components/schemas/" + record::SchemaName<Step>());
  EXPECT_EQ(props["steps"]["items"]["$ref"], "#/components/schemas/" + record::SchemaName<Step>());
  EXPECT_EQ(props["parent_id"]["anyOf"][1], Parsed(R"({"type":"null"})"));
  EXPECT_EQ(props["settings"]["type"], "object");
  EXPECT_TRUE(components.contains(record::SchemaName<Step>()));
  // An answer requires what is always written; a body what its fields mark required.
  EXPECT_EQ(s["required"], Parsed(R"(["mode","enabled","ratio","due","tags","ids","first","steps","extra","settings"])"));
  record::SchemaRef<Plan>(components, record::Purpose::kBody);
  EXPECT_EQ(components.at(name + "Body")["required"], Parsed(R"(["mode"])"));
}

TEST(Described, EnvelopesWriteWhatTheHandWrittenOnesDid) {
  record::Page<Step> page{{{"a", 1}, {"b", 2}}, 41, 3, 20, 3};
  EXPECT_EQ(json::Dump(record::ToJson(page)),
            json::Dump(response::PageResponse(record::ListJson(page.items), 41, 3, 20)));
  EXPECT_EQ(json::Dump(record::ToJson(record::Message{true, "操作成功"})), json::Dump(Done()));
  record::MessageWith<Step> with{true, "ok", {"s", 1}};
  EXPECT_EQ(json::Dump(record::ToJson(with)),
            json::Dump(response::ApiResponse(true, "ok", record::ToJson(with.data))));
  // Template names stay valid component names.
  EXPECT_EQ(record::SchemaName<record::Page<Step>>().find_first_of("<>:, "), std::string::npos);
}

}  // namespace
}  // namespace orv::handler
