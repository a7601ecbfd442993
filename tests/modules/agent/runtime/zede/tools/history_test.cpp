// The chat-history layer and its tools: summaries of stored messages as tables, then the tools
// through the registry over seeded sessions, the endpoint's variants beside the built-in ones.
#include "modules/agent/runtime/zede/tools/history.h"

#include <gtest/gtest.h>

#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/tools/tools_fixture.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::test {
namespace {

namespace history = agent::zede::tools::history;
using agent::model::Session;
using history::Flavor;

// --- the summary layer -----------------------------------------------------------------------

TEST(HistorySummary, SnippetsCollapseBlanksAndCutByCodePoints) {
  // Each of these characters takes three bytes in UTF-8, so the string is 360 bytes long but 120
  // code points. A limit that counted bytes would cut it; the second case expects it back
  // unchanged.
  std::string runes120;
  for (int i = 0; i < 120; ++i) runes120 += "字";
  struct Case {
    // The three dots count toward the limit: 121 code points with limit 120 keep 117 and add
    // "...", which makes 120 again. The kept part does not shrink to nothing, though: limit 3
    // leaves no room beside the dots, yet one character stays and "a..." ends up longer than the
    // limit.
    std::string text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {" a \n\t b  c ", 120, "a b c"},
      {runes120, 120, runes120},
      {runes120 + "尾", 120, history::FirstRunes(runes120, 117) + "..."},
      {"abcdef", 3, "a..."},
      {" \n ", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(history::MakeSnippet(c.text, c.limit), c.want) << c.text;
}

TEST(HistorySummary, SummariesByBlockKindAndFlavor) {
  // The rows pair up to show what each switch changes. The same file block gives no summary
  // without tools and the empty-content text with them, and the same tool result reads "txt" in
  // one flavor and as empty in the other. References are listed even when the snippet is only a
  // placeholder, and a picture found by its extension goes into both lists, as out/A.PNG does in
  // spite of its capitals.
  struct Case {
    const char* name;
    std::string content;
    bool include_tools;
    Flavor flavor;
    std::optional<std::string> snippet;  // none: no summary
    // Both lists default to empty, so a row that leaves them out still asserts that no reference
    // was found.
    std::vector<std::string> files = {};
    std::vector<std::string> images = {};
  } cases[] = {
      {"a file block alone", R"([{"type":"file","name":"a.pdf"}])", false, Flavor::kBuiltin, std::nullopt},
      {"a file block with tools", R"([{"type":"file","name":"a.pdf"}])", true, Flavor::kBuiltin, "[消息内容为空]"},
      {"thinking counts without tools", R"([{"type":" Thinking ","thinking":" 想一想 "}])", false, Flavor::kBuiltin,
       "想一想"},
      {"an image in a tool result", R"j([{"type":"tool_result","content":[{"type":"text","text":"![图](out/A.PNG)"}]}])j",
       false, Flavor::kBuiltin, "[图片消息] 共 1 个图片引用", {"out/A.PNG"}, {"out/A.PNG"}},
      {"an at sign inside a word", R"(["mail bob@example.com now"])", false, Flavor::kBuiltin,
       "mail bob@example.com now", {"example.com"}},
      {"links and workspace references", R"j([{"type":"text","text":"see [r](docs/r.md) and @'a b' @src/x.png)"}])j",
       false, Flavor::kBuiltin, "see [r](docs/r.md) and @'a b' @src/x.png)", {"docs/r.md", "src/x.png"},
       {"src/x.png"}},
      {"a numeric tool name hides the name", R"([{"type":"tool_use","tool_name":5,"name":"read"}])", true,
       Flavor::kBuiltin, "[工具调用] unknown: {}"},
      {"tool input sorted and escaped", R"([{"type":"tool_use","name":"w","input":{"b":"<x>","a":1}}])", true,
       Flavor::kBuiltin, R"([工具调用] w: {"a":1,"b":"\u003cx\u003e"})"},
      {"the endpoint writes a missing input as null", R"([{"type":"tool_use","name":"w"}])", true, Flavor::kPlatform,
       "[工具调用] w: null"},
      {"a content string after a non-text result", R"([{"type":"tool_result","result":{"a":1},"content":"txt"}])",
       true, Flavor::kBuiltin, "[工具结果] txt"},
      {"the endpoint lets the first present key decide",
       R"([{"type":"tool_result","result":{"a":1},"content":"txt"}])", true, Flavor::kPlatform, "[消息内容为空]"},
      {"the endpoint finds no references", R"j(["![x](a.png)"])j", false, Flavor::kPlatform, "![x](a.png)"},
      {"content that is no array", R"({"type":"text","text":"x"})", true, Flavor::kBuiltin, "[消息内容为空]"},
      {"tool blocks hidden without tools", R"([{"type":"tool_use","name":"w"}])", false, Flavor::kBuiltin,
       std::nullopt},
  };
  for (const auto& c : cases) {
    history::StoredMessage m{.message_id = "m", .session_id = "s", .role = "assistant", .content_json = c.content};
    // The blocks are parsed from the same text the message holds. Summarize takes both, so a row
    // that changed one without the other would test a state the tools do not produce here.
    auto s = history::Summarize(m, history::ContentBlocks(c.content), 120, c.include_tools, c.flavor);
    // This must be an ASSERT: it ends the test before the lines below dereference a summary that
    // is not there. Once it has passed, an empty result means the row wanted none, and the loop
    // moves on.
    ASSERT_EQ(s.has_value(), c.snippet.has_value()) << c.name;
    if (!s) continue;
    EXPECT_EQ(s->snippet, *c.snippet) << c.name;
    EXPECT_EQ(s->files, c.files) << c.name;
    EXPECT_EQ(s->images, c.images) << c.name;
  }
}

TEST(HistorySummary, SendersComeFromMetadataThenTheSession) {
  // One session carries a role of its own and the other has none. The blanks around r-ada are
  // deliberate: the expected id has none, so the session's id is trimmed just like the one in the
  // metadata.
  Session with_role, without_role;
  with_role.role_id = " r-ada ";
  with_role.role_name = "Ada";
  // The order of precedence shows in the rows. A user message gets the fixed id "user" whatever
  // role the session has. An assistant message takes the first sender_meta block, so "Leo" wins
  // over the later "x", and falls back to the session's role when there is no such block. A system
  // message gets no sender even from a session with a role, and its speaker label is then the bare
  // role.
  struct Case {
    const char* role;
    std::string content;
    const Session* session;
    std::string id, name, label, speaker;
  } cases[] = {
      {"user", R"(["hi"])", &with_role, "user", "用户", "用户 (user)", "user/用户"},
      {"assistant", R"(["hi"])", &with_role, "r-ada", "Ada", "Ada (r-ada)", "assistant/Ada"},
      {"assistant", R"(["hi"])", &without_role, "", "", "", "assistant"},
      {"assistant", R"([{"type":"sender_meta","role_id":" r-leo ","name":"Leo"},{"type":"sender_meta","name":"x"},"hi"])",
       &with_role, "r-leo", "Leo", "Leo (r-leo)", "assistant/Leo"},
      {"system", R"(["hi"])", &with_role, "", "", "", "system"},
  };
  for (const auto& c : cases) {
    history::StoredMessage m{.role = c.role, .content_json = c.content};
    const Json blocks = history::ContentBlocks(c.content);
    auto s = history::Summarize(m, blocks, 120, false, Flavor::kBuiltin);
    ASSERT_TRUE(s);
    // The sender is filled into the summary in place, after Summarize has built it. Both label
    // functions below read those fields, so they have to run after this call.
    history::ApplySummarySender(*s, c.session, m, blocks);
    EXPECT_EQ(s->sender_id, c.id) << c.content;
    EXPECT_EQ(s->sender, c.name) << c.content;
    EXPECT_EQ(history::RenderSenderLabel(*s), c.label);
    EXPECT_EQ(history::SpeakerLabel(*s), c.speaker);
  }
  // Built by hand, so that matching is tested apart from how a sender is found. The first argument
  // filters by id and the second by name; an empty one does not filter.
  history::Summary s{.sender_id = "r-leo", .sender = "Leo Wang"};
  EXPECT_TRUE(history::SenderMatches("r-leo", "WANG", s));
  EXPECT_FALSE(history::SenderMatches("R-LEO", "", s)) << "the id compares exactly";
  // The text searched is the name, a line break and the id, compared without case. "WANG\nR-" can
  // match only across that join, here "Leo Wang\nr-leo".
  EXPECT_TRUE(history::SenderMatches("", "WANG\nR-", s)) << "the name searches name and id together";
}

TEST(HistorySummary, DatesAreStrictLocalDays) {
  // The "date" argument is read only when the caller accepts it: the same malformed value fails
  // with accept_date and is ignored without it. Its error still names start_date. A value that is
  // not a string, such as the number 20240601, counts as not given, and blanks around a date are
  // dropped. 2024-02-30 has the right shape but is refused because no such day exists.
  struct Case {
    Json args;
    bool accept_date;
    std::string error;  // empty: parses
  } cases[] = {
      {{{"start_date", "2024-6-1"}}, false, "start_date 必须是 YYYY-MM-DD 格式"},
      {{{"date", "2024-6-01"}}, true, "start_date 必须是 YYYY-MM-DD 格式"},
      {{{"date", "2024-6-01"}}, false, ""},
      {{{"end_date", "2024-02-30"}}, false, "end_date 必须是 YYYY-MM-DD 格式"},
      {{{"start_date", "2024-06-02"}, {"end_date", "2024-06-01"}}, false, "开始日期不能晚于结束日期"},
      {{{"start_date", 20240601}}, false, ""},
      {{{"start_date", " 2024-06-01 "}, {"end_date", "2024-06-01"}}, false, ""},
  };
  for (const auto& c : cases) {
    auto r = history::ParseDateRange(c.args, c.accept_date);
    // An empty string stands for success, so one comparison covers both the rows that parse and
    // the rows that fail.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.args;
  }
  // The end date is inclusive. With both dates on 2024-06-01 the range still spans 24 * 60 * 60 =
  // 86400 seconds, not zero, so messages of that day fall inside it.
  auto day = history::ParseDateRange({{"start_date", "2024-06-01"}, {"end_date", "2024-06-01"}}, false);
  ASSERT_TRUE(day);
  EXPECT_EQ(*day->end - *day->start, 86400) << "equal dates cover that whole day";
  EXPECT_EQ(day->start_text, "2024-06-01");
}

TEST(HistorySummary, SessionKindsAndRoles) {
  // The config outranks the stored type: a Feishu source with a group chat type gives "group" even
  // for a stored "flow". Otherwise only the type counts, without case, and a stored "group" reads
  // as "ai". A config that does not parse is no error; the type decides alone.
  struct Case {
    std::string type, config, kind;
  } cases[] = {
      {"FLOW", "{}", "flow"},
      {"group", "{}", "ai"},
      {"ai", R"({"source":"feishu","chat_type":"p2p"})", "ai"},
      {"ai", R"({"source":"feishu","chat_type":"group_chat"})", "group"},
      {"flow", R"({"source":"feishu","chat_type":"group"})", "group"},
      {"ai", "not json", "ai"},
  };
  for (const auto& c : cases) {
    Session s;
    s.session_type = c.type;
    s.config_json = c.config;
    EXPECT_EQ(history::SessionKind(s), c.kind) << c.type << " " << c.config;
  }
  EXPECT_EQ(history::NormalizedRole(" Assistant "), "assistant");
  // An unknown role widens the filter to everything instead of matching nothing or failing.
  EXPECT_EQ(history::NormalizedRole("bot"), "all");
  // Fields left out of the initializer show their defaults: any session type, no tool messages, no
  // flow sessions, and an open end date written as "latest".
  EXPECT_EQ(history::RenderMemoryFilters({.role = "user", .start_text = "2024-06-01"}),
            "会话类型=all，消息角色=user，日期=2024-06-01 至 最新，工具消息=否，心流会话=否");
  EXPECT_EQ(history::RenderSenderFilter("", ""), "无");
  // A body exactly as long as the limit stays whole. One character more and it is cut to 4 - 3 = 1
  // character plus the dots.
  EXPECT_EQ(history::CutBody("abcd", 4), "abcd");
  EXPECT_EQ(history::CutBody("abcde", 4), "a...");
}

// --- the tools over seeded sessions ----------------------------------------------------------

class HistoryToolsTest : public BuiltinToolsTest {
 protected:
  void SetUp() override {
    BuiltinToolsTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // seeding would go on against a fixture that was never finished.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_sessions"));  // the sessions below are all there is
    // Written in the order of their activity: the directory lists the one written last first.
    AddSession("s-fs", 7, "ai", "飞书群", R"({"source":"feishu","chat_type":"group"})", "", "", "2024-05-01 10:00");
    // Kept because some tests run a tool from inside a flow session, which the default scope
    // leaves out even when it is the run's own.
    flow_ = AddSession("s-flow", 7, "flow", "心流", R"({"parent_group_session_id":"s-week","flow_role_id":"r-leo"})",
                       "r-leo", "Leo", "2024-06-01 10:00");
    // The session has no role of its own, so Leo can be found here only through the participant
    // list. The second participant has an empty role_id beside a filled id, which the people
    // overview test relies on.
    AddSession("s-week", 7, "ai", "周会", R"({"group_participants":[{"role_id":"r-leo","name":"Leo"},{"role_id":"","id":"x","name":"无名"}]})",
               "", "", "2024-06-02 10:00");
    current_ = AddSession("s-cur", 7, "ai", "当前", "{}", "r-ada", "Ada", "2024-06-03 10:00");
    // This session belongs to user 8 while the others belong to user 7. Its message holds "leo" as
    // well, so a search that lost its owner filter would show it.
    AddSession("s-x", 8, "ai", "别人", "{}", "", "", "2024-06-04 10:00");

    // The messages of s-cur fall on two local days, m1 and m2 on the first and m3 to m5 on the
    // second. Several tests depend on those counts, so a message added here changes the totals
    // they expect.
    AddMessage("s-cur", "m1", "user", Json::array({"hello Leo"}), "2024-06-01 09:00:00");
    AddMessage("s-cur", "m2", "assistant", Json::array({"hi there"}), "2024-06-01 09:01:00");
    AddMessage("s-cur", "m3", "user", Json::array({"second day IVY"}), "2024-06-02 08:00:00");
    // A message made of nothing but a tool result. With tools hidden it would have no summary, but
    // the file it names keeps it visible, so it counts in searches, windows and daily totals.
    AddMessage("s-cur", "m4", "assistant",
               Json::array({Json{{"type", "tool_result"}, {"content", "saved @out/report.pdf"}}}),
               "2024-06-02 08:01:00");
    AddMessage("s-cur", "m5", "assistant", Json::array({"done"}), "2024-06-02 08:02:00");
    // The sender is named in the message itself, since the session has no role to fall back on.
    // Leo is in the metadata and not in the text, so a search for "leo" does not hit this message.
    AddMessage("s-week", "w1", "assistant",
               Json::array({Json{{"type", "sender_meta"}, {"role_id", "r-leo"}, {"name", "Leo"}}, "Ivy 的计划"}),
               "2024-06-02 10:00:00");
    AddMessage("s-flow", "f1", "assistant", Json::array({"flow leo note"}), "2024-06-01 10:00:00");
    AddMessage("s-fs", "g1", "user", Json::array({"group leo"}), "2024-05-01 10:00:00");
    AddMessage("s-x", "x1", "user", Json::array({"secret leo"}), "2024-06-04 10:00:00");
  }

  // The text is read as local time, matching the local days and times the tools work with and
  // print, so the expected strings do not depend on the machine's zone. The conversion is
  // dereferenced unchecked, so pass only times that exist.
  static Time Local(const std::string& text) {
    CivilTime c;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second);
    return *c.InLocalZone();
  }

  Session AddSession(const std::string& id, int64_t owner, const std::string& type, const std::string& name,
                     const std::string& config, const std::string& role_id, const std::string& role_name,
                     const std::string& activity) {
    Session s;
    s.session_id = id;
    s.user_id = owner;
    s.session_type = type;
    s.name = name;
    s.config_json = config;
    s.runtime_state = "{}";
    s.role_id = role_id;
    s.role_name = role_name;
    // Activity is given to the minute; Local wants seconds too.
    s.last_activity = Local(activity + ":00");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s;
  }

  // Writes the message row alone and leaves the session row as it was. That is why the sessions
  // overview still prints a message count of 0 for s-cur, which has five messages.
  void AddMessage(const std::string& session, const std::string& id, const std::string& role, const Json& content,
                  const std::string& at) {
    agent::model::Message m;
    m.message_id = id;
    m.session_id = session;
    m.role = role;
    m.content_json = json::Dump(content);
    m.status = "completed";
    m.created_at = Local(at);
    // A failure here ends only this helper; SetUp goes on with the next message.
    ASSERT_TRUE(db::Insert(DB(), agent::model::MessageModel(), m)) << id;
  }

  // Goes through the registry by tool name, as a run would, so the tests cover registration and
  // argument handling as well as the tool. The session passed in sets the run's owner and default
  // scope.
  agent::zede::ToolExecutionResult Run(const Session& s, const std::string& tool, const Json& args) {
    return mc_.Service<agent::zede::ToolRegistry>().ExecuteTool(Context::Background(), tool, args, s);
  }
  // A failed call is recorded but the text is still returned, so the checks on it run too and show
  // what came back.
  std::string Ok(const Session& s, const std::string& tool, const Json& args) {
    auto r = Run(s, tool, args);
    EXPECT_TRUE(r.success) << tool << ": " << r.content;
    return r.content;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  Session current_;
  Session flow_;
};

TEST_F(HistoryToolsTest, ChatSearchScopesToTheRunsSessionUnlessToldOtherwise) {
  // Only a JSON false lifts the limit to the run's session; the string "false" is ignored and the
  // default stays. The order of hits follows storing and not the clock: g1 is dated May but was
  // inserted after m1 from June, so it comes first. Asking for flow sessions raises the scope from
  // three sessions to four, and the one owned by user 8 stays out in every row.
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> hits;  // message ids, newest first
    std::string line;               // a line the text must hold
  } cases[] = {
      {"default: the run's session", {{"query", "leo"}}, {"m1"}, "- 当前会话限制: 是"},
      {"a string false counts as not given", {{"query", "leo"}, {"current_session_only", "false"}}, {"m1"},
       "- 搜索会话: 1 个"},
      {"JSON false: every non-flow session of the owner",
       {{"query", "leo"}, {"current_session_only", false}},
       {"g1", "m1"},
       "- 当前会话限制: 否"},
      {"flow sessions on request",
       {{"query", "leo"}, {"current_session_only", false}, {"include_flow_sessions", true}},
       {"g1", "f1", "m1"},
       "- 搜索会话: 4 个"},
      {"group means Feishu group chats", {{"query", "leo"}, {"current_session_only", false}, {"session_type", "group"}},
       {"g1"}, "会话类型=group"},
      {"terms match any, once each", {{"query", "Leo leo\tIvy"}, {"current_session_only", false}},
       {"g1", "w1", "m3", "m1"}, "- 关键词分词: leo / ivy"},
      {"a reference in a tool result is searched without tools", {{"query", "report.pdf"}}, {"m4"}, "文件 1"},
      {"a sender", {{"current_session_only", false}, {"sender_role_id", "r-leo"}}, {"w1"}, "sender_role_id=r-leo"},
      {"a role and a day", {{"role", " USER "}, {"start_date", "2024-06-02"}, {"end_date", "2024-06-02"}}, {"m3"},
       "日期=2024-06-02 至 2024-06-02"},
  };
  for (const auto& c : cases) {
    const std::string text = Ok(current_, "chat_search", c.args);
    std::vector<std::string> hits;
    for (const std::string& line : str::Split(text, "\n")) {
      // The marker is six characters long, and the id runs from there to the next blank.
      // "session_id=" on the same line does not match, because the marker needs " | " directly
      // before "id=".
      const auto at = line.find(" | id=");
      if (at != std::string::npos) hits.push_back(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
    }
    // Compares the whole list, so a missing hit, an extra one, a repeat or a wrong order each fail
    // the row.
    EXPECT_EQ(hits, c.hits) << c.name << "\n" << text;
    EXPECT_TRUE(Has(text, c.line)) << c.name << "\n" << text;
  }
}

TEST_F(HistoryToolsTest, ChatSearchRefusalsAndPages) {
  EXPECT_TRUE(Has(Ok(current_, "chat_search", {{"session_id", "s-x"}}), "- 没有找到可搜索的会话。"))
      << "another user's session is never read";
  // The run's own session is a flow session, which stays excluded until the flag asks for it. The
  // call still succeeds and says that nothing can be searched.
  EXPECT_TRUE(Has(Ok(flow_, "chat_search", {}), "- 没有找到可搜索的会话。"));
  EXPECT_TRUE(Has(Ok(flow_, "chat_search", {{"include_flow_sessions", true}}), "- 命中消息: 1 条"));

  // Unlike an empty scope, an inverted date range fails the call.
  auto bad = Run(current_, "chat_search", {{"start_date", "2024-06-03"}, {"end_date", "2024-06-01"}});
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.content, "开始日期不能晚于结束日期");

  // A limit of 0 is raised to 1. All five messages of s-cur count, m4 through its file reference,
  // so the page of one leaves the four that the text announces.
  const std::string one = Ok(current_, "chat_search", {{"limit", 0}, {"snippet_length", 10}});
  EXPECT_TRUE(Has(one, "- 当前页: offset=0, limit=1"));
  EXPECT_TRUE(Has(one, "- 关键词: 无\n- 关键词分词: 无\n- 关键词匹配: 单关键词"));
  EXPECT_TRUE(Has(one, "1. [assistant/Ada] 2024-06-02 08:02 | session_id=s-cur | id=m5 | sender_role_id=r-ada | "
                       "会话=当前，类型=ai\n   done"))
      << one;
  EXPECT_TRUE(Has(one, "还有 4 条结果。继续查看可使用 offset=1 重新调用 chat_search。"));
  EXPECT_TRUE(Has(one, "chat_message_context(message_id=\"...\", before=..., after=...)"));
  // An offset past the five hits is no error. The page is empty and drops the hints for the next
  // page and for the message context, since neither would lead anywhere.
  const std::string beyond = Ok(current_, "chat_search", {{"offset", 9}});
  EXPECT_TRUE(Has(beyond, "## 结果\n- 没有找到匹配消息。")) << beyond;
  EXPECT_FALSE(Has(beyond, "还有")) << beyond;
  EXPECT_FALSE(Has(beyond, "chat_message_context"));
}

TEST_F(HistoryToolsTest, SessionsOverviewListsTheOwnersSessions) {
  // The three hits are s-cur, s-week and s-fs: the flow session needs its flag and s-x has another
  // owner. Two are shown, so one is left for offset 2.
  const std::string all = Ok(current_, "chat_sessions_overview", {{"limit", 2}});
  EXPECT_TRUE(Has(all, "- 命中会话: 3")) << all;
  EXPECT_TRUE(Has(all, "- 当前 | id=s-cur | 类型=ai | 最近活跃=2024-06-03 10:00 | 消息数=0 | 角色: Ada")) << all;
  EXPECT_TRUE(Has(all, "还有 1 个会话未展示。继续查看可使用 offset=2 重新调用 chat_sessions_overview。\n\n"
                       "如果要进入某个会话继续浏览"));
  EXPECT_FALSE(Has(all, "s-x"));
  EXPECT_TRUE(Has(Ok(current_, "chat_sessions_overview", {{"role_id", "r-leo"}}), "id=s-week"))
      << "a group's participant counts for its role";
  // The keyword matches a participant's name, which stands only in the config of s-week.
  EXPECT_TRUE(Has(Ok(current_, "chat_sessions_overview", {{"keyword", "无名"}}), "- 命中会话: 1"));
  const std::string none = Ok(current_, "chat_sessions_overview", {{"session_type", "chat"}});
  EXPECT_TRUE(none.ends_with("## 会话列表\n- 当前筛选下没有可浏览的会话。")) << none;
}

TEST_F(HistoryToolsTest, SessionsOverviewKindsAndFlowSessionsWithoutAKeyword) {
  // The type filter and the flow flag work together: asking for type "flow" without the flag finds
  // nothing. The last row skips three of four sessions and so lands on s-fs, the first one
  // written.
  struct Case {
    Json args;
    std::string total;
    std::string listed;  // a session the page shows, "" for none
  };
  const std::vector<Case> cases = {
      {{{"session_type", "group"}}, "- 命中会话: 1", "id=s-fs | 类型=group"},
      {{{"session_type", "ai"}}, "- 命中会话: 2", "id=s-week"},
      {{{"session_type", "flow"}}, "- 命中会话: 0", ""},
      {{{"session_type", "flow"}, {"include_flow_sessions", true}}, "- 命中会话: 1", "id=s-flow | 类型=flow"},
      {{{"include_flow_sessions", true}}, "- 命中会话: 4", "id=s-flow"},
      {{{"include_flow_sessions", true}, {"offset", 3}, {"limit", 1}}, "- 命中会话: 4", "id=s-fs"},
  };
  for (const auto& c : cases) {
    const std::string out = Ok(current_, "chat_sessions_overview", c.args);
    EXPECT_TRUE(Has(out, c.total)) << json::Dump(c.args) << "\n" << out;
    if (!c.listed.empty()) {
      EXPECT_TRUE(Has(out, c.listed)) << json::Dump(c.args) << "\n" << out;
    }
    EXPECT_FALSE(Has(out, "s-x")) << "another owner's session";
  }
}

// Without a keyword the directory counts from an index and walks its page in order: the store's
// work grows by a few steps per stored session (the count), never by sorting or reading them all.
TEST_F(HistoryToolsTest, TheDirectoryWithoutAKeywordDoesNotReadEveryStoredSession) {
  // Measures one call as the difference of the database's read counter before and after it. The
  // call's text is not needed here, but Ok still reports a failed call.
  auto steps_of = [&](const Json& args) {
    const uint64_t before = DB().ReadSteps();
    Ok(current_, "chat_sessions_overview", args);
    return DB().ReadSteps() - before;
  };
  const std::vector<Json> calls = {{{"limit", 5}},
                                   {{"session_type", "ai"}, {"limit", 5}},
                                   {{"include_flow_sessions", true}, {"offset", 2}, {"limit", 5}}};
  // The baseline has to be taken before the bulk insert below, with only the seeded sessions in
  // the table.
  std::vector<uint64_t> few;
  for (const auto& args : calls) few.push_back(steps_of(args));
  constexpr int kStored = 2000;
  // One statement creates the rows: the recursive query counts from 1 to the bound value. They
  // belong to user 7 and are of type "ai", so they enter every listing measured here, and each has
  // its own config text.
  ASSERT_TRUE(DB().Exec(
      "INSERT INTO agent_sessions (session_id, workspace_dir, user_id, session_type, runtime, name, system_prompt, "
      "config_json, runtime_state, role_id, role_name, created_at, updated_at, last_activity) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT 'stored-' || i, 'stored-' || i, 7, 'ai', 'zede', 'stored ' || i, '', "
      "'{\"source\":\"web\",\"note\":\"' || i || '\"}', '{}', '', '', "
      "'2023-01-01 00:00:00+00:00', '2023-01-01 00:00:00+00:00', '2023-01-01 00:00:00+00:00' FROM n",
      {db::V(int64_t{kStored})}));
  for (size_t i = 0; i < calls.size(); ++i) {
    const uint64_t many = steps_of(calls[i]);
    // The bound is on growth per added session: 2000 more may cost fewer than 8 * 2000 = 16000
    // extra steps. The subtraction is unsigned, so a call that became cheaper would wrap to a huge
    // number and fail as well.
    EXPECT_LT(static_cast<double>(many - few[i]) / kStored, 8.0)
        << json::Dump(calls[i]) << ": " << few[i] << " steps with 4 sessions, " << many << " with " << kStored + 4;
  }
  // Makes s-cur the latest again after 2000 rows were written behind it; the page of two below
  // must then include it.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET last_activity = '2024-06-03 10:01:00+08:00' WHERE "
                        "session_id = 's-cur'"));
  const std::string page = Ok(current_, "chat_sessions_overview", {{"limit", 2}});
  // 2000 stored sessions plus the three seeded ones that are not flow sessions.
  EXPECT_TRUE(Has(page, "- 命中会话: 2003")) << page;
  EXPECT_TRUE(Has(page, "id=s-cur")) << "the session written last comes first: " << page;
}

