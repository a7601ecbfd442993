/*
 * Checks how a long conversation is replaced by a summary of its older messages plus an untouched
 * tail of recent ones. The CompactionTest cases store a session and messages in a seeded database,
 * run CompactContext against a fake model server, then compare the result, the saved runtime
 * state, the emitted events and the request sent. The saved boundary id ties the parts together: a
 * later read or compaction starts after it. The CompactionSteps cases call the text, token and
 * selection helpers directly, without a database or server.
 */
#include "modules/agent/runtime/zede/compaction.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fakes/openai_server.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "modules/agent/runtime/zede/json_text.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"

namespace orv::agent::zede {
namespace {

using test::J;

// Requests are compared with this text byte for byte, so a change to the prompt's wording or line
// breaks has to be made here as well.
constexpr std::string_view kHead =
    "请把下面较早的对话压缩成后续继续对话所需的上下文摘要。\n\n要求：\n"
    "- 保留用户明确要求、关键决策、已修改/生成的文件路径、工具执行结果、失败原因、待办下一步。\n"
    "- 删除寒暄和重复流式片段。\n"
    "- 不要编造没有出现过的信息。\n"
    "- 输出中文摘要，使用紧凑分节。\n\n<conversation>\n";
// Follows any text that was cut. It comes on top of the size limit: a reply cut at 24000 bytes is
// stored as 24000 bytes plus this marker.
constexpr std::string_view kMarker = "\n...[输出已截断]";

// Goes through the JSON writer so that quotes and line breaks in the text are escaped; the result
// is a list holding a single text block.
std::string TextContent(const std::string& text) {
  return json::Dump(Json::array({{{"type", "text"}, {"text", text}}}));
}

// Leaves session_id unset, which is enough for helpers that work on messages in memory.
// AddContents fills it in before it inserts the row.
model::Message Msg(const std::string& role, const std::string& content_json, const std::string& id = "") {
  model::Message m;
  m.message_id = id;
  m.role = role;
  m.content_json = content_json;
  m.status = "completed";
  return m;
}

// Messages "message 00", "message 01", ... (10 ASCII characters: 4 tokens each).
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("message {:02}", i));
  return out;
}

// Each test gets its own database, fake server and counters. events_ grows over all Compact calls
// of a test, so a test that loops over cases has to clear it before it checks the number of
// events.
class CompactionTest : public test::SeededDBTest {
 protected:
  // A session with its config and runtime state, on a provider pointing at the fake.
  RunRecord NewRun(const Json& config = Json::object(), const std::string& runtime_state = "") {
    model::Session s;
    // The counter runs on through the test, so several runs in one test get distinct sessions: s1,
    // s2 and so on.
    s.session_id = "s" + std::to_string(++sessions_);
    s.user_id = 1;
    s.name = "n";
    s.config_json = json::Dump(config);
    s.runtime_state = runtime_state;
    EXPECT_TRUE(model::InsertSession(*db_, s));
    RunRecord run;
    // The run holds its own copy of the session, apart from the stored row. A compaction has to
    // update both, and the tests check each of them.
    run.session = s;
    run.provider.base_url = fake_.BaseURL();
    run.provider.api_key = "sk-test";
    run.model = "my-model";  // unknown to the catalogue: threshold 270000
    return run;
  }

  // Stores one message per content JSON text, oldest first; returns their ids.
  std::vector<std::string> AddContents(const RunRecord& run, const std::vector<std::string>& contents,
                                       const std::string& role = "user") {
    std::vector<std::string> ids;
    for (const auto& content : contents) {
      // The message counter does not restart for a new session, so with s1 holding 13 messages the
      // first one of s2 is s2-m014. Ids stay unique in the whole table.
      model::Message m = Msg(role, content, fmt::format("{}-m{:03}", run.session.session_id, ++messages_));
      m.session_id = run.session.session_id;
      EXPECT_TRUE(db::Insert(*db_, model::MessageModel(), m));
      ids.push_back(m.message_id);
    }
    return ids;
  }
  std::vector<std::string> AddTexts(const RunRecord& run, const std::vector<std::string>& texts) {
    std::vector<std::string> contents;
    for (const auto& t : texts) contents.push_back(TextContent(t));
    return AddContents(run, contents);
  }

  // The system prompt is fixed at "sys" so that token totals can be worked out by hand; its one
  // token is the leading 1 in the expected sums.
  CompactionDeps Deps() {
    CompactionDeps deps;
    deps.db = db_;
    deps.system_prompt = [](const model::Session&) { return std::string("sys"); };  // 1 token
    deps.summary_timeout = std::chrono::seconds(10);
    return deps;
  }

  // Takes the run by reference because CompactContext writes the new runtime state into it. A
  // second call with the same run therefore continues from the boundary and summary of the first.
  CompactResult Compact(RunRecord& run, bool force, const ContextPtr& ctx = Context::Background()) {
    return CompactContext(ctx, [this](const contract::Event& e) { events_.push_back(e); }, run, force, Deps());
  }

  // Reads the row again instead of looking at run.session, so a state that was changed only in
  // memory would be noticed.
  std::string StoredStateText(const RunRecord& run) {
    auto s = db::Query(*db_, model::SessionModel()).Where("session_id = ?", {db::V(run.session.session_id)}).First();
    EXPECT_TRUE(s);
    return s ? s->runtime_state : std::string();
  }
  // A session that never had a state holds empty text, which is not JSON; it becomes an empty
  // object instead of going to the parser.
  Json StoredState(const RunRecord& run) {
    std::string text = StoredStateText(run);
    return text.empty() ? Json::object() : J(text);
  }

