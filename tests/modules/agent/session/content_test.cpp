#include <gtest/gtest.h>

#include "modules/agent/session/content.h"
#include "platform/http/http.h"
#include "records_fixture.h"

namespace orv::test {
namespace {

namespace session = agent::session;

TEST(SessionContent, ParticipantsAreNormalised) {
  const Json config = json::Parse(R"({"group_participants": [
      {"role_id": " r1 ", "name": " Ann ", "enabled": false, "runtime": "acp:x", "color": "#fff"},
      {"role_id": "r2", "name": "Bo", "owner_node_id": "N1", "runtime": "  ", "avatar_url": "", "mention_key": ""},
      {"role_id": "r3", "name": "", "enabled": true},
      {"role_id": 4, "name": "Num"},
      "not an object",
      {"role_id": "r5", "name": "Cy", "node_id": "N2", "enabled": "yes", "participant_id": "p5", "mention_key": 7}
  ]})").value();
  const auto list = session::GroupParticipantsFromConfig(config);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], Json::parse(R"({"participant_id": "", "participant_type": "ai", "role_id": "r1", "name": "Ann",
      "runtime": "acp:x", "avatar_url": null, "color": "#fff", "mention_key": "Ann", "enabled": false,
      "node_id": "", "owner_node_id": ""})"));
  EXPECT_EQ(list[1]["runtime"], "zede");
  EXPECT_EQ(list[1]["avatar_url"], nullptr);
  EXPECT_EQ(list[1]["mention_key"], "");
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(list[1]["node_id"], "N1");
  EXPECT_EQ(list[1]["owner_node_id"], "N1");
  EXPECT_EQ(list[2]["node_id"], "N2");
  EXPECT_EQ(list[2]["owner_node_id"], "N2");
  EXPECT_EQ(list[2]["enabled"], true);
  EXPECT_EQ(list[2]["mention_key"], "Cy");
  EXPECT_EQ(list[2]["participant_id"], "p5");

  for (const char* text : {"{}", R"({"group_participants": {"a": 1}})", "[]", "null"}) {
    EXPECT_TRUE(session::GroupParticipantsFromConfig(json::Parse(text).value()).empty()) << text;
  }
}

TEST(SessionContent, TextAndSenderOfContent) {
  const std::string content = R"([{"type":"sender_meta","name":"Ann"},{"type":"text","text":"one"},
      {"type":"file","path":"/x"},{"type":"text","text":"two"},{"type":"text","text":3},"loose"])";
  EXPECT_EQ(session::ContentTextFromJSON(content), "onetwo");
  EXPECT_EQ(session::SenderNameFromContent(content), "Ann");
  const auto blocks = session::NormalizeContentBlocks(json::Parse(content).value());
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0]["type"], "text");

  struct Case {
    const char* content;
    const char* text;
    const char* sender;
  };
  const Case cases[] = {
      {"not json", "", ""},
      {R"({"type":"text","text":"x"})", "", ""},
      {R"([{"type":"sender_meta","name":5},{"type":"sender_meta","name":"second"}])", "", ""},
      {R"([{"type":"text","text":"only"}])", "only", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::ContentTextFromJSON(c.content), c.text) << c.content;
    EXPECT_EQ(session::SenderNameFromContent(c.content), c.sender) << c.content;
  }
  EXPECT_TRUE(session::NormalizeContentBlocks(Json("text")).empty());
}

TEST(SessionContent, StringSliceKeepsTrimmedTexts) {
  EXPECT_EQ(session::StringSlice(Json::parse(R"([" a ", "", 3, "b", null, "  "])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(session::StringSlice(Json("a")).empty());
  EXPECT_TRUE(session::StringSlice(Json::object()).empty());
}

TEST(SessionContent, QueryIntReadsTheLeadingInteger) {
  struct Case {
    const char* query;
    int64_t want;
  };
  const Case cases[] = {
      {"n=12abc", 12}, {"n=abc", 99},  {"n=-3", -3},   {"n=%2B7", 7},     {"n=%20%205", 5}, {"n=", 99},
      {"", 99},        {"n=1&n=2", 1}, {"n=--3", 99},  {"n=%2B-3", 99},   {"n=-", 99},      {"n=4.9", 4},
      {"m=3", 99},     {"n=99999999999999999999", 99},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(session::QueryInt(r, "n", 99), c.want) << c.query;
  }
}

using SessionContentStore = SessionRoutesTest;

TEST_F(SessionContentStore, CreateSessionMessageStoresTheBlocks) {
  const auto s = AddSession(user_id_);
  const Json blocks = Json::parse(R"([{"type":"text","text":"hi"}])");
  auto m = session::CreateSessionMessage(DB(), s.session_id, "assistant", blocks, "completed").value();
  EXPECT_GT(m.id, 0);
  EXPECT_EQ(m.message_id.size(), 36u);
  auto stored = db::FindById(DB(), agent::model::MessageModel(), m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::SortedKeys(agent::model::MessageResponse(*stored)["content"]), json::SortedKeys(blocks));
  EXPECT_EQ(stored->role, "assistant");
  EXPECT_EQ(stored->status, "completed");
  EXPECT_NE(session::CreateSessionMessage(DB(), s.session_id, "user", blocks, "completed")->message_id, m.message_id);

  // A session deleted before the message's write: nothing is stored for it.
  const auto gone = AddSession(user_id_);
  ASSERT_EQ(Call("DELETE", "/api/agent/sessions/" + gone.session_id, user_).status, 200);
  auto refused = session::CreateSessionMessage(DB(), gone.session_id, "user", blocks, "completed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(DB().Query("SELECT 1 FROM agent_messages WHERE session_id = ?", {db::V(gone.session_id)})->empty());

  ASSERT_TRUE(DB().Exec("DROP TABLE agent_messages"));
  auto failed = session::CreateSessionMessage(DB(), s.session_id, "user", blocks, "completed");
  ASSERT_FALSE(failed) << "a failed insert is the caller's to answer";
  EXPECT_NE(failed.error().message.find("agent_messages"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace orv::test