TEST_F(HistoryToolsTest, MessageContextShowsTheWindowAroundTheTarget) {
  const std::string alone = Ok(current_, "chat_message_context", {{"message_id", "m3"}, {"before", 0}, {"after", 0}});
  EXPECT_TRUE(Has(alone, "### [target +0] 2024-06-02 08:00:00 | user/用户 | id=m3 | sender_role_id=user\nsecond day IVY"))
      << alone;
  EXPECT_FALSE(Has(alone, "[before")) << alone;

  // Asking for five messages after m3 is fine when only two exist; the window simply ends there.
  const std::string window = Ok(current_, "chat_message_context", {{"message_id", "m3"}, {"before", 1}, {"after", 5}});
  EXPECT_TRUE(Has(window, "### [before -1] 2024-06-01 09:01:00 | assistant/Ada | id=m2")) << window;
  EXPECT_TRUE(Has(window, "### [after +1] 2024-06-02 08:01:00 | assistant/Ada | id=m4 | sender_role_id=r-ada\n"
                          "[文件消息] 共 1 个文件引用\n"))
      << "a tool result alone still shows by its file reference\n"
      << window;
  EXPECT_TRUE(Has(window, "### [after +2] 2024-06-02 08:02:00")) << window;

  // Offsets count every message, not only the ones shown. Before m5 stand m4 at -1, m3 at -2 and
  // m2 at -3. The filter skips m3, a user message, so the two messages asked for are m4 and m2,
  // and m2 keeps its place of -3.
  const std::string same = Ok(current_, "chat_message_context",
                              {{"message_id", "m5"}, {"before", 2}, {"after", 0}, {"same_sender_only", true}});
  EXPECT_TRUE(Has(same, "### [before -3] 2024-06-01 09:01:00 | assistant/Ada | id=m2")) << same;
  EXPECT_TRUE(Has(same, "- 范围: before=2, after=0，同发送者=是，工具消息=否")) << same;
  EXPECT_FALSE(Has(same, "id=m3")) << same;

  // Here an inaccessible session or message fails the call, while chat_search reports the same
  // situation in a successful text.
  struct Refusal {
    Json args;
    std::string text;
  } refusals[] = {
      {{{"message_id", " "}}, "message_id 不能为空"},
      {{{"message_id", "x1"}, {"session_id", "s-x"}}, "当前筛选下没有可访问的会话。"},
      {{{"message_id", "w1"}}, "未找到该消息，或当前无权访问。"},
  };
  for (const auto& r : refusals) {
    auto result = Run(current_, "chat_message_context", r.args);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.content, r.text) << r.args;
  }
  // The id refused just above is found once the scope is widened, so it was the session limit that
  // hid it and not a missing row.
  EXPECT_TRUE(Run(current_, "chat_message_context", {{"message_id", "w1"}, {"current_session_only", false}}).success);
}