  std::vector<std::string> EventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.value("type", ""));
    return out;
  }

  fakes::OpenAIServer fake_;
  std::vector<Json> events_;
  int sessions_ = 0;
  int messages_ = 0;
};

// Asks for a 'T' between date and time as well as for text that parses, so a time in the
// database's form with a blank there is refused. The first check ends this helper early, since
// reading a value that is not text would throw.
void ExpectTimeText(const Json& value) {
  ASSERT_TRUE(value.is_string());
  const std::string text = value.get<std::string>();
  EXPECT_TRUE(Time::Parse(text).has_value()) << text;
  EXPECT_NE(text.find('T'), std::string::npos) << text;
}

// Thirteen messages are one more than the default tail of 12, the smallest history that can be
// compacted. It has to be forced, as 53 tokens are far below the threshold of 270000.
TEST_F(CompactionTest, ForcedWithOneMessageOverTheTailSummarisesItThroughTheModel) {
  fake_.Play(fakes::ChatScript::AnswerText("  summary text \n"));  // 4 tokens once trimmed
  // These two keys belong to other features. The save has to merge into the stored object, or they
  // would be lost.
  RunRecord run = NewRun(Json::object(), R"({"acp":{"id":"keep"},"platform_mcp":"x"})");
  const auto ids = AddTexts(run, Numbered(13));

  const CompactResult r = Compact(run, true);

  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(r.compacted_count, 1);
  EXPECT_EQ(r.preserved_tail, 12);
  // Both totals are 53: the summary costs 4 tokens, exactly what the one message it replaces did.
  // Token estimates here fit one token per three ASCII characters, rounded up.
  EXPECT_EQ(r.tokens_before, 1 + 13 * 4);
  EXPECT_EQ(r.tokens_after, 1 + 4 + 12 * 4);

  // The request: the run's model, two messages, not streamed, no tools.
  ASSERT_EQ(fake_.RequestCount(), 1u);
  const auto got = fake_.LastRequest();
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.headers.Get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body["model"], "my-model");
  EXPECT_EQ(got.body["stream"], false);
  EXPECT_FALSE(got.body.contains("tools"));
  EXPECT_FALSE(got.body.contains("tool_choice"));
  ASSERT_EQ(got.body["messages"].size(), 2u);
  EXPECT_EQ(got.body["messages"][0], J(R"({"role":"system","content":"你只负责压缩对话历史。不要调用工具，只输出摘要正文。"})"));
  EXPECT_EQ(got.body["messages"][1]["role"], "user");
  // A transcript row ends with an empty line and the closing tag brings its own line break, hence
  // three breaks in a row before the tag.
  EXPECT_EQ(got.body["messages"][1]["content"], std::string(kHead) + "USER: message 00\n\n" + "\n</conversation>");

  // The state: the new keys beside the keys of others.
  const Json state = StoredState(run);
  EXPECT_EQ(state["acp"], J(R"({"id":"keep"})"));
  EXPECT_EQ(state["platform_mcp"], "x");
  EXPECT_EQ(state["model"], "my-model");
  const Json& compact = state["compact"];
  EXPECT_EQ(compact["summary"], "summary text");
  EXPECT_EQ(compact["source"], "llm");
  EXPECT_EQ(compact["compacted_until_message_id"], ids.front());
  EXPECT_EQ(compact["compacted_message_count"], 1);
  EXPECT_EQ(compact["preserved_tail_count"], 12);
  EXPECT_EQ(compact["pre_compact_token_count"], 53);
  EXPECT_EQ(compact["post_compact_token_count"], 53);
  EXPECT_EQ(compact["threshold_tokens"], modelcatalog::kDefaultCompactThreshold);
  ExpectTimeText(compact["updated_at"]);
  EXPECT_EQ(state["context"]["estimated_tokens"], 53);
  EXPECT_EQ(state["context"]["compact_threshold_tokens"], modelcatalog::kDefaultCompactThreshold);
  EXPECT_EQ(state["context"]["will_compact"], false);
  ExpectTimeText(state["context"]["updated_at"]);

  // The events, with exactly their fields.
  ASSERT_EQ(events_.size(), 2u);
  // Whole objects are compared after sorting their keys, so a field too many fails just as a
  // missing one does, while the order of fields does not matter.
  EXPECT_EQ(json::SortedKeys(events_[0]),
            J(R"({"type":"auto_compact_start","threshold_tokens":270000,"estimated_tokens":53,
                  "preserved_tail_count":12})"));
  Json summary_event = J(R"({"type":"auto_compact_summary","threshold_tokens":270000,"pre_compact_token_count":53,
                             "post_compact_token_count":53,"preserved_tail_count":12,"source":"llm"})");
  summary_event["compacted_until_message_id"] = ids.front();
  EXPECT_EQ(json::SortedKeys(events_[1]), json::SortedKeys(summary_event));

  // The run sees the new state, and the model gets the messages after the boundary.
  EXPECT_EQ(CompactSummary(run.session), "summary text");
  // The contents can be empty here because the boundary is found by message id alone.
  std::vector<model::Message> all;
  for (const auto& id : ids) all.push_back(Msg("user", "[]", id));
  const auto sent = MessagesForModel(all, run.session);
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent.front().message_id, ids[1]);
}

