// The session's JSON, byte for byte: the detail answer and each item of the list are written
// from one description of the session; the bytes below are those its earlier hand-written
// writers produced, and callers compare them as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/session/session.h"
#include "platform/json/json.h"
#include "records_fixture.h"

namespace orv::test {
namespace {

using agent::model::Session;

struct AnswerCase {
  const char* name;
  void (*edit)(Session&);
  const char* bytes;  // json::Dump of the session's answer
};

Time At(const char* text) { return *Time::Parse(text); }

// Sessions of every shape the answer writes differently: empty texts written as null, the
// default type, a pin time, a config that does not decode, the members drawn from the config.
const std::vector<AnswerCase> kCases = {
    {"plain",
     [](Session& s) {
       s.name = "新会话";
       s.runtime = "zede";
       s.session_type = "";
       s.config_json = "";
     },
     R"({"id":41,"session_id":"s-plain","user_id":5,"type":"ai","runtime":"zede","name":"新会话","system_prompt":null,"max_turns":2000,"role_id":null,"role_name":null,"role_avatar_url":null,"role_color":null,"message_count":0,"unread_count":0,"total_cost":0,"is_pinned":false,"is_primary":false,"pinned_at":null,"last_activity":"2024-02-03T04:05:06.789012Z","created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:06+08:00","group_participants":[],"group_avatar_url":null,"config":{}})"},
    {"full",
     [](Session& s) {
       s.session_type = "group";
       s.runtime = "claude";
       s.name = "周会 \"A\"";
       s.system_prompt = "be brief";
       s.max_turns = 12;
       s.role_id = "r-1";
       s.role_name = "助手";
       s.role_avatar_url = "/a.png";
       s.role_color = "#fff";
       s.message_count = 7;
       s.unread_count = 3;
       s.total_cost = 1.25;
       s.is_pinned = true;
       s.pinned_at = At("2024-05-01T10:20:30.123+08:00");
       s.is_primary = true;
       s.config_json =
           R"({"permission_mode":"plan","group_participants":[{"role_id":"r-1","name":"助手"},"x"],)"
           R"("group_avatar_url":"/g.png","chat_with":{"peer":"p1"},"n":1.5})";
     },
     R"({"id":42,"session_id":"s-full","user_id":5,"type":"group","runtime":"claude","name":"周会 \"A\"","system_prompt":"be brief","max_turns":12,"role_id":"r-1","role_name":"助手","role_avatar_url":"/a.png","role_color":"#fff","message_count":7,"unread_count":3,"total_cost":1.25,"is_pinned":true,"is_primary":true,"pinned_at":"2024-05-01T10:20:30.123+08:00","last_activity":"2024-02-03T04:05:06.789012Z","created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:06+08:00","group_participants":[{"participant_id":"","participant_type":"ai","role_id":"r-1","name":"助手","runtime":"zede","avatar_url":null,"color":null,"mention_key":"助手","enabled":true,"node_id":"","owner_node_id":""}],"group_avatar_url":"/g.png","chat_with":{"peer":"p1"},"config":{"chat_with":{"peer":"p1"},"group_avatar_url":"/g.png","group_participants":[{"name":"助手","role_id":"r-1"},"x"],"n":1.5,"permission_mode":"plan"}})"},
    {"config-that-does-not-decode",
     [](Session& s) {
       s.session_type = "ai";
       s.runtime = "zede";
       s.config_json = "not json";
       s.total_cost = 0.1;
     },
     R"({"id":43,"session_id":"s-config-that-does-not-decode","user_id":5,"type":"ai","runtime":"zede","name":"s","system_prompt":null,"max_turns":2000,"role_id":null,"role_name":null,"role_avatar_url":null,"role_color":null,"message_count":0,"unread_count":0,"total_cost":0.1,"is_pinned":false,"is_primary":false,"pinned_at":null,"last_activity":"2024-02-03T04:05:06.789012Z","created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:06+08:00","group_participants":[],"group_avatar_url":null,"config":{}})"},
    {"empty-config-members",
     [](Session& s) {
       s.runtime = "zede";
       s.config_json = R"({"group_avatar_url":"","chat_with":{},"group_participants":"none"})";
       s.pinned_at = At("2023-12-31T23:59:59Z");
     },
     R"({"id":44,"session_id":"s-empty-config-members","user_id":5,"type":"ai","runtime":"zede","name":"s","system_prompt":null,"max_turns":2000,"role_id":null,"role_name":null,"role_avatar_url":null,"role_color":null,"message_count":0,"unread_count":0,"total_cost":0,"is_pinned":false,"is_primary":false,"pinned_at":"2023-12-31T23:59:59Z","last_activity":"2024-02-03T04:05:06.789012Z","created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:06+08:00","group_participants":[],"group_avatar_url":null,"config":{"chat_with":{},"group_avatar_url":"","group_participants":"none"}})"},
};

Session Sample(const AnswerCase& c, int64_t id) {
  Session s;
  s.id = id;
  s.session_id = std::string("s-") + c.name;
  s.user_id = 5;
  s.name = "s";
  s.created_at = At("2024-01-02T03:04:05.5Z");
  s.updated_at = At("2024-01-02T03:04:06+08:00");
  s.last_activity = At("2024-02-03T04:05:06.789012Z");
  c.edit(s);
  return s;
}

TEST(SessionAnswerTest, TheDescriptionWritesTheBytesOfTheHandWrittenAnswer) {
  int64_t id = 40;
  for (const auto& c : kCases) {
    const std::string bytes = json::Dump(agent::session::SessionResponse(Sample(c, ++id)));
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

// Stored and read back, the session answers the same bytes on its own route and as an item of
// the list (which adds "last_message"), whichever way the list is made.
TEST_F(SessionRoutesTest, DetailAndListItemsAreTheSameBytes) {
  std::vector<Session> stored;
  for (const auto& c : kCases) {
    stored.push_back(AddSession(user_id_, [&](Session& s) {
      Session sample = Sample(c, 0);
      sample.user_id = s.user_id;
      sample.id = 0;
      s = sample;
    }));
  }
  auto list = Call("GET", "/api/agent/sessions", user_);
  ASSERT_EQ(list.status, 200);
  for (const auto& s : stored) {
    auto detail = Call("GET", SessionPath(s.session_id), user_);
    ASSERT_EQ(detail.status, 200);
    std::string body = detail.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    ASSERT_EQ(body.back(), '}');
    body.pop_back();
    EXPECT_NE(list.body.find(body + ",\"last_message\":\"\"}"), std::string::npos) << s.session_id;
  }
}

// The answer to a create or a change is the bytes a detail read right after it answers, whatever
// order the client gave the config's names in and whatever its values.
TEST_F(SessionRoutesTest, CreateAndUpdateAnswerWhatTheDetailReadsBack) {
  auto detail = [&](const std::string& session_id) {
    auto r = Call("GET", SessionPath(session_id), user_);
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  const Json created_config = *json::Parse(
      R"({"zeta":"العربية 😀","alpha":1e308,"mid":-0,"nested":{"z":[1,{"y":2,"b":-0.0}],"a":null},)"
      R"("parent_group_session_id":"not-yours","flow_sessions":{"x":"y"},"permission_mode":"plan"})");
  auto created = Call("POST", "/api/agent/sessions", user_, Json{{"name", "排序"}, {"config", created_config}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session_id = Parse(created)["session_id"].get<std::string>();
  EXPECT_EQ(created.body, detail(session_id));

  const Json changes[] = {
      Json{{"config", *json::Parse(R"({"yy":{"d":1,"c":2},"bb":9223372036854775807,"alpha":-1e-308})")}},
      Json{{"config", *json::Parse(R"({"group_role_id":"not-yours","aa":"\u0000x"})")}, {"name", "再改"}},
      Json{{"is_pinned", true}},
  };
  for (const auto& change : changes) {
    auto updated = Call("PUT", SessionPath(session_id), user_, change);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, detail(session_id)) << json::Dump(change);
  }
}

}  // namespace
}  // namespace orv::test