TEST_F(HistoryToolsTest, PeopleOverviewFindsRolesParticipantsAndSenders) {
  // Ada's three messages are m2, m4 and m5. None names a sender, so they are credited to the
  // session's role.
  const std::string here = Ok(current_, "chat_people_overview", {});
  EXPECT_TRUE(Has(here, "- 会话ID: s-cur\n- 当前会话限制: 是")) << here;
  EXPECT_TRUE(Has(here, "1. Ada | role_id=r-ada | 来源=agent | 会话=当前 | session_id=s-cur | 会话类型=ai | 消息数=3 | "
                        "最近消息=2024-06-02 08:02"))
      << here;
  EXPECT_TRUE(Has(here, "2. 用户 | role_id=user | 来源=user")) << here;

  agent::model::Role role;
  role.role_id = "r-mine";
  role.name = "我的角色";
  role.created_by = 7;
  ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
  // The same object is inserted a second time. Clearing the id keeps the second role from carrying
  // the row id of the first.
  role.id = 0;
  role.role_id = "r-theirs";
  role.name = "别人的角色";
  role.created_by = 8;
  ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
  // The limit of 80 is lowered to 50, as the page line checked below shows.
  const std::string global = Ok(current_, "chat_people_overview", {{"current_session_only", false}, {"limit", 80}});
  // The line break right after the source matters: a role that takes part in no session is listed
  // without the session part.
  EXPECT_TRUE(Has(global, "我的角色 | role_id=r-mine | 来源=agent\n")) << global;
  EXPECT_FALSE(Has(global, "r-theirs"));
  EXPECT_TRUE(Has(global, "无名 | role_id=无 | 来源=agent | 会话=周会")) << "an empty role_id string wins over id";
  EXPECT_TRUE(Has(global, "- 当前页: offset=0, limit=50"));

  // A flow session is outside the default scope here too, but this tool fails where chat_search
  // only says there is nothing to search.
  auto from_flow = Run(flow_, "chat_people_overview", {});
  EXPECT_FALSE(from_flow.success);
  EXPECT_EQ(from_flow.content, "未找到指定会话，或当前用户无权访问。");
  // The total counts both people of the session even when the offset skips past them.
  EXPECT_TRUE(Has(Ok(current_, "chat_people_overview", {{"offset", 10}}), "- 命中: 2 个"));
}

