// What a member reads: mentions, speaker prefixes and the block of unread group messages.
#include <gtest/gtest.h>

#include "modules/agent/session/group_context.h"
#include "modules/agent/session/group_fixture.h"

namespace orv::agent::session {
namespace {

Json Member(const std::string& role_id, const std::string& name, bool enabled = true) {
  return Json{{"role_id", role_id}, {"name", name}, {"mention_key", name}, {"enabled", enabled}};
}

const std::vector<Json> kMembers = {Member("alice-role", "Alice"), Member("bob", "Bob"), Member("al", "Al"),
                                    Member("off", "Off", false)};

std::vector<std::string> Names(const std::vector<Json>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(json::GetString(p, "name"));
  return out;
}

TEST(GroupMentionsTest, NormalizingAndMatching) {
  struct Case {
    std::string text;
    std::string normalized;
    std::vector<std::string> matched;  // of the normalized text, nobody excluded
  };
  const std::vector<Case> cases = {
      {"@Alice hi", "@{Alice} hi", {"Alice"}},
      {"＠Alice hi", "@{Alice} hi", {"Alice"}},
      {"@alice-role 看看", "@{Alice} 看看", {"Alice"}},
      {"@Off 在吗", "@Off 在吗", {}},
      {"@{Off} 在吗", "@{Off} 在吗", {}},
      {"@{Bob} and @{Bob}", "@{Bob} and @{Bob}", {"Bob"}},
      {"@{ Bob } 然后 @{Alice}", "@{ Bob } 然后 @{Alice}", {"Bob", "Alice"}},
      {"@{" + std::string(81, 'x') + "}", "@{" + std::string(81, 'x') + "}", {}},
      {"文件 @uploaded/a.txt", "文件 @uploaded/a.txt", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string normalized = NormalizeGroupMentions(c.text, kMembers);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(Names(MatchGroupMentions(normalized, kMembers)), c.matched);
  }
  EXPECT_TRUE(MatchGroupMentions("@{Bob}", kMembers, {"bob"}).empty()) << "the speaker is excluded";
  // A name that starts a longer one is replaced inside it when its member comes first.
  EXPECT_EQ(NormalizeGroupMentions("@Alice", {Member("al", "Al"), Member("a", "Alice")}), "@{Al}ice");
}

TEST(GroupMentionsTest, SpeakerPrefixes) {
  struct Case {
    std::string text, name, out;
  };
  const std::vector<Case> cases = {
      {"**Alice**： hello", "Alice", "hello"},
      {"  Alice: hi there ", "Alice", "hi there"},
      {"Alice says: hi", "Alice", "Alice says: hi"},
      {"A.B：ok", "A.B", "ok"},
      {"AxB：ok", "A.B", "AxB：ok"},
      {"  text  ", " ", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripRoleSpeakerPrefix(c.text, c.name), c.out) << c.text;
}

class GroupUnreadTest : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    model::Session group;
    group.session_id = "g";
    group.user_id = user_id_;
    group.name = "g";
    group.last_activity = Time::Now();
    ASSERT_TRUE(model::InsertSession(DB(), group));
  }
  model::Message Add(const std::string& role, const Json& blocks) {
    return CreateSessionMessage(DB(), "g", role, blocks, "completed").value();
  }
  model::Message AddText(const std::string& text) { return Add("user", Json::array({{{"type", "text"}, {"text", text}}})); }
  static std::vector<std::string> Lines(const std::string& block) {
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = block.find('\n', start)) != std::string::npos) {
      out.push_back(block.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(block.substr(start));
    return out;
  }
  // The message lines without their time stamps.
  static std::vector<std::string> MessageLines(const std::string& block) {
    std::vector<std::string> out;
    for (auto& line : Lines(block))
      if (line.starts_with("- [")) out.push_back(line.substr(line.find("][") + 1));
    return out;
  }
};

TEST_F(GroupUnreadTest, TheNewestMessagesUpToTheTriggerWithinTheLimit) {
  std::vector<model::Message> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(AddText("m" + std::to_string(i)));
  const Json config = {{"group_unread_context_max_messages", 2}};
  const std::string block = BuildGroupUnreadContext(DB(), "g", config, "A", "Bob", rows[4], "我");
  auto lines = Lines(block);
  ASSERT_EQ(lines.size(), 6u) << block;
  EXPECT_EQ(lines[0], "## 本次未读群聊消息");
  EXPECT_EQ(lines[1], "（未读消息超过 2 条，本轮仅注入最新 2 条；更早消息不在本轮上下文中。）");
  EXPECT_EQ(MessageLines(block), (std::vector<std::string>{"[我] m4", "[我] m5"}));
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "本轮由 Bob 触发。");
  EXPECT_TRUE(lines[2].starts_with("- [" + rows[3].created_at.DBText().substr(0, 16) + "]")) << lines[2];
}

TEST_F(GroupUnreadTest, CursorsLimitsAndSenders) {
  const auto first = AddText("旧消息");
  const auto blank = AddText(" \n ");
  const auto reply = Add("assistant", Json::array({{{"type", "sender_meta"}, {"name", "Alice"}},
                                                   {{"type", "text"}, {"text", "第一行\n第二行"}}}));
  const auto anonymous = Add("assistant", Json::array({{{"type", "text"}, {"text", "无名"}}}));
  const auto peer = Add("user", Json::array({{{"type", "sender_meta"}, {"name", "小王"}, {"node_id", "n2"}},
                                             {{"type", "text"}, {"text", "你好"}}}));
  const auto mine = Add("user", Json::array({{{"type", "sender_meta"}, {"name", "别名"}, {"node_id", "n1"}},
                                             {{"type", "text"}, {"text", "我的"}}}));
  const Json cursor = {{"group_read_cursors", {{"A", {{"last_read_row_id", first.id}}}}},
                       {"lan_local_node_id", "n1"}};
  EXPECT_EQ(MessageLines(BuildGroupUnreadContext(DB(), "g", cursor, "A", "我", mine, "我")),
            (std::vector<std::string>{"[Alice] 第一行 第二行", "[AI] 无名", "[小王] 你好", "[我] 我的"}))
      << "a blank row is left out; a peer keeps its own name";

  // A trigger at the cursor itself: nothing new.
  const Json at_cursor = {{"group_read_cursors", {{"A", {{"last_read_row_id", mine.id}}}}}};
  EXPECT_NE(BuildGroupUnreadContext(DB(), "g", at_cursor, "A", "我", mine, "我")
                .find("（没有新的可读消息；请只基于当前触发请求谨慎回复。）"),
            std::string::npos);

  // Limits: 0 reads one message (the blank row counts toward it), 9999 at most 5000.
  for (auto [limit, expected] : {std::pair{0, 0u}, std::pair{-3, 0u}}) {
    const Json c = {{"group_unread_context_max_messages", limit}};
    EXPECT_EQ(MessageLines(BuildGroupUnreadContext(DB(), "g", c, "A", "我", blank, "我")).size(), expected);
  }
  EXPECT_EQ(GroupUnreadContextLimit(Json{{"group_unread_context_max_messages", 9999}}), 5000);
  EXPECT_EQ(GroupUnreadContextLimit(Json{{"group_unread_context_max_messages", "5"}}), 1000);
  EXPECT_EQ(GroupMaxHandoffs(Json{{"group_max_handoffs", 0}}), 1);
  EXPECT_EQ(GroupMaxHandoffs(Json{{"group_max_handoffs", 99.9}}), 20);
  EXPECT_EQ(GroupMaxHandoffs(Json{{"group_max_handoffs", 3.7}}), 3);
  EXPECT_EQ(GroupMaxHandoffs(Json::object()), 6);
}

TEST_F(GroupUnreadTest, UserDisplayName) {
  EXPECT_EQ(GroupUserDisplayName(DB(), 0), "用户");
  EXPECT_EQ(GroupUserDisplayName(DB(), 999999), "用户");
  EXPECT_EQ(GroupUserDisplayName(DB(), user_id_), "plain");
  ASSERT_TRUE(DB().Exec("UPDATE users SET real_name = ? WHERE id = ?", {db::V(" 张三 "), db::V(user_id_)}));
  EXPECT_EQ(GroupUserDisplayName(DB(), user_id_), "张三");
}

}  // namespace
}  // namespace orv::agent::session