// Without a key the header has to be absent altogether, not sent as "Bearer " with nothing after
// it.
TEST_F(CompactionTest, AProviderWithoutKeySendsNoAuthorization) {
  fake_.Play(fakes::ChatScript::AnswerText("summary"));
  RunRecord run = NewRun();
  run.provider.api_key = "";
  AddTexts(run, Numbered(13));
  EXPECT_TRUE(Compact(run, true).compacted);
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_FALSE(fake_.LastRequest().headers.Has("Authorization"));
}

// Force skips the threshold but not the tail: with exactly 12 messages nothing is older than the
// tail. The stored text must then stay the same byte for byte, with no context entry added, and
// preserved_tail is 0 rather than 12.
TEST_F(CompactionTest, ForcedWithNoMoreMessagesThanTheTailChangesNothing) {
  const std::string state = R"({"acp":{"id":"keep"}})";
  RunRecord run = NewRun(Json::object(), state);
  AddTexts(run, Numbered(12));

  const CompactResult r = Compact(run, true);

  EXPECT_FALSE(r.compacted);
  EXPECT_EQ(r.compacted_count, 0);
  EXPECT_EQ(r.preserved_tail, 0);
  EXPECT_EQ(r.tokens_before, 1 + 12 * 4);
  EXPECT_EQ(r.tokens_after, r.tokens_before);
  EXPECT_EQ(StoredStateText(run), state);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// Separates the setting as read from the tail as used. A value of 1 is read as 1 but keeps 2
// messages, while zero, negative and non-numeric values fall back to 12 before that minimum
// matters.
TEST_F(CompactionTest, TailSettingKeepsAtLeastTwoMessages) {
  struct Case {
    const char* name;
    Json value;
    int64_t configured, kept;
  };
  const Case cases[] = {
      {"one is raised to two", 1, 1, 2},
      {"zero", 0, 12, 12},
      {"negative", -3, 12, 12},
      {"text", "1", 12, 12},
      {"fraction cut to its whole part", 5.7, 5, 5},
      {"absent", nullptr, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the model summary off no reply needs to be prepared, and the check after the loop can
    // demand that no request was sent at all.
    Json config = {{"auto_compact_use_llm_summary", false}};
    // A null in the table means that the key is left out of the config, not that it is stored as
    // null.
    if (!c.value.is_null()) config["compact_preserve_messages"] = c.value;
    RunRecord run = NewRun(config);
    EXPECT_EQ(CompactPreserveMessages(run.session), c.configured);
    AddTexts(run, Numbered(14));
    const CompactResult r = Compact(run, true);
    EXPECT_TRUE(r.compacted);
    EXPECT_EQ(r.preserved_tail, c.kept);
    // Tail and compacted part must add up to the 14 stored messages: a setting of 5.7 keeps 5 and
    // compacts 9.
    EXPECT_EQ(r.compacted_count, 14 - c.kept);
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

// The fraction is cut before the sign is tested. 300000.9 gives 300000, but 0.9 becomes 0, which
// is not positive, so the catalogue's value applies.
TEST_F(CompactionTest, ThresholdSettingOverridesTheCatalogueOnlyAsAPositiveNumber) {
  const std::string cat = "deepseek", model = "deepseek-reasoner";
  // Taken from the catalogue rather than written as a number, so an update of the model's entry
  // does not break the cases that fall back to it.
  const int64_t catalogue = modelcatalog::CompactThreshold(cat, model);
  struct Case {
    const char* name;
    Json value;
    int64_t want;
  };
  const Case cases[] = {
      {"absent", nullptr, catalogue},
      {"text is ignored", "300000", catalogue},
      {"fraction cut", 300000.9, 300000},
      {"whole number", 1234, 1234},
      {"zero", 0, catalogue},
      {"below one after the cut", 0.9, catalogue},
      {"negative", -5, catalogue},
  };
  for (const Case& c : cases) {
    model::Session s;
    Json config = Json::object();
    if (!c.value.is_null()) config["auto_compact_threshold_tokens"] = c.value;
    s.config_json = json::Dump(config);
    EXPECT_EQ(AutoCompactThreshold(cat, model, s), c.want) << c.name;
  }
  EXPECT_EQ(AutoCompactThreshold("", "my-model", model::Session{}), modelcatalog::kDefaultCompactThreshold);

  // The threshold used is what the context state reports.
  RunRecord run = NewRun({{"auto_compact_threshold_tokens", 300000.9}});
  AddTexts(run, {"hi"});
  // An unforced call far below the threshold compacts nothing but still saves the context entry,
  // which is what the next line reads.
  Compact(run, false);
  EXPECT_EQ(StoredState(run)["context"]["compact_threshold_tokens"], 300000);
}

// Fixes the comparison as strictly greater: 53 tokens against a threshold of 53 leave the history
// alone.
TEST_F(CompactionTest, AnEstimateEqualToTheThresholdIsNotCompacted) {
  // sys (1) + 13 messages of 4 tokens.
  RunRecord run = NewRun({{"auto_compact_threshold_tokens", 53}}, R"({"acp":1})");
  AddTexts(run, Numbered(13));

  const CompactResult r = Compact(run, false);

  EXPECT_FALSE(r.compacted);
  EXPECT_EQ(r.tokens_before, 53);
  EXPECT_EQ(r.tokens_after, 53);
  EXPECT_TRUE(events_.empty());
  // The unforced call still records its estimate beside the existing keys, but adds no compact
  // entry, since no boundary was set.
  const Json state = StoredState(run);
  EXPECT_EQ(state["acp"], 1);
  EXPECT_EQ(state["model"], "my-model");
  EXPECT_FALSE(state.contains("compact"));
  EXPECT_EQ(state["context"]["estimated_tokens"], 53);
  EXPECT_EQ(state["context"]["compact_threshold_tokens"], 53);
  EXPECT_EQ(state["context"]["will_compact"], false);
  ExpectTimeText(state["context"]["updated_at"]);
  // The run was given the saved state.
  EXPECT_EQ(run.session.runtime_state, StoredStateText(run));
}

// With a threshold of 52 the same 53 tokens do trigger. The local digest costs 15 tokens where the
// message it replaces cost 4, so the estimate rises to 64 and will_compact stays true.
TEST_F(CompactionTest, AnEstimateStillAtTheThresholdAfterwardsWillCompactAgain) {
  RunRecord run = NewRun({{"auto_compact_threshold_tokens", 52}, {"auto_compact_use_llm_summary", false}});
  AddTexts(run, Numbered(13));

  const CompactResult r = Compact(run, false);

  ASSERT_TRUE(r.compacted);
  // The summary "## Compacted Conversation\n- user: message 00" is 44 ASCII characters: 15 tokens.
  EXPECT_EQ(r.tokens_after, 1 + 15 + 12 * 4);
  const Json state = StoredState(run);
  EXPECT_EQ(state["compact"]["source"], "local");
  EXPECT_EQ(state["compact"]["summary"], "## Compacted Conversation\n- user: message 00");
  EXPECT_EQ(state["context"]["estimated_tokens"], 64);
  EXPECT_EQ(state["context"]["will_compact"], true);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"auto_compact_start", "auto_compact_summary"}));
}

// The boundary message itself is already in the summary, so "a" gives "bc" and the last id gives
// nothing. A boundary that is missing, unknown or of the wrong type gives the full history, so no
// message is dropped without a summary that covers it.
TEST_F(CompactionTest, MessagesForModelStartAfterAKnownBoundary) {
  const std::vector<model::Message> all = {Msg("user", "[]", "a"), Msg("assistant", "[]", "b"),
                                           Msg("user", "[]", "c")};
  struct Case {
    const char* name;
    std::string state;
    std::string want;
  };
  const Case cases[] = {
      {"no state", "", "abc"},
      {"no boundary", R"({"compact":{"summary":"s"}})", "abc"},
      {"middle", R"({"compact":{"compacted_until_message_id":"a"}})", "bc"},
      {"last", R"({"compact":{"compacted_until_message_id":"c"}})", ""},
      {"unknown id", R"({"compact":{"compacted_until_message_id":"zz"}})", "abc"},
      {"not text", R"({"compact":{"compacted_until_message_id":1}})", "abc"},
      {"compact not an object", R"({"compact":"a"})", "abc"},
  };
  for (const Case& c : cases) {
    model::Session s;
    s.runtime_state = c.state;
    std::string got;
    for (const auto& m : MessagesForModel(all, s)) got += m.message_id;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Every stored message of the run's session, in the order written.
std::vector<model::Message> AllStored(db::Database& db, const std::string& session_id) {
  // Orders by the row id, which follows insertion. created_at would not do, as one test rewrites
  // it with times out of order.
  auto rows = db::Query(db, model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Order("id ASC").All();
  EXPECT_TRUE(rows);
  return rows ? std::move(*rows) : std::vector<model::Message>{};
}

// The blank after each id keeps neighbours apart, so that "ab" and "a" followed by "b" do not
// compare equal.
std::string Ids(std::span<const model::Message> rows) {
  std::string out;
  for (const auto& m : rows) out += m.message_id + " ";
  return out;
}

// LoadMessagesForModel starts its read at the boundary in the database, while MessagesForModel
// filters a list already in memory. Both must pick the same messages in the same order for every
// boundary.
TEST_F(CompactionTest, TheHistoryReadFromTheBoundaryIsWhatTheWholeReadKeeps) {
  RunRecord run = NewRun();
  RunRecord other = NewRun();
  const auto ids = AddTexts(run, Numbered(7));
  const auto foreign = AddTexts(other, Numbered(1));
  // Times written in other offsets and by a clock that stepped back: the model reads the
  // history in the order written, whatever the stored times say, from any boundary.
  const char* times[] = {"2024-01-01 10:00:00+00:00", "2024-01-01 12:00:00+02:00", "2024-01-01 09:30:00-01:00",
                         "2024-01-01 10:00:00+00:00", "2024-01-01 08:00:00-02:00", "2023-12-31 23:59:59+00:00",
                         "2024-01-01 10:00:00.5+00:00"};
  // Sorting by these times would fail either way: as text, 12:00 at +02:00 comes after 10:00 at
  // +00:00 though both are the same instant, and as instants the sixth message would come first.
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(db_->Exec("UPDATE agent_messages SET created_at = ? WHERE message_id = ?",
                          {db::V(std::string(times[i])), db::V(ids[i])}));
  const std::vector<model::Message> all = AllStored(*db_, run.session.session_id);

  std::vector<std::string> boundaries(ids.begin(), ids.end());
  // An id that exists nowhere: both ways of reading have to return the whole history for it.
  boundaries.push_back("gone");
  boundaries.push_back(foreign.front());  // another session's message is no boundary here
  for (const std::string& boundary : boundaries) {
    model::Session s = run.session;
    s.runtime_state = json::Dump(Json{{"compact", {{"compacted_until_message_id", boundary}}}});
    auto read = LoadMessagesForModel(*db_, s);
    ASSERT_TRUE(read) << boundary;
    EXPECT_EQ(Ids(*read), Ids(MessagesForModel(all, s))) << boundary;
  }
  model::Session none = run.session;
  none.runtime_state = "";
  auto read = LoadMessagesForModel(*db_, none);
  ASSERT_TRUE(read);
  EXPECT_EQ(Ids(*read), Ids(all));
  // The ids as they were handed out give an order that does not depend on AllStored, whose query
  // could otherwise share a mistake with the code it is compared with.
  std::string written;
  for (const auto& id : ids) written += id + " ";
  EXPECT_EQ(Ids(*read), written);
}

// A first compaction of a long history reads, newest first, what decides it and what its summary
// is made of, and makes the same summary, boundary and counts as a read of every message.
TEST_F(CompactionTest, AFirstCompactionOfALongHistoryReadsOnlyWhatItsSummaryNeeds) {
  constexpr int kStored = 700;
  constexpr size_t kTail = 12;
  // Each row costs about 2,000 tokens in the summary's input (its text is cut at 6,000 bytes),
  // so the model's budget of 240,000 tokens holds about 120 of them.
  std::vector<std::string> texts;
  // Nine characters of label and 6100 of filler make 6109 bytes, so the cut at 6,000 applies to
  // each row. The number at the front tells the rows apart after the cut.
  for (int i = 0; i < kStored; ++i) texts.push_back(fmt::format("row {:04} ", i) + std::string(6100, 'x'));

  struct Case {
    const char* name;
    Json config;
  };
  const Case cases[] = {
      {"model summary", Json::object()},
      {"local digest", Json{{"auto_compact_use_llm_summary", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case that asks the model gets a reply to play.
    if (c.config.empty()) fake_.Play(fakes::ChatScript::AnswerText("the summary"));
    RunRecord run = NewRun(c.config);
    // One transaction holds all 700 inserts. A failed insert returns its error from the callback,
    // and the assertion around the call then stops the test.
    ASSERT_TRUE(db_->Transaction([&](db::Tx& tx) -> Result<> {
      for (const auto& text : texts) {
        model::Message m = Msg("user", TextContent(text), fmt::format("{}-m{:04}", run.session.session_id, ++messages_));
        m.session_id = run.session.session_id;
        if (auto added = db::Insert(tx, model::MessageModel(), m); !added) return added;
      }
      return Ok();
    }));
    // This full read happens before the row counter is sampled, so it does not count towards the
    // rows the compaction read.
    const std::vector<model::Message> all = AllStored(*db_, run.session.session_id);
    // The first 688 messages, all but the tail. It is a view into all, which therefore has to stay
    // alive and unchanged for the rest of the loop.
    const auto head = std::span<const model::Message>(all).first(all.size() - kTail);
    const size_t requests = fake_.RequestCount();

    const uint64_t rows_before = db_->RowsRead();
    // Not forced: at roughly 2,000 tokens a row, the newest 140 or so already pass the threshold
    // of 270000, so the decision does not need the older ones.
    const CompactResult r = Compact(run, false);
    const uint64_t rows_read = db_->RowsRead() - rows_before;

    ASSERT_TRUE(r.compacted);
    // Fewer than 350 rows may be read, yet the count below must be the full 688, so that number
    // cannot come from counting the rows that were loaded.
    EXPECT_LT(rows_read, static_cast<uint64_t>(kStored) / 2);
    EXPECT_GT(r.tokens_before, modelcatalog::kDefaultCompactThreshold);
    EXPECT_EQ(r.compacted_count, kStored - static_cast<int64_t>(kTail));
    const Json compact = StoredState(run)["compact"];
    EXPECT_EQ(compact["compacted_until_message_id"], head.back().message_id);
    EXPECT_EQ(compact["compacted_message_count"], kStored - static_cast<int64_t>(kTail));
    const std::string summary = compact.value("summary", "");
    if (compact["source"] == "llm") {
      ASSERT_EQ(fake_.RequestCount(), requests + 1);
      // The expected request is built from the whole head with the same selection and transcript
      // helpers, so a partial read that stopped too early would show up as a shorter transcript.
      const std::string transcript = CompactTranscript("", LatestCompactRows("", head, CompactInputTokenBudget("", "my-model")));
      EXPECT_EQ(fake_.LastRequest().body["messages"][1]["content"],
                std::string(kHead) + transcript + "\n</conversation>");
      EXPECT_EQ(summary, "the summary");
    } else {
      EXPECT_EQ(compact["source"], "local");
      // The digest keeps only its last lines, so one made from a partial read has to match this
      // one made from all 688 messages.
      EXPECT_EQ(summary, DeterministicSummary("", head));
    }
    EXPECT_EQ(r.tokens_after,
              EstimatePromptTokensWithSummary("sys", summary, std::span<const model::Message>(all).last(kTail)));
  }
}

// A boundary that no longer exists does not discard the summary stored with it. All 13 messages
// count again and "old" adds its own token, 54 in total, and the new prompt still carries the old
// summary.
TEST_F(CompactionTest, AnUnknownBoundaryCountsEveryMessage) {
  fake_.Play(fakes::ChatScript::AnswerText("new"));
  RunRecord run = NewRun(Json::object(), R"({"compact":{"compacted_until_message_id":"gone","summary":"old"}})");
  const auto ids = AddTexts(run, Numbered(13));

  const CompactResult r = Compact(run, true);

  ASSERT_TRUE(r.compacted);
  EXPECT_EQ(r.compacted_count, 1);
  EXPECT_EQ(r.tokens_before, 1 + 1 + 13 * 4);  // the stored summary "old" counts
  EXPECT_EQ(StoredState(run)["compact"]["compacted_until_message_id"], ids.front());
  EXPECT_EQ(fake_.LastRequest().body["messages"][1]["content"],
            std::string(kHead) + "已有历史摘要：\nold\n\n新增待压缩消息：\nUSER: message 00\n\n\n</conversation>");
}

// Covers two compactions in a row. The first summary is fed into the second prompt, so what the
// oldest message said survives only through it, and message 00 itself is not sent again.
TEST_F(CompactionTest, ASecondCompactionFoldsThePreviousSummaryAndMovesTheBoundaryOn) {
  fake_.Play(fakes::ChatScript::AnswerText("first"));
  fake_.Play(fakes::ChatScript::AnswerText("second"));
  RunRecord run = NewRun();
  auto ids = AddTexts(run, Numbered(13));
  ASSERT_TRUE(Compact(run, true).compacted);
  // The first pass left 12 messages after the boundary, exactly the tail. This one more pushes
  // message 01 out of the tail; without it even a forced call would change nothing.
  ids.push_back(AddTexts(run, {"message 13"}).front());

  const CompactResult r = Compact(run, true);

  ASSERT_TRUE(r.compacted);
  EXPECT_EQ(r.compacted_count, 1);
  const Json compact = StoredState(run)["compact"];
  EXPECT_EQ(compact["compacted_until_message_id"], ids[1]);
  // The count covers this pass only. Two messages now lie at or before the boundary, but the value
  // is 1.
  EXPECT_EQ(compact["compacted_message_count"], 1);
  EXPECT_EQ(compact["summary"], "second");
  EXPECT_EQ(fake_.LastRequest().body["messages"][1]["content"],
            std::string(kHead) + "已有历史摘要：\nfirst\n\n新增待压缩消息：\nUSER: message 01\n\n\n</conversation>");
}

// The reply is trimmed before it is cut, so the line break and blanks in front take none of the
// 24000 bytes.
TEST_F(CompactionTest, ALongModelReplyIsCutAt24000Bytes) {
  fake_.Play(fakes::ChatScript::AnswerText("\n  " + std::string(30000, 'x') + "  \n"));
  RunRecord run = NewRun();
  AddTexts(run, Numbered(13));
  ASSERT_TRUE(Compact(run, true).compacted);
  const Json compact = StoredState(run)["compact"];
  EXPECT_EQ(compact["source"], "llm");
  EXPECT_EQ(compact["summary"], std::string(24000, 'x') + std::string(kMarker));
}

// Whatever goes wrong with the model, the compaction itself succeeds: the local digest takes its
// place and the source says so, as "local_fallback" instead of the "local" of a run that never
// wanted the model.
TEST_F(CompactionTest, AFailedModelSummaryFallsBackToTheLocalDigest) {
  const std::string digest = "## Compacted Conversation\n- user: message 00";
  struct Case {
    const char* name;
    // Empty for the blank URL, where no request can reach the fake and so no reply is prepared.
    std::optional<fakes::ChatScript> answer;
    bool blank_url = false;
    bool cancelled = false;
  };
  const Case cases[] = {
      {"HTTP 500", fakes::ChatScript::HTTPError(500, {{"error", {{"message", "boom"}}}})},
      {"HTTP 302", fakes::ChatScript::HTTPError(302, {{"error", "moved"}})},
      {"blank content", fakes::ChatScript::AnswerText(" \n ")},
      {"no choices", fakes::ChatScript::Answer({{"choices", Json::array()}})},
      {"content not text", fakes::ChatScript::Answer(J(R"({"choices":[{"message":{"content":5}}]})"))},
      {"not JSON", fakes::ChatScript::Stream().Raw("not json")},
      {"blank base URL", std::nullopt, true},
      {"run cancelled", fakes::ChatScript::AnswerText("never used"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) fake_.Play(*c.answer);
    RunRecord run = NewRun();
    if (c.blank_url) run.provider.base_url = "  ";
    AddTexts(run, Numbered(13));
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled before the call starts. Even then the digest is built and the new state saved, so
    // cancelling costs the model's summary but not the compaction.
    if (c.cancelled) ctx->Cancel();
    // The events of the previous case are still in the list; without this the count of two below
    // would fail from the second case on.
    events_.clear();

    ASSERT_TRUE(Compact(run, true, ctx).compacted);

    const Json compact = StoredState(run)["compact"];
    EXPECT_EQ(compact["source"], "local_fallback");
    EXPECT_EQ(compact["summary"], digest);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1]["source"], "local_fallback");
  }
}

// A setting of another type leaves the model summary on, even the text "false" and the number 0,
// which a looser reading would take as off.
TEST_F(CompactionTest, OnlyABooleanFalseSwitchesTheModelSummaryOff) {
  struct Case {
    const char* name;
    Json value;
    std::string source;
    size_t requests;
  };
  const Case cases[] = {
      {"false", false, "local", 0},
      {"text false", "false", "llm", 1},
      {"true", true, "llm", 1},
      {"zero", 0, "llm", 1},
  };
  // One reply serves the three cases that ask the model, so the fake has to go on answering with
  // it.
  fake_.Play(fakes::ChatScript::AnswerText("from the model"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake counts requests over the whole test, so each case looks at the difference.
    const size_t before = fake_.RequestCount();
    RunRecord run = NewRun({{"auto_compact_use_llm_summary", c.value}});
    AddTexts(run, Numbered(13));
    ASSERT_TRUE(Compact(run, true).compacted);
    EXPECT_EQ(StoredState(run)["compact"]["source"], c.source);
    EXPECT_EQ(fake_.RequestCount() - before, c.requests);
  }
}

// The first message holds only blank text and a file block, which leave nothing once trimmed, so
// no model is asked. The earlier summary, here empty, is kept as "existing". The boundary moves on
// all the same, so the next compaction does not meet the same empty message again.
TEST_F(CompactionTest, NothingToTranscribeKeepsTheSummaryAndStillMovesTheBoundary) {
  RunRecord run = NewRun();
  std::vector<std::string> contents(13, "[]");
  contents[0] = R"([{"type":"text","text":"  \n "},{"type":"file","path":"a.txt"}])";
  const auto ids = AddContents(run, contents);

  const CompactResult r = Compact(run, true);

  ASSERT_TRUE(r.compacted);
  EXPECT_EQ(fake_.RequestCount(), 0u);
  const Json compact = StoredState(run)["compact"];
  EXPECT_EQ(compact["source"], "existing");
  EXPECT_EQ(compact["summary"], "");
  EXPECT_EQ(compact["compacted_until_message_id"], ids.front());
}

// Of 100 messages with text the digest keeps m40 to m99. The last message has no text and must not
// use up one of the sixty places, or the window would start at m41.
TEST(CompactionSteps, DeterministicSummaryKeepsTheLastSixtyLines) {
  std::vector<model::Message> messages;
  auto role = [](int i) { return i % 2 ? "assistant" : "user"; };
  for (int i = 0; i < 100; ++i) messages.push_back(Msg(role(i), TextContent(fmt::format("m{}", i))));
  messages.push_back(Msg("user", "[]"));  // no text: no line

  const std::string got = DeterministicSummary("  earlier \n", messages);

  std::string want = "## Earlier Summary\nearlier\n\n## Compacted Conversation\n";
  // Lines are joined by line breaks, so the last one, m99, has none after it.
  for (int i = 40; i < 100; ++i) want += fmt::format("- {}: m{}{}", role(i), i, i < 99 ? "\n" : "");
  EXPECT_EQ(got, want);
}

TEST(CompactionSteps, DeterministicSummaryFlattensAndCutsLinesAndTheWhole) {
  // With no messages at all the heading still appears, line break included.
  EXPECT_EQ(DeterministicSummary("", {}), "## Compacted Conversation\n");
  using Messages = std::vector<model::Message>;
  EXPECT_EQ(DeterministicSummary(" ", Messages{Msg("user", TextContent("a\nb\nc"))}),
            "## Compacted Conversation\n- user: a b c");
  // A message with blocks only is summarised by its block text.
  EXPECT_EQ(DeterministicSummary("", Messages{Msg("assistant", R"([{"type":"thinking","thinking":"hmm"}])")}),
            "## Compacted Conversation\n- assistant: [thinking] hmm");

  // The limit of 420 applies to the message's text, not to the "- user: " in front of it. The
  // marker's line break stays, though line breaks in the text itself turn into blanks.
  const std::string line = DeterministicSummary("", Messages{Msg("user", TextContent(std::string(500, 'y')))});
  EXPECT_EQ(line, "## Compacted Conversation\n- user: " + std::string(420, 'y') + std::string(kMarker));

  // Each line has 8 bytes of prefix and 420 of text, so 40 of them make at least 17120 bytes. That
  // passes the second limit, 12000 for the whole digest, which gets its own marker at the end.
  std::vector<model::Message> many(40, Msg("user", TextContent(std::string(500, 'z'))));
  const std::string whole = DeterministicSummary("", many);
  EXPECT_EQ(whole.size(), 12000 + kMarker.size());
  EXPECT_TRUE(whole.ends_with(kMarker));
}

// Shows what stands in for a message without plain text. Content that cannot be read as a list
// gives nothing instead of failing, a name or result that is not text is written as empty, and
// tool input is printed with its keys sorted, so "n" comes before "path".
TEST(CompactionSteps, BlocksTextWritesReasoningAndToolBlocksOneLineEach) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"not a list", R"({"type":"thinking","thinking":"x"})", ""},
      {"not JSON", "nope", ""},
      {"thinking", R"([{"type":"thinking","thinking":"plan"}])", "[thinking] plan\n"},
      {"tool use", R"([{"type":"tool_use","tool_name":"read","tool_input":{"path":"a","n":1}}])",
       "[tool_use read] {\"n\":1,\"path\":\"a\"}\n"},
      {"tool use without input", R"([{"type":"tool_use","tool_name":"ls"}])", "[tool_use ls] null\n"},
      {"tool result", R"([{"type":"tool_result","tool_name":"read","tool_result":"ok"}])", "[tool_result read] ok\n"},
      {"members that are not text", R"([{"type":"tool_result","tool_name":3,"tool_result":{"a":1}}])",
       "[tool_result ] \n"},
      {"other objects give an empty line, other values nothing",
       R"([{"type":"text","text":"hi"},"x",{"type":"thinking","thinking":"t"}])", "\n[thinking] t\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(BlocksText(c.content), c.want) << c.name;
}

// Thinking and tool blocks count for assistant messages only. "[thinking] abc" with its line break
// is 15 characters, so 5 tokens come on top of the 1 for the text.
TEST(CompactionSteps, PromptEstimateAddsTheBlockTextOfAssistantMessages) {
  const std::vector<model::Message> messages = {
      Msg("user", TextContent("abc")),                                                      // 1
      Msg("assistant", R"([{"type":"thinking","thinking":"abc"},{"type":"text","text":"abc"}])"),  // 1 + 5
      Msg("user", R"([{"type":"thinking","thinking":"ignored for users"}])"),             // 0
  };
  // System prompt 1, summary 2, first message 1, assistant 1 + 5, last message 0: 10 in all. A
  // message adds nothing for merely being there.
  EXPECT_EQ(EstimatePromptTokensWithSummary("sys", "abcd", messages), 1 + 2 + 1 + 1 + 5);
  // Here the summary comes from the session's state instead of a parameter. Its two Chinese
  // characters also cost 2 tokens, so the total is the same.
  model::Session s;
  s.runtime_state = R"({"compact":{"summary":"两个"}})";
  EXPECT_EQ(EstimatePromptTokens("sys", messages, s), 1 + 2 + 1 + 1 + 5);
  EXPECT_EQ(EstimatePromptTokens("", {}, model::Session{}), 0);
}

// The summary request may use 80 percent of a known model's context, in whole numbers: 128000
// would give 102400. A model the catalogue does not know gets a fixed 240000.
TEST(CompactionSteps, InputBudgetComesFromTheContextSize) {
  EXPECT_EQ(CompactInputTokenBudget("", "my-model"), 240000);
  auto known = modelcatalog::FindModel("deepseek", "deepseek-reasoner");
  // Guards the next line, which reads through known, and makes sure that there is a real context
  // size to take the percentage of.
  ASSERT_TRUE(known && known->context_tokens > 0);
  EXPECT_EQ(CompactInputTokenBudget("deepseek", "deepseek-reasoner"), known->context_tokens * 80 / 100);
}

// Rows are chosen from the newest backwards but returned oldest first, ready for the transcript.
TEST(CompactionSteps, RowsStopWhereTheBudgetRunsOut) {
  const std::vector<model::Message> messages = {
      Msg("user", TextContent("abc"), "old"),
      Msg("assistant", TextContent(std::string(60, 'x')), "long"),  // "ASSISTANT: " + 60: 24 tokens
      Msg("user", TextContent("abc"), "mid"),                       // "USER: abc": 3 tokens
      Msg("user", TextContent("abc"), "new"),
  };
  // What the budget loses before any row is counted: the prompt around the conversation and a
  // fixed 2048. The cases below add small amounts to it to control exactly what is left for rows.
  const int64_t frame = EstimateTokens(std::string(kHead) + "\n</conversation>") + 2048;
  auto ids = [](std::span<const model::Message> rows) {
    std::string out;
    for (const auto& m : rows) out += m.message_id + " ";
    return out;
  };
  // A budget of 0 means no limit, not that nothing fits.
  EXPECT_EQ(ids(LatestCompactRows("", messages, 0)), "old long mid new ");
  EXPECT_EQ(ids(LatestCompactRows("", messages, 240000)), "old long mid new ");
  // The newest row is taken even when nothing is left for it.
  EXPECT_EQ(ids(LatestCompactRows("", messages, 1)), "new ");
  // A row over what is left ends the selection, though an older one would fit.
  EXPECT_EQ(ids(LatestCompactRows("", messages, frame + 10)), "mid new ");
  // A row that uses up the rest is still taken.
  EXPECT_EQ(ids(LatestCompactRows("", messages, frame + 6)), "mid new ");
  // With 5 tokens, "new" leaves 2 and "mid" needs 3, one short of fitting.
  EXPECT_EQ(ids(LatestCompactRows("", messages, frame + 5)), "new ");
  EXPECT_EQ(ids(LatestCompactRows("", messages, frame + 3)), "new ");
  // A huge budget has to select everything too, so the sums made with it must not overflow.
  EXPECT_EQ(ids(LatestCompactRows("", messages, std::numeric_limits<int64_t>::max() / 2)), "old long mid new ");
}

// A row without plain text falls back to its block text and is left out only if that is empty as
// well. Cutting works per row: 6001 characters become 6000 and the marker, and the empty line
// after the row is still written.
TEST(CompactionSteps, TranscriptSkipsRowsWithoutTextAndCutsLongOnes) {
  const std::vector<model::Message> rows = {
      Msg("user", TextContent("  hi  ")),
      Msg("assistant", R"([{"type":"tool_use","tool_name":"ls","tool_input":{}}])"),
      Msg("user", "[]"),
      Msg("assistant", TextContent(std::string(6001, 'q'))),
  };
  EXPECT_EQ(CompactTranscript("", rows), "USER: hi\n\nASSISTANT: [tool_use ls] {}\n\nASSISTANT: " +
                                              std::string(6000, 'q') + std::string(kMarker) + "\n\n");
  // An earlier summary on its own still gives a transcript with both headings.
  EXPECT_EQ(CompactTranscript("prev", {}), "已有历史摘要：\nprev\n\n新增待压缩消息：\n");
  // A blank summary counts as none, and without rows the transcript is then empty, which is how a
  // caller can tell that there is nothing to send.
  EXPECT_EQ(CompactTranscript(" \n", {}), "");
}

}  // namespace
}  // namespace orv::agent::zede