TEST_F(HistoryToolsTest, HistoryToolsBrowseTheRunsOwnSession) {
  // The run can still call these tools by name, as the rest of the test does; they just must not
  // appear among the schemas.
  for (const Json& t : mc_.Service<agent::zede::ToolRegistry>().ToolSchemas(current_)) {
    const std::string name = t["function"]["name"].get<std::string>();
    EXPECT_FALSE(name.starts_with("history_") || name.starts_with("platform_")) << name << ": run by name, never offered";
  }

  // Zero days is raised to one, so only the latest of the two days is laid out while the totals
  // still cover both.
  const std::string overview = Ok(current_, "history_overview", {{"limit_days", 0}});
  EXPECT_TRUE(Has(overview, "- 命中日期: 2 天\n- 命中消息: 5 条\n- 当前展示: 最近 1 天")) << overview;
  // The day holds m3 from the user and m4 and m5 from the assistant. The one file is the report
  // named in m4's tool result.
  EXPECT_TRUE(Has(overview, "- 2024-06-02 | 总 3 | 用户 1 | AI 2 | 文件 1 | 图片 0 | 首条 m3")) << overview;
  EXPECT_TRUE(Has(overview, "还有 1 天未展开。"));

  // Case is ignored but the order of words is not: "DAY ivy" is found in "second day IVY", and the
  // same words swapped are not. chat_search would split them and accept either.
  const std::string phrase = Ok(current_, "history_search", {{"query", "DAY ivy"}});
  EXPECT_TRUE(Has(phrase, "- 命中总数: 1")) << phrase;
  EXPECT_TRUE(Has(Ok(current_, "history_search", {{"query", "ivy day"}}), "- 没有找到匹配消息。"))
      << "the query is one phrase";
  EXPECT_EQ(Run(current_, "history_search", {{"query", " "}}).content, "query 不能为空");
  EXPECT_TRUE(Has(Ok(current_, "history_search", {{"query", "leo"}}), "id=m1")) << "Leo is in the run's session";
  EXPECT_FALSE(Has(Ok(current_, "history_search", {{"query", "secret"}}), "x1"));

  // The sort value is trimmed and lowered before it is compared. Anything other than "desc", even
  // "descending", falls back to ascending without an error.
  const std::string desc = Ok(current_, "history_list", {{"sort", " DESC "}, {"include_tool_messages", true}});
  EXPECT_TRUE(Has(desc, "排序=desc")) << desc;
  EXPECT_TRUE(Has(desc, "1. [assistant/Ada] 2024-06-02 08:02 | id=m5 | sender_role_id=r-ada")) << desc;
  EXPECT_TRUE(Has(desc, "| id=m4 | 文件 1 | sender_role_id=r-ada")) << desc;
  EXPECT_TRUE(Has(Ok(current_, "history_list", {{"sort", "descending"}}), "排序=asc"));
  EXPECT_EQ(Run(current_, "history_list", {{"date", "2024-6-2"}}).content, "start_date 必须是 YYYY-MM-DD 格式");
  EXPECT_TRUE(Has(Ok(current_, "history_list", {{"date", "2024-06-01"}}), "- 命中总数: 2"));
}

