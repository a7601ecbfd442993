// The session's JSON, byte for byte: the detail answer and each item of the list are written
// from one description of the session; the bytes below are those its earlier hand-written
// writers produced, and callers compare them as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/record/json_text.h"
#include "modules/agent/session/content.h"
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
     R"({})"},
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
     R"({})"},
    {"config-that-does-not-decode",
     [](Session& s) {
       s.session_type = "ai";
       s.runtime = "zede";
       s.config_json = "not json";
       s.total_cost = 0.1;
     },
     R"({})"},
    {"empty-config-members",
     [](Session& s) {
       s.runtime = "zede";
       s.config_json = R"({"group_avatar_url":"","chat_with":{},"group_participants":"none"})";
       s.pinned_at = At("2023-12-31T23:59:59Z");
     },
     R"({})"},
};

// CAPTURE: the hand-written answer as it stood, to print the fixtures.
Json TextOrNullOld(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }
Json HandWritten(const Session& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["session_id"] = s.session_id;
  j["user_id"] = s.user_id;
  j["type"] = s.session_type.empty() ? std::string("ai") : s.session_type;
  j["runtime"] = s.runtime;
  j["name"] = s.name;
  j["system_prompt"] = TextOrNullOld(s.system_prompt);
  j["max_turns"] = s.max_turns;
  j["role_id"] = TextOrNullOld(s.role_id);
  j["role_name"] = TextOrNullOld(s.role_name);
  j["role_avatar_url"] = TextOrNullOld(s.role_avatar_url);
  j["role_color"] = TextOrNullOld(s.role_color);
  j["message_count"] = s.message_count;
  j["unread_count"] = s.unread_count;
  j["total_cost"] = s.total_cost;
  j["is_pinned"] = s.is_pinned;
  j["is_primary"] = s.is_primary;
  j["pinned_at"] = s.pinned_at ? Json(s.pinned_at->RFC3339Nano()) : Json(nullptr);
  j["last_activity"] = record::TimeJson(s.last_activity);
  j["created_at"] = record::TimeJson(s.created_at);
  j["updated_at"] = record::TimeJson(s.updated_at);
  Json config = s.Config();
  Json participants = Json::array();
  for (auto& p : agent::session::GroupParticipantsFromConfig(config)) participants.push_back(std::move(p));
  j["group_participants"] = std::move(participants);
  auto avatar = config.find("group_avatar_url");
  j["group_avatar_url"] = avatar != config.end() && avatar->is_string() && !avatar->get<std::string>().empty()
                              ? *avatar
                              : Json(nullptr);
  auto chat_with = config.find("chat_with");
  if (chat_with != config.end() && chat_with->is_object() && !chat_with->empty()) j["chat_with"] = *chat_with;
  j["config"] = std::move(config);
  return j;
}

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
    std::cout << "CASE " << c.name << "\n" << json::Dump(HandWritten(Sample(c, id))) << "\n";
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
  std::cout << "LIST\n" << list.body << "\n";
  for (const auto& s : stored) {
    auto detail = Call("GET", SessionPath(s.session_id), user_);
    ASSERT_EQ(detail.status, 200);
    std::cout << "DETAIL\n" << detail.body << "\n";
    std::string body = detail.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    ASSERT_EQ(body.back(), '}');
    body.pop_back();
    EXPECT_NE(list.body.find(body + ",\"last_message\":\"\"}"), std::string::npos) << s.session_id;
  }
}

}  // namespace
}  // namespace orv::test