TEST_F(HistoryToolsTest, GetMessageExpandsUpToThreeIds) {
  // Each refusal has its own text. A bare string is not accepted in place of an array, and an
  // array of blanks counts as empty only after its entries are trimmed.
  struct Case {
    Json ids;
    std::string error;
  } cases[] = {
      {"m1", "message_ids 必须是非空数组"},
      {Json::array(), "message_ids 必须是非空数组"},
      {Json::array({" ", ""}), "message_ids 不能为空"},
      {Json::array({"a", "b", "c", "d"}), "一次最多只能展开 3 条消息"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(current_, "history_get_message", {{"message_ids", c.ids}}).content, c.error);

  // Five entries pass the limit of three because blank and non-string ones are dropped first,
  // which leaves m1, m1 and x1. The repeated id is kept and printed twice. The size of 1 is raised
  // to 200 characters.
  const std::string text =
      Ok(current_, "history_get_message", {{"message_ids", Json::array({"m1", "", 5, "m1", "x1"})}, {"max_chars", 1}});
  EXPECT_TRUE(Has(text, "- 展开条数: 3\n- 工具消息: 隐藏\n- 每条最大正文: 200 字")) << text;
  EXPECT_TRUE(Has(text, "## m1\n- 时间: 2024-06-01 09:00:00\n- 角色: user\n- 发送者: 用户 (user)\n\nhello Leo\n\n## m1"))
      << text;
  // An unreachable id gets its own section with a notice and does not fail the call, so the other
  // messages are still shown.
  EXPECT_TRUE(Has(text, "## x1\n未找到该消息，或当前会话无权访问。\n")) << "another session's message";
  // The tool result's text stays hidden, yet the file it names is listed and stands in for the
  // body.
  const std::string tools_only = Ok(current_, "history_get_message", {{"message_ids", Json::array({"m4"})}});
  EXPECT_TRUE(Has(tools_only, "- 文件引用: out/report.pdf\n\n[文件消息] 共 1 个文件引用")) << tools_only;

  EXPECT_EQ(Run(current_, "history_message_context", {{"message_id", "x1"}}).content,
            "未找到该消息，或当前会话无权访问。");
  EXPECT_TRUE(Has(Ok(current_, "history_message_context", {{"message_id", "m2"}, {"after", 0}}), "### [before -1]"));
}

// The endpoint's variants beside the built-in tools over the same rows.
TEST_F(HistoryToolsTest, TheEndpointsVariantsKeepTheirOwnScopeAndTexts) {
  // Naming the session lifts the flow exclusion in this variant. The built-in search keeps it for
  // the same arguments, as checked below.
  const std::string flow_by_id = Ok(current_, "platform_chat_search", {{"session_id", "s-flow"}});
  EXPECT_TRUE(Has(flow_by_id, "- 命中总数: 1")) << "a flow session named by id is read\n" << flow_by_id;
  EXPECT_TRUE(Has(flow_by_id, "| 会话=心流，类型=flow")) << flow_by_id;
  EXPECT_TRUE(Has(Ok(current_, "chat_search", {{"session_id", "s-flow"}}), "- 没有找到可搜索的会话。"));

  // The same bad range fails the built-in tool; here the call succeeds and the error is its only
  // text.
  auto date = Run(current_, "platform_chat_search", {{"start_date", "2024-06-03"}, {"end_date", "2024-06-01"}});
  EXPECT_TRUE(date.success) << "the date message is the whole text";
  EXPECT_EQ(date.content, "开始日期不能晚于结束日期");
  EXPECT_EQ(Ok(current_, "platform_chat_search", {{"session_id", "s-x"}}), "# 聊天记录搜索结果\n\n- 没有可搜索的会话。");
  // The name of the file appears only in m4's hidden tool result. The built-in search finds it
  // through the reference, which this variant does not collect.
  EXPECT_TRUE(Has(Ok(current_, "platform_chat_search", {{"query", "report.pdf"}}), "- 没有找到匹配消息。"))
      << "the endpoint collects no references";
  const std::string two = Ok(current_, "platform_chat_search", {{"query", "leo ivy"}, {"current_session_only", false}});
  EXPECT_TRUE(Has(two, "- 关键词: leo / ivy\n- 匹配方式: 多关键词任意命中\n- 筛选: 角色=all，工具消息=否")) << two;
  EXPECT_TRUE(Has(two, "会话=周会，类型=ai\n   Ivy 的计划")) << two;
  EXPECT_TRUE(Has(two, "会话=飞书群，类型=ai")) << "the stored type, not the Feishu kind";

  // Ada has three messages, and being the session's role adds one more, so 4 is right here while
  // the built-in tool says 3 for the same rows.
  const std::string people = Ok(current_, "platform_chat_people_overview", {});
  EXPECT_TRUE(Has(people, "Ada | role_id=r-ada | 来源=agent | 会话=当前 | session_id=s-cur | 会话类型=ai | 消息数=4"))
      << "the session's own role counts once more than its messages\n"
      << people;
  EXPECT_TRUE(Has(Ok(current_, "platform_chat_people_overview", {{"role_type", "system"}}), "- 没有找到匹配人员。"));

  // "flow_role" is a piece of a config key of s-flow and not the id of a role, so it must not
  // match anything.
  const std::string overview = Ok(current_, "platform_chat_sessions_overview", {{"role_id", "flow_role"}});
  EXPECT_TRUE(Has(overview, "- 命中会话: 0"));
  // Found through the participant list, while the line shows the session's own role, which is
  // empty.
  const std::string by_config = Ok(current_, "platform_chat_sessions_overview", {{"role_id", "r-leo"}});
  EXPECT_TRUE(Has(by_config, "1. 周会 | session_id=s-week | 类型=ai | 角色=无 (无) | 最近=2024-06-02 10:00")) << by_config;

  auto ctx = Run(current_, "platform_chat_message_context", {{"message_id", "x1"}, {"session_id", "s-x"}});
  EXPECT_FALSE(ctx.success);
  EXPECT_EQ(ctx.content, "没有可读取的会话");
  EXPECT_EQ(Run(current_, "platform_chat_message_context", {{"message_id", "w1"}}).content,
            "未找到该消息，或当前用户无权访问");
  // With tool messages included the body is the result text itself, not the file placeholder seen
  // in the built-in window.
  const std::string shown = Ok(current_, "platform_chat_message_context",
                               {{"message_id", "m4"}, {"before", 0}, {"after", 0}, {"include_tool_messages", true}});
  EXPECT_TRUE(Has(shown, "- 会话: 当前\n")) << shown;
  EXPECT_TRUE(Has(shown, "[工具结果] saved @out/report.pdf")) << shown;
}

TEST_F(HistoryToolsTest, TheEndpointsSearchLooksAtTheNewest3000Messages) {
  // One transaction for all rows, so the 3000 inserts share a single commit; the first failed
  // insert is returned as the error and fails the assertion.
  ASSERT_TRUE(DB().Transaction([&](db::Tx& tx) -> Result<> {
    for (int i = 0; i < 3000; ++i) {
      agent::model::Message m;
      m.message_id = "bulk-" + std::to_string(i);
      m.session_id = "s-cur";
      m.role = "user";
      m.content_json = R"(["filler"])";
      // Later than every seeded message, and stored later too, so the fillers are the newest 3000
      // by either measure and push "hello Leo" out of the window.
      m.created_at = Local("2024-07-01 00:00:00");
      if (auto r = db::Insert(tx, agent::model::MessageModel(), m); !r) return r;
    }
    return {};
  }));
  EXPECT_TRUE(Has(Ok(current_, "platform_chat_search", {{"query", "hello"}}), "- 命中总数: 0"));
  EXPECT_TRUE(Has(Ok(current_, "chat_search", {{"query", "hello"}}), "- 命中消息: 1 条")) << "the built-in one reads all";
}

// Words are looked for in the stored text before a row is decoded; a word the stored JSON
// hides behind an escape is still found, and a row without the word is never a hit.
TEST_F(HistoryToolsTest, EscapedStoredTextIsStillSearched) {
  agent::model::Message m;
  m.message_id = "esc";
  m.session_id = "s-cur";
  m.role = "user";
  m.content_json = R"(["\u6797\u8fdc \/tmp\/notes.md"])";
  m.created_at = Local("2024-06-03 08:00:00");
  ASSERT_TRUE(db::Insert(DB(), agent::model::MessageModel(), m));
  // One word per kind of escape, each tried in both searches, since the words have to survive the
  // early check in either tool.
  for (const char* word : {"林远", "/tmp/notes.md"}) {
    EXPECT_TRUE(Has(Ok(current_, "chat_search", {{"query", word}}), "- 命中消息: 1 条")) << word;
    EXPECT_TRUE(Has(Ok(current_, "history_search", {{"query", word}}), "- 命中总数: 1")) << word;
  }
  EXPECT_TRUE(Has(Ok(current_, "chat_search", {{"query", "HELLO"}}), "- 命中消息: 1 条")) << "ASCII letters without case";
}

}  // namespace
}  // namespace orv::test
